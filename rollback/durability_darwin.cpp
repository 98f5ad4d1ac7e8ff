// Durability on macOS. fsync there only hands the data to the disk, which may
// keep it in its own cache and write it in any order; F_FULLFSYNC drains that
// cache too, but costs a full flush; F_BARRIERFSYNC orders what was written
// before it ahead of whatever is written after it. So each record, each file
// and each directory changed gets a barrier, and the committed record one full
// flush: a power cut may lose the last steps of a run, never leave a record
// on disk without what it relies on, nor a step without its record.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_system.h"
#include "rollback/durability.h"

namespace rollback {
namespace {

constexpr bool kDurable = INSTALLER_DURABLE;

int outcome(int result) { return result == -1 ? errno : 0; }

// Some file systems (network ones) take neither control: a plain fsync then.
int withFallback(int fd, int command) {
  if (::fcntl(fd, command) != -1) return 0;
  return outcome(::fsync(fd));
}

}  // namespace

int SyncRecord(int fd) { return kDurable ? withFallback(fd, F_BARRIERFSYNC) : 0; }

int SyncFully(int fd) { return kDurable ? withFallback(fd, F_FULLFSYNC) : 0; }

void StartWriteback(int, off_t, off_t) {}

int SyncDirectory(int fd) {
  if (!kDurable) return 0;
  const int err = withFallback(fd, F_BARRIERFSYNC);
  return err == EINVAL || err == ENOTSUP ? 0 : err;
}

common::Error Changes::FileWritten(int fd, const std::string& path) {
  if (!kDurable) return {};
  if (const int err = withFallback(fd, F_BARRIERFSYNC)) return common::SystemError("sync", path, err);
  return {};
}

common::Error Changes::DirectoryChanged(int fd, const std::string& path) {
  if (const int err = SyncDirectory(fd)) return common::SystemError("sync", path, err);
  return {};
}

common::Error Changes::Settle() { return {}; }  // each change was ordered as it was made

}  // namespace rollback
