// Durability where syncfs is offered (Linux): records are made durable with
// fdatasync, and the whole installation with one syncfs per file system just
// before the commit record, which costs far less than a sync per file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "common/file_system.h"
#include "rollback/durability.h"

namespace rollback {
namespace {

constexpr bool kDurable = INSTALLER_DURABLE;

int outcome(int result) { return result == 0 ? 0 : errno; }

}  // namespace

int SyncRecord(int fd) { return kDurable ? outcome(::fdatasync(fd)) : 0; }

int SyncFully(int fd) { return kDurable ? outcome(::fdatasync(fd)) : 0; }

int SyncDirectory(int fd) {
  if (!kDurable) return 0;
  const int err = outcome(::fsync(fd));
  // Some file systems take no sync of a directory; there is nothing to wait for.
  return err == EINVAL || err == EROFS ? 0 : err;
}

void SyncFileData(int) {}

common::Error SyncFileSystems(const std::vector<std::pair<int, std::string>>& directories) {
  if (!kDurable) return {};
  std::set<dev_t> synced;
  for (const auto& [fd, path] : directories) {
    struct stat status;
    if (::fstat(fd, &status) != 0) return common::SystemError("sync", path, errno);
    if (!synced.insert(status.st_dev).second) continue;
    if (::syncfs(fd) != 0) return common::SystemError("sync", path, errno);
  }
  return {};
}

}  // namespace rollback
