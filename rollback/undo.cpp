#include "undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/file_system.h"
#include "common/format.h"
#include "common/path.h"
#include "common/write.h"

namespace rollback {
namespace {

// The texts of each end: the run's own failure, or the next run's recovery.
struct Texts {
  const char* cleaning;
  const char* restoring;
};
constexpr Texts kAfterError{"Cleaning %s after error", "Restoring %s after error"};
constexpr Texts kAfterInterruption{"Cleaning %s after an interrupted installation",
                                   "Restoring %s after an interrupted installation"};
constexpr const char* kCleanFailed = "Error while trying to clean %s (%s)";
constexpr const char* kRestoreFailed = "Error while trying to restore %s (%s)";

// One undo: the records, the roots they are relative to, where the lines go.
class Undoing {
 public:
  Undoing(const Roots& roots, UndoAfter after, const Report& info, Changes& changes)
      : roots_(roots), texts_(after == UndoAfter::Error ? kAfterError : kAfterInterruption), info_(info),
        changes_(changes) {}

  // What the run made: a path it created, or what stands where it set
  // something aside (only once that is in the folder: before, what stands
  // there is still the earlier content).
  void Clean(const Record& record) {
    if (record.step == Step::SetAside && fsutils::KindAt(roots_.folderFd, record.name) == 0) return;
    const std::string path = fullPath(record);
    fsutils::Fd parent = parentOf(record, path, kCleanFailed);
    const std::string name = fsutils::LastElement(record.path);
    if (!parent || fsutils::KindAt(parent.Get(), name) == 0) return;
    report(texts_.cleaning, path);
    if (auto err = fsutils::RemoveTreeAt(parent.Get(), name, path, fsutils::LockedDirectories::MakeWritable)) {
      return fail(kCleanFailed, path, err);
    }
    changed(parent.Get(), path);
  }

  // What the run set aside, replaced or rewrote.
  void Restore(const Record& record) {
    switch (record.step) {
      case Step::SetAside:
        return restoreSetAside(record);
      case Step::Replaced:
        return restoreReplaced(record);
      case Step::Copied:
        return restoreCopied(record);
      default:
        return;
    }
  }

  bool Complete() const { return complete_; }

 private:
  std::string fullPath(const Record& record) const {
    return common::JoinPath(
        {record.root == Root::Records ? roots_.recordsDir : roots_.installationDir, record.path});
  }

  // The directory holding the record's path, reached without a link; an
  // empty descriptor when something on the way is missing (the step was never
  // taken, or what it made is gone) or the walk failed, which is reported.
  fsutils::Fd parentOf(const Record& record, const std::string& path, const char* failed) {
    const int rootFd = record.root == Root::Records ? roots_.recordsFd : roots_.installationFd;
    auto [parent, walkErrno] = fsutils::OpenParentAt(rootFd, record.path);
    if (!parent && walkErrno != ENOENT) fail(failed, path, common::SystemError("open", common::DirPath(path), walkErrno));
    return std::move(parent);
  }

  void report(const char* text, const std::string& path) {
    if (info_) info_(common::Format(text, path));
  }

  void fail(const char* text, const std::string& path, const common::Error& err) {
    if (info_) info_(common::Format(text, path, err));
    complete_ = false;
  }

  void changed(int directoryFd, const std::string& path) {
    if (auto err = changes_.DirectoryChanged(directoryFd, common::DirPath(path))) fail(kRestoreFailed, path, err);
  }

  // What is not put back is kept with the journal's folder, for the user to
  // see, until an installation is committed.
  void keepInFolder(int parentFd, const std::string& name) {
    // Not a failure of its own: the undo is incomplete already.
    (void)::renameat(parentFd, name.c_str(), roots_.folderFd, name.c_str());
  }

