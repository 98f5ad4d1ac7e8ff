// Durability where syncfs is offered (Linux): records are made durable with
// fdatasync, and whatever a run wrote with one syncfs per file system when it
// settles, which costs far less than a sync per file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_system.h"
#include "rollback/durability.h"

namespace rollback {
namespace {

constexpr bool kDurable = INSTALLER_DURABLE;

int outcome(int result) { return result == 0 ? 0 : errno; }

}  // namespace

int SyncRecord(int fd) { return kDurable ? outcome(::fdatasync(fd)) : 0; }

int SyncFully(int) { return 0; }

void StartWriteback(int fd, off_t offset, off_t length) {
  if (kDurable) (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

int SyncDirectory(int fd) {
  if (!kDurable) return 0;
  const int err = outcome(::fsync(fd));
  // Some file systems take no sync of a directory; there is nothing to wait for.
  return err == EINVAL || err == EROFS ? 0 : err;
}

common::Error Changes::FileWritten(int, const std::string&) {
  return {};  // its directory is reported, and the directory's file system synced whole
}

common::Error Changes::DirectoryChanged(int fd, const std::string& path) {
  if (!kDurable) return {};
  struct stat status;
  if (::fstat(fd, &status) != 0) return common::SystemError("stat", path, errno);
  std::lock_guard lock(mutex_);
  if (fileSystems_.contains(status.st_dev)) return {};
  fsutils::Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own) return common::SystemError("open", path, errno);
  fileSystems_.emplace(status.st_dev, std::make_pair(std::move(own), path));
  return {};
}

common::Error Changes::Settle() {
  std::lock_guard lock(mutex_);
  for (auto& [device, directory] : fileSystems_) {
    if (::syncfs(directory.first.Get()) != 0) return common::SystemError("sync", directory.second, errno);
  }
  fileSystems_.clear();
  return {};
}

}  // namespace rollback
