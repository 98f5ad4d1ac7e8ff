#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>

#include "common/error.h"
#include "fsutils/descriptors.h"

// What makes the journal and what it protects durable, by system, and in
// which order. A journal record reaches the disk (Linux), or is ordered ahead
// of everything written after it (macOS), before the step it announces. What
// a step writes (a file's data, a name made, renamed or removed in a
// directory) reaches the disk before the record that relies on it: the
// committed record after an installation, the done record after an undo.
// A build with INSTALLER_DURABLE off syncs nothing (for measuring the cost).
namespace rollback {

// A journal record written to fd is durable (Linux fdatasync) or ordered
// ahead of what follows it (macOS F_BARRIERFSYNC, a plain fsync where the
// file system takes no barrier). Returns 0 or an errno.
int SyncRecord(int fd);

// Everything written so far goes through every cache to the disk: nothing on
// Linux, where each record was synced already; on macOS F_FULLFSYNC, which
// also drains the disk's own cache. Returns 0 or an errno.
int SyncFully(int fd);

// A directory's new or removed names are durable (fsync of the directory).
// Returns 0 or an errno.
int SyncDirectory(int fd);

// The bytes [offset, offset + length) just written to a file start on their
// way to the disk, without waiting for them, so that the sync that makes the
// file durable later finds less left to write: on Linux sync_file_range
// without waiting; nothing on macOS, where the barrier at the file's end does
// it. Only advice: nothing to report.
void StartWriteback(int fd, off_t offset, off_t length);

// What a run has changed and not yet made durable, gathered as it goes so
// that each change is paid for once: on Linux one syncfs per file system
// written to, at Settle; on macOS a barrier on each file as it is finished
// and an fsync of each directory once its changes are done, since it offers
// no syncfs. Safe to use from several threads.
class Changes {
 public:
  // A file's data has been written; fd is still open.
  common::Error FileWritten(int fd, const std::string& path);
  // A directory has gained or lost names, and will not change again before
  // the next Settle (or is reported again when it does).
  common::Error DirectoryChanged(int fd, const std::string& path);
  // Everything reported since the last Settle is on disk.
  common::Error Settle();

 private:
  std::mutex mutex_;
  // Linux: a directory of each file system written to, to sync it through.
  std::map<dev_t, std::pair<fsutils::Fd, std::string>> fileSystems_;
};

}  // namespace rollback