  void restoreSetAside(const Record& record) {
    struct stat aside;
    if (::fstatat(roots_.folderFd, record.name.c_str(), &aside, AT_SYMLINK_NOFOLLOW) != 0) {
      return;  // never set aside, or put back already
    }
    const std::string path = fullPath(record);
    if ((aside.st_mode & S_IFMT) != (record.mode & S_IFMT)) {
      return fail(kRestoreFailed, path,
                  common::Errorf("%s is not what was set aside", common::JoinPath({roots_.folderPath, record.name})));
    }
    fsutils::Fd parent = parentOf(record, path, kRestoreFailed);
    if (!parent) return;
    report(texts_.restoring, path);
    if (::renameat(roots_.folderFd, record.name.c_str(), parent.Get(), fsutils::LastElement(record.path).c_str()) != 0) {
      return fail(kRestoreFailed, path,
                  common::SystemError("rename", common::JoinPath({roots_.folderPath, record.name}), errno));
    }
    changed(parent.Get(), path);
  }

  // The temporary file goes; the kept original, if the step got that far,
  // comes back, with the mode it had, when it is still what was kept: of
  // the kind and size the record says and of one link (a hard link renamed
  // onto the file it is a link of leaves both names: then the original was
  // never replaced, and only its second name goes).
  void restoreReplaced(const Record& record) {
    const std::string path = fullPath(record);
    fsutils::Fd parent = parentOf(record, path, kRestoreFailed);
    if (!parent) return;
    (void)::unlinkat(parent.Get(), record.name.c_str(), 0);  // Not a failure: a leftover goes with the sweep.
    struct stat kept;
    if (record.kept.empty() || ::fstatat(parent.Get(), record.kept.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0) {
      return;
    }
    const std::string name = fsutils::LastElement(record.path);
    struct stat current;
    if (::fstatat(parent.Get(), name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(current, kept)) {
      (void)::unlinkat(parent.Get(), record.kept.c_str(), 0);  // Not a failure: a leftover goes with the sweep.
      return keepRecordedMode(parent.Get(), name, kept, record, path);
    }
    if ((kept.st_mode & S_IFMT) != (record.mode & S_IFMT) || kept.st_nlink != 1 ||
        static_cast<std::uint64_t>(kept.st_size) != record.size) {
      keepInFolder(parent.Get(), record.kept);
      return fail(kRestoreFailed, path,
                  common::Errorf("%s is not the file this installer kept", common::JoinPath({common::DirPath(path),
                                                                                             record.kept})));
    }
    report(texts_.restoring, path);
    if (::renameat(parent.Get(), record.kept.c_str(), parent.Get(), name.c_str()) != 0) {
      const common::Error err = common::SystemError("rename", path, errno);
      keepInFolder(parent.Get(), record.kept);
      return fail(kRestoreFailed, path, err);
    }
    keepRecordedMode(parent.Get(), name, kept, record, path);
    changed(parent.Get(), path);
  }

  // The earlier file, back at its place, has the mode it had when it was
  // kept, whatever was done to its kept name meanwhile: the run after keeps
  // the mode it finds.
  void keepRecordedMode(int parentFd, const std::string& name, const struct stat& kept, const Record& record,
                        const std::string& path) {
    if (!S_ISREG(kept.st_mode) || (kept.st_mode & 07777) == (record.mode & 07777)) return;
    // The very file that was looked at, never through a link (a file of mode
    // 000 cannot even be opened to change it).
    struct stat current;
    if (::fstatat(parentFd, name.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(current, kept)) {
      return fail(kRestoreFailed, path, common::Errorf("%s changed while it was being put back", path));
    }
    if (::fchmodat(parentFd, name.c_str(), record.mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) {
      fail(kRestoreFailed, path, common::SystemError("chmod", path, errno));
    }
  }

  // The earlier content, copied into the journal's folder before the file
  // was rewritten in place, is written back into it in place: never into a
  // file with other links, and only from a copy that is whole.
  void restoreCopied(const Record& record) {
    const std::string path = fullPath(record);
    const std::string copyPath = common::JoinPath({roots_.folderPath, record.name});
    struct stat copyStatus;
    auto [copy, copyErr] = OpenOwnFile(roots_.folderFd, record.name, copyPath, O_RDONLY, copyStatus);
    if (!copy && fsutils::KindAt(roots_.folderFd, record.name) == 0) {
      // Never completed: the file was never touched, and the partial copy goes.
      (void)::unlinkat(roots_.folderFd, (record.name + ".partial").c_str(), 0);
      return;
    }
    if (copyErr) return fail(kRestoreFailed, path, copyErr);
    if (static_cast<std::uint64_t>(copyStatus.st_size) != record.size) {
      return fail(kRestoreFailed, path, common::Errorf("%s is not the copy this installer made", copyPath));
    }
    fsutils::Fd parent = parentOf(record, path, kRestoreFailed);
    if (!parent) return;
    report(texts_.restoring, path);
    struct stat targetStatus;
    auto [target, targetErr] =
        OpenOwnFile(parent.Get(), fsutils::LastElement(record.path), path, O_WRONLY, targetStatus);
    if (targetErr) return fail(kRestoreFailed, path, targetErr);
    common::FdReader reader(copy.Get(), copyPath);
    common::Error err = Empty(target.Get(), targetStatus, path);
    if (!err) err = CopyInto(reader, target.Get(), path, targetStatus.st_mode);
    if (!err) err = changes_.FileWritten(target.Get(), path);
    if (::close(target.Release()) != 0 && !err) err = common::SystemError("close", path, errno);
    if (!err) err = changes_.DirectoryChanged(parent.Get(), common::DirPath(path));
    if (err) return fail(kRestoreFailed, path, err);
    (void)::unlinkat(roots_.folderFd, record.name.c_str(), 0);  // Not a failure: it goes with the folder.
  }

  const Roots& roots_;
  const Texts texts_;
  const Report& info_;
  Changes& changes_;
  bool complete_ = true;
};

bool isPathStep(Step step) {
  return step == Step::Created || step == Step::SetAside || step == Step::Replaced || step == Step::Copied;
}

}  // namespace

bool Undo(const std::vector<Record>& records, const Roots& roots, UndoAfter after, const Report& info,
          Changes& changes) {
  Undoing undoing(roots, after, info, changes);
  // What the run made is removed in the order it was made (the trees are
  // disjoint, and the log names them as the run did); what it replaced
  // comes back newest first.
  for (const Record& record : records) {
    if (record.step == Step::Created || record.step == Step::SetAside) undoing.Clean(record);
  }
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    if (isPathStep(record->step)) undoing.Restore(*record);
  }
  return undoing.Complete();
}

void DropKept(const std::vector<Record>& records, const Roots& roots) {
  // Not failures of the installation: whatever stays goes with the journal's
  // folder or the next committed run's sweep.
  for (const Record& record : records) {
    switch (record.step) {
      case Step::Replaced: {
        auto [parent, err] =
            fsutils::OpenParentAt(record.root == Root::Records ? roots.recordsFd : roots.installationFd, record.path);
        if (!parent) break;
        (void)::unlinkat(parent.Get(), record.name.c_str(), 0);
        if (!record.kept.empty()) (void)::unlinkat(parent.Get(), record.kept.c_str(), 0);
        break;
      }
      case Step::SetAside:
      case Step::Copied:
        (void)fsutils::RemoveTreeAt(roots.folderFd, record.name, common::JoinPath({roots.folderPath, record.name}),
                                    fsutils::LockedDirectories::MakeWritable);
        break;
      default:
        break;
    }
  }
}

bool CloseUndone(JournalWriter& journal, bool complete, const Roots& roots, int parentFd,
                 const std::string& folderName, Changes& changes, const char* failed, const Report& warning) {
  // What the undo wrote reaches the disk before the journal says it is done;
  // until then it stays open, and the next run undoes it again.
  if (changes.Settle()) return false;
  const bool marked = journal && !journal.Append({Marker(Step::Done)});
  journal.Close();
  const std::string& folderPath = roots.folderPath;
  const bool onlyJournal = HoldsOnlyTheJournal(roots.folderFd, folderPath);
  if (complete && onlyJournal &&
      !fsutils::RemoveTreeAt(parentFd, folderName, folderPath, fsutils::LockedDirectories::MakeWritable)) {
    return true;
  }
  const std::string newName = RandomName(kUnfinishedPrefix);
  const bool moved = ::renameat(parentFd, folderName.c_str(), parentFd, newName.c_str()) == 0;
  const std::string where = moved ? common::JoinPath({roots.installationDir, newName}) : folderPath;
  if (warning) {
    warning(complete && onlyJournal ? common::Format("Couldn't remove %s; it was set aside as %s", folderPath, where)
                                    : common::Format(failed, folderPath, where));
  }
  return marked || moved;
}

common::Error Empty(int fd, const struct stat& status, const std::string& path) {
  if (::ftruncate(fd, 0) != 0) return common::SystemError("truncate", path, errno);
  if ((status.st_mode & (S_ISUID | S_ISGID)) != 0 && ::fchmod(fd, status.st_mode & 07777) != 0) {
    return common::SystemError("chmod", path, errno);
  }
  return {};
}

common::Error CopyInto(common::Reader& source, int fd, const std::string& path, std::uint32_t mode) {
  // A write by anyone but root clears the set-user-ID and set-group-ID bits:
  // a file given either gets the mode it was given back once it is written.
  struct stat given;
  const bool special = (mode & (S_ISUID | S_ISGID)) != 0;
  if (special && ::fstat(fd, &given) != 0) return common::SystemError("stat", path, errno);
  // Large enough that a write costs little next to decompressing what fills
  // it, small enough to stay out of the way of the archive arriving.
  constexpr std::size_t kBufferSize = 256 * 1024;
  // A file's data starts on its way to the disk as soon as it is written, a
  // large one's every mebibyte: the sync before the commit then finds little
  // left to write. (Measured: a durable run of the full-size payload about a
  // seventh faster, of the many-entries one a fifth; docs/performance.md.)
  constexpr off_t kWritebackChunk = off_t{1} << 20;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
  off_t written = 0;
  off_t onItsWay = 0;
  while (true) {
    auto [count, err] = source.Read({buffer.get(), kBufferSize});
    if (err) return std::move(err);
    if (count == 0) break;
    if (!common::WriteAll(fd, {reinterpret_cast<const char*>(buffer.get()), count})) {
      return common::SystemError("write", path, errno);
    }
    written += static_cast<off_t>(count);
    if (written - onItsWay >= kWritebackChunk) {
      StartWriteback(fd, onItsWay, written - onItsWay);
      onItsWay = written;
    }
  }
  if (written > onItsWay) StartWriteback(fd, onItsWay, written - onItsWay);
  if (special && ::fchmod(fd, given.st_mode & 07777) != 0) return common::SystemError("chmod", path, errno);
  return {};
}

common::Result<fsutils::Fd> OpenOwnFile(int dirFd, const std::string& name, const std::string& path, int access,
                                        struct stat& status) {
  fsutils::Fd fd(::openat(dirFd, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {fsutils::Fd(), common::SystemError("open", path, errno)};
  if (::fstat(fd.Get(), &status) != 0) return {fsutils::Fd(), common::SystemError("stat", path, errno)};
  if (!S_ISREG(status.st_mode)) return {fsutils::Fd(), common::Errorf("%s is not a regular file", path)};
  if (status.st_nlink != 1) {
    return {fsutils::Fd(), common::Errorf("%s has other hard links, which may lie outside the installation", path)};
  }
  // Writes may wait, as any write does.
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags != -1) (void)::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return {std::move(fd), {}};
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string Within(const std::string& directory, std::string_view name) { return common::JoinPath({directory, name}); }

bool HoldsOnlyTheJournal(int folderFd, const std::string& path) {
  auto [names, err] = fsutils::ListDirectory(folderFd, path);
  return !err && std::all_of(names.begin(), names.end(), [](const std::string& name) { return name == kJournalName; });
}

}  // namespace rollback
