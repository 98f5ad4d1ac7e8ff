#include "rotating_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/file_system.h"
#include "common/format.h"
#include "common/path.h"
#include "common/write.h"
#include "exclusive_rename.h"

namespace applog {
namespace {

using common::Errorf;

constexpr mode_t kLogDirectoryMode = 0744;
constexpr mode_t kNewLogFileMode = 0644;
// Backup names tried, a millisecond apart, before a rotation gives up: only a
// directory crowded with planted names takes more than a few.
constexpr int kBackupNamesTried = 1000;

}  // namespace

RotatingLogFile::RotatingLogFile(std::string path, RotationSettings settings)
    : path_(std::move(path)),
      naming_(BackupNamingFor(path_)),
      name_(naming_.stem + naming_.extension),
      settings_(std::move(settings)) {}

RotatingLogFile::Folder::~Folder() { ::close(fd); }

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingLogFile::CleanupStarted() const {
  std::lock_guard lock(mutex_);
  return worker_ != nullptr;
}

common::Error RotatingLogFile::Write(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (line.size() > settings_.maxSizeBytes) {
    return Errorf("line of %d bytes exceeds the log file limit of %d bytes", line.size(),
                  settings_.maxSizeBytes);
  }
  if (fd_ < 0) {
    if (common::Error err = openFile(line.size())) return err;
  }
  if (size_ + line.size() > settings_.maxSizeBytes) {
    if (common::Error err = rotate()) return err;
  }
  // A regular file takes a line in one write.
  std::size_t written = 0;
  const bool complete = common::WriteAll(fd_, line, &written);
  const int writeError = errno;
  size_ += written;
  if (!complete) {
    // The file stays open; the size counts what did reach it.
    return Errorf("couldn't write to log file %s (%s)", path_, common::SystemErrorText(writeError));
  }
  return {};
}

common::Error RotatingLogFile::openFolder() {
  if (folder_ != nullptr) return {};
  int fd = ::open(naming_.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (common::Error err = common::MakeDirectories(naming_.directory, kLogDirectoryMode)) return err;
    fd = ::open(naming_.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return Errorf("couldn't open log folder %s (%s)", naming_.directory, common::SystemErrorText(errno));
  try {
    folder_ = std::make_shared<const Folder>(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return {};
}

common::Error RotatingLogFile::openFile(uint64_t lineSize) {
  if (common::Error err = openFolder()) return err;
  signalCleanup();
  struct stat st;
  if (::fstatat(folder_->fd, name_.c_str(), &st, 0) != 0) {
    // Another installer may create the file from here on: it is then appended
    // to, never moved aside with its first lines.
    if (errno == ENOENT) return createNewFile(ExistingFile::AppendTo);
    return Errorf("couldn't look up log file %s (%s)", path_, common::SystemErrorText(errno));
  }
  if (static_cast<uint64_t>(st.st_size) + lineSize >= settings_.maxSizeBytes) return rotate();
  const int fd = openRegular(O_WRONLY | O_APPEND | O_CLOEXEC, 0);
  if (fd < 0) return createNewFile(ExistingFile::MoveAside);  // the file we cannot append to
  struct stat opened;
  fd_ = fd;
  size_ = static_cast<uint64_t>(::fstat(fd, &opened) == 0 ? opened.st_size : st.st_size);
  return {};
}

int RotatingLogFile::openRegular(int flags, mode_t mode) const {
  // Without waiting: a FIFO at the log's name would hold the run until a
  // reader came. Only a regular file counts as opened; anything else there
  // is moved aside as a file that cannot be appended to.
  const int fd = ::openat(folder_->fd, name_.c_str(), flags | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

common::Error RotatingLogFile::createNewFile(ExistingFile existing) {
  mode_t mode = kNewLogFileMode;
  struct stat st;
  if (existing == ExistingFile::MoveAside && ::fstatat(folder_->fd, name_.c_str(), &st, 0) == 0) {
    // The new file keeps the permission bits of the one it replaces.
    mode = st.st_mode & 0777;
    if (common::Error err = moveAside()) return err;
  }
  // Appending, never truncating: another installer logging to the same file
  // may have started a new one since the rename, and its lines must stay.
  const int fd = openRegular(O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("couldn't create log file %s (%s)", path_, common::SystemErrorText(errno));
  struct stat created;
  fd_ = fd;
  size_ = ::fstat(fd, &created) == 0 ? static_cast<uint64_t>(created.st_size) : 0;
  return {};
}

common::Error RotatingLogFile::moveAside() {
  // A backup is never replaced: a name that is taken (a second rotation within
  // the millisecond, or another installer's) moves the backup to the next
  // millisecond's name.
  TimePoint time = settings_.clock();
  for (int tried = 1;; ++tried) {
    const std::string backupName = BackupFileName(naming_, time);
    const int error = RenameExclusive(folder_->fd, name_, backupName);
    // Another installer has moved the file aside first: this one's line goes
    // into the file that comes next.
    if (error == 0 || error == ENOENT) return {};
    if (error != EEXIST || tried == kBackupNamesTried) {
      return Errorf("couldn't rename log file %s to %s (%s)", path_, common::JoinPath({naming_.directory, backupName}),
                    common::SystemErrorText(error));
    }
    time += std::chrono::milliseconds(1);
  }
}

common::Error RotatingLogFile::rotate() {
  if (fd_ >= 0) {
    const int closeResult = ::close(fd_);
    const int closeError = errno;
    fd_ = -1;  // closed all the same
    if (closeResult != 0) {
      return Errorf("couldn't close log file %s (%s)", path_, common::SystemErrorText(closeError));
    }
  }
  if (common::Error err = createNewFile(ExistingFile::MoveAside)) return err;
  signalCleanup();
  return {};
}

void RotatingLogFile::signalCleanup() {
  if (worker_ == nullptr) {
    try {
      // The pass gets its own copies of what it needs, the folder's descriptor
      // shared: it may outlive this object.
      worker_ = std::make_unique<CleanupWorker>(
          [folder = folder_, naming = naming_, retention = settings_.retention, clock = settings_.clock] {
            RunBackupCleanup(folder->fd, naming, retention, clock());
          });
    } catch (...) {
      return;  // no thread to be had now; the next signal tries again
    }
  }
  worker_->Signal();
}

}  // namespace applog
