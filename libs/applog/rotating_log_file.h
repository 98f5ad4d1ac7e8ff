#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "applog/clock.h"
#include "applog/sink.h"
#include "backup_files.h"
#include "cleanup_worker.h"
#include "common/error.h"

namespace applog {

struct RotationSettings {
  uint64_t maxSizeBytes;      // the live file never grows past this through our writes
  RetentionRules retention;   // what a clean-up pass keeps
  Clock clock = SystemClock;  // backup names and backup ages
};

// A log file that is moved aside as a timestamped backup before it would grow
// past its size limit. Nothing is opened until the first line: that line
// opens the file's folder (creating it when it is missing), starts the
// clean-up worker, then opens the file for appending, creates it, or rotates
// it first when it is already full. Every write is one write(2) with nothing
// buffered in the process.
//
// The folder is opened once, a link standing at its path followed then, and
// every later open, rotation and clean-up goes through that descriptor: the
// folder swapped for a link to elsewhere, or moved, while the file takes lines
// never sends a line, a backup or a removal anywhere else.
//
// Boundaries: an existing file is rotated on opening when its size plus the
// line reaches the limit; an open file only when the line would take it past.
// A line longer than the limit is dropped whole and touches nothing.
//
// A rotation never replaces a backup: one whose name is taken (two rotations
// in a millisecond) takes the next millisecond's name. When another installer
// has moved the file aside first, the line goes into the file after it.
class RotatingLogFile final : public Sink {
 public:
  RotatingLogFile(std::string path, RotationSettings settings);
  ~RotatingLogFile() override;
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Writes one line; an error means the line, or part of it, was lost. A
  // failure before the write leaves no file open, so the next line starts
  // again by opening; a failed write keeps the file open.
  common::Error Write(std::string_view line);

  // The sink's form: the line is lost silently on failure.
  void WriteLine(std::string_view line) override { (void)Write(line); }

  const std::string& Path() const { return path_; }
  // Whether a signal has started the clean-up worker.
  bool CleanupStarted() const;

 private:
  // The file's folder, opened by path once; shared with the clean-up passes,
  // which may outlive this object.
  struct Folder {
    explicit Folder(int descriptor) : fd(descriptor) {}
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const int fd;
  };
  common::Error openFolder();
  common::Error openFile(uint64_t lineSize);
  // The file opened in its folder with these flags without blocking, when it
  // is a regular file; else -1.
  int openRegular(int flags, mode_t mode) const;
  // What a new file does to one standing at the path: moves it aside as a
  // backup (a rotation, or a file we cannot append to), or, when there was
  // none a moment ago and another process has just made one, appends to it.
  enum class ExistingFile { MoveAside, AppendTo };
  common::Error createNewFile(ExistingFile existing);
  // Renames the file at the path to a backup name that nothing holds yet.
  common::Error moveAside();
  common::Error rotate();
  void signalCleanup();

  const std::string path_;
  const BackupNaming naming_;
  const std::string name_;  // the file's name in its folder
  const RotationSettings settings_;

  mutable std::mutex mutex_;  // held for the size check, any opening or rotation, and the write
  std::shared_ptr<const Folder> folder_;  // null until a line opens it
  int fd_ = -1;
  uint64_t size_ = 0;  // bytes in the open file
  std::unique_ptr<CleanupWorker> worker_;
};

}  // namespace applog
