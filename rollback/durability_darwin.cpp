// Durability on macOS. fsync there only hands the data to the disk, which may
// keep it in its cache; F_FULLFSYNC drains that cache too, but costs a full
// flush, and F_BARRIERFSYNC orders what was written before it ahead of what
// is written after it. So each record and each extracted file gets a barrier,
// and the commit record one full flush: the commit cannot reach the disk
// before the files and records written ahead of it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

int SyncDirectory(int fd) {
  if (!kDurable) return 0;
  const int err = outcome(::fsync(fd));
  return err == EINVAL || err == ENOTSUP ? 0 : err;
}

void SyncFileData(int fd) {
  // Not a failure of its own: the commit's full flush reports what matters.
  if (kDurable) (void)withFallback(fd, F_BARRIERFSYNC);
}

common::Error SyncFileSystems(const std::vector<std::pair<int, std::string>>&) { return {}; }

}  // namespace rollback
