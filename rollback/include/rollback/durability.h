#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

// What makes an installation durable, by system. Each journal record is on
// disk before the step it announces, and every file of the installation
// before the commit record, in the order that keeps a power cut from leaving
// a committed journal over files that never reached the disk: the files are
// written, flushed and renamed into place, then the commit is written.
// A build with INSTALLER_DURABLE off syncs nothing (for measuring the cost).
namespace rollback {

// A journal record is durable, or at least ordered before anything written
// after it (fdatasync; on macOS F_BARRIERFSYNC, falling back to fsync).
// Returns 0 or an errno.
int SyncRecord(int fd);

// Everything written to the file is flushed through every cache to the disk
// (fdatasync; on macOS F_FULLFSYNC, which also drains the disk's cache of
// whatever was written before it). Returns 0 or an errno.
int SyncFully(int fd);

// A directory's new or removed names are durable (fsync of the directory).
int SyncDirectory(int fd);

// Called on each extracted file before it is closed: nothing on Linux, where
// SyncFileSystems covers it; on macOS a barrier, so that the commit record's
// full flush cannot reach the disk before the file does.
void SyncFileData(int fd);

// Before the commit record: everything written to the file systems of these
// directories is on disk (one syncfs per file system on Linux; nothing more
// on macOS, see SyncFileData). Fails with "sync PATH: reason" for the first
// directory (descriptor, path) whose flush fails.
common::Error SyncFileSystems(const std::vector<std::pair<int, std::string>>& directories);

}  // namespace rollback
