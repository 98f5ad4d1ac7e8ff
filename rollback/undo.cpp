#include "undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/file_system.h"
#include "common/format.h"
#include "common/path.h"
#include "common/write.h"

namespace rollback {
namespace {

std::string lastElement(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
}

std::string fullPath(const Roots& roots, const Record& record) {
  const std::string& root = record.root == Root::Records ? roots.recordsDir : roots.installationDir;
  return common::JoinPath({root, record.path});
}

int rootFdOf(const Roots& roots, const Record& record) {
  return record.root == Root::Records ? roots.recordsFd : roots.installationFd;
}

bool standsAt(int dirFd, const std::string& name) { return fsutils::KindAt(dirFd, name) != 0; }

// Copies what the descriptor holds into the file at name in dirFd, which is
// emptied first; the file keeps its mode and owner.
common::Error rewriteFrom(int sourceFd, int dirFd, const std::string& name, const std::string& path) {
  fsutils::Fd target(::openat(dirFd, name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!target) return common::SystemError("open", path, errno);
  const auto buffer = std::make_unique_for_overwrite<char[]>(1 << 16);
  while (true) {
    const ssize_t count = ::read(sourceFd, buffer.get(), 1 << 16);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return common::SystemError("read", path, errno);
    if (count == 0) break;
    if (!common::WriteAll(target.Get(), {buffer.get(), static_cast<std::size_t>(count)})) {
      return common::SystemError("write", path, errno);
    }
  }
  if (::close(target.Release()) != 0) return common::SystemError("close", path, errno);
  return {};
}

struct Texts {
  const char* restoring;
  const char* restoreFailed;
};

// A replaced file: its temporary file goes, and the kept original, if the
// step got that far, goes back. A hard link renamed onto the file it is a
// link of leaves both names: then the original was never replaced, and only
// its second name goes.
bool undoReplaced(const Record& record, int parentFd, const std::string& path, const Roots& roots, const Texts& texts,
                  const Report& info) {
  (void)::unlinkat(parentFd, record.name.c_str(), 0);  // Not a failure: a leftover goes with the sweep.
  if (record.step != Step::Replaced || !standsAt(parentFd, record.kept)) return true;
  info(common::Format(texts.restoring, path));
  const std::string name = lastElement(record.path);
  if (::renameat(parentFd, record.kept.c_str(), parentFd, name.c_str()) != 0) {
    info(common::Format(texts.restoreFailed, path, common::SystemError("rename", path, errno)));
    // What could not be put back is kept with the journal's folder, if it can be.
    (void)::renameat(parentFd, record.kept.c_str(), roots.folderFd, record.kept.c_str());
    return false;
  }
  if (standsAt(parentFd, record.kept)) (void)::unlinkat(parentFd, record.kept.c_str(), 0);
  return true;
}

bool undoSetAside(const Record& record, int parentFd, const std::string& path, const Roots& roots, const Texts& texts,
                  const Report& info) {
  if (!standsAt(roots.folderFd, record.name)) return true;  // never set aside, or put back already
  info(common::Format(texts.restoring, path));
  const std::string name = lastElement(record.path);
  // Whatever the run put in its place goes first.
  common::Error err = fsutils::RemoveTreeAt(parentFd, name, path, fsutils::LockedDirectories::MakeWritable);
  if (!err && ::renameat(roots.folderFd, record.name.c_str(), parentFd, name.c_str()) != 0) {
    err = common::SystemError("rename", common::JoinPath({roots.folderPath, record.name}), errno);
  }
  if (err) info(common::Format(texts.restoreFailed, path, err));
  return !err;
}

bool undoCopied(const Record& record, int parentFd, const std::string& path, const Roots& roots, const Texts& texts,
                const Report& info) {
  fsutils::Fd copy(::openat(roots.folderFd, record.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!copy) return true;  // the copy was never completed: the file was never touched
  info(common::Format(texts.restoring, path));
  if (auto err = rewriteFrom(copy.Get(), parentFd, lastElement(record.path), path)) {
    info(common::Format(texts.restoreFailed, path, err));
    return false;
  }
  (void)::unlinkat(roots.folderFd, record.name.c_str(), 0);  // Not a failure: it goes with the folder.
  return true;
}

bool undoCreated(const Record& record, int parentFd, const std::string& path, const Report& info) {
  const std::string name = lastElement(record.path);
  if (!standsAt(parentFd, name)) return true;
  info(common::Format("Cleaning %s after an interrupted installation", path));
  if (auto err = fsutils::RemoveTreeAt(parentFd, name, path, fsutils::LockedDirectories::MakeWritable)) {
    info(common::Format("Error while trying to clean %s (%s)", path, err));
    return false;
  }
  return true;
}

}  // namespace

std::pair<fsutils::Fd, int> OpenParent(int rootFd, std::string_view relative) {
  if (rootFd < 0) return {fsutils::Fd(), ENOENT};
  fsutils::Fd current(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return {fsutils::Fd(), errno};
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {std::move(current), 0};
  int failure = 0;
  common::ForEachElement(relative.substr(0, slash), [&](std::string_view element) {
    if (failure != 0) return;
    auto [next, err] = fsutils::OpenDirectoryAt(current.Get(), std::string(element));
    failure = err;
    current = std::move(next);
  });
  if (failure != 0) return {fsutils::Fd(), failure};
  return {std::move(current), 0};
}

bool Undo(const std::vector<Record>& records, const Roots& roots, UndoAfter after, const Report& info) {
  const Texts texts = after == UndoAfter::Error
                          ? Texts{"Restoring %s after error", "Error while trying to restore %s (%s)"}
                          : Texts{"Restoring %s after an interrupted installation", "Error while trying to restore %s (%s)"};
  bool complete = true;
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    if (record->step == Step::Created && after == UndoAfter::Error) continue;  // the clean-up's
    if (record->step != Step::Created && record->step != Step::SetAside && record->step != Step::Replaced &&
        record->step != Step::Temporary && record->step != Step::Copied) {
      continue;
    }
    const std::string path = fullPath(roots, *record);
    auto [parent, walkErrno] = OpenParent(rootFdOf(roots, *record), record->path);
    if (!parent) {
      // Nothing on the way: the step was never taken, or what it made is gone.
      if (walkErrno == ENOENT) continue;
      const common::Error err = common::SystemError("open", common::DirPath(path), walkErrno);
      info(common::Format(record->step == Step::Created ? "Error while trying to clean %s (%s)" : texts.restoreFailed,
                          path, err));
      complete = false;
      continue;
    }
    switch (record->step) {
      case Step::Created:
        complete = undoCreated(*record, parent.Get(), path, info) && complete;
        break;
      case Step::SetAside:
        complete = undoSetAside(*record, parent.Get(), path, roots, texts, info) && complete;
        break;
      case Step::Replaced:
      case Step::Temporary:
        complete = undoReplaced(*record, parent.Get(), path, roots, texts, info) && complete;
        break;
      case Step::Copied:
        complete = undoCopied(*record, parent.Get(), path, roots, texts, info) && complete;
        break;
      default:
        break;
    }
  }
  return complete;
}

void DropKept(const std::vector<Record>& records, const Roots& roots) {
  // Not failures of the installation: whatever stays goes with the journal's
  // folder or the next run's sweep.
  for (const Record& record : records) {
    switch (record.step) {
      case Step::Replaced:
      case Step::Temporary: {
        auto [parent, err] = OpenParent(rootFdOf(roots, record), record.path);
        if (!parent) break;
        (void)::unlinkat(parent.Get(), record.name.c_str(), 0);
        if (record.step == Step::Replaced) (void)::unlinkat(parent.Get(), record.kept.c_str(), 0);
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

}  // namespace rollback
