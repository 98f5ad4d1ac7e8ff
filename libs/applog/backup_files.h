#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "applog/clock.h"

namespace applog {

// How the backups of one log file are named: stem + "-" + a UTC time +
// extension, in the log file's directory. For .../logs/launcher-installer.log
// the stem is "launcher-installer" and the extension ".log" (the name from its
// last "." on; empty when there is none).
struct BackupNaming {
  std::string directory;
  std::string stem;
  std::string extension;
};

BackupNaming BackupNamingFor(std::string_view logFilePath);

// The backup's file name for a rotation at `time`:
// stem-YYYY-MM-DDTHH-MM-SS.mmm.ext, in UTC, milliseconds truncated.
std::string BackupFileName(const BackupNaming& naming, TimePoint time);

// The UTC time that a text in the layout YYYY-MM-DDTHH-MM-SS.mmm stands for;
// nothing when the text is not exactly in that layout or names no real time.
std::optional<TimePoint> ParseBackupTime(std::string_view text);

// What a clean-up pass keeps: the newest `maxBackups` backup names, and of
// those only the ones not older than `maxAge`.
struct RetentionRules {
  size_t maxBackups;
  std::chrono::hours maxAge;
};

// One clean-up pass over the log file's directory, open as directoryFd: it is
// listed and its backups removed from that descriptor, never by path. Backups are recognised and
// dated by their names only (never by file times); a backup and its ".gz" twin
// count as one name. The live log file, files whose middle part is not a time
// in the backup layout, and directories are never touched. Every failure is
// ignored: a listing that fails ends the pass, a removal that fails does not
// stop the others.
void RunBackupCleanup(int directoryFd, const BackupNaming& naming, const RetentionRules& rules, TimePoint now);

}  // namespace applog
