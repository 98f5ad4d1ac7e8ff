#include "rollback/transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>

#include "common/file_system.h"
#include "common/format.h"
#include "common/path.h"
#include "common/write.h"
#include "rollback/durability.h"
#include "undo.h"

namespace rollback {
namespace {

constexpr int kNameAttempts = 16;
// Far beyond any journal this installer writes; a larger file is not one.
constexpr off_t kMaxJournalSize = 16 << 20;

void report(const Report& to, const std::string& message) {
  if (to) to(message);
}

std::uint64_t randomNonce() {
  std::random_device source;
  return static_cast<std::uint64_t>(source()) << 32 | source();
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string within(const std::string& directory, std::string_view name) {
  return common::JoinPath({directory, name});
}

// Reads at most limit bytes of the file open as fd.
common::Result<std::string> readAll(int fd, const std::string& path) {
  std::string content;
  char buffer[1 << 16];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return {"", common::SystemError("read", path, errno)};
    if (count == 0) return {std::move(content), {}};
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

// What a journal found in the installation directory is, once looked at.
struct Found {
  enum class Kind { NotOurs, Lost, Journal } kind = Kind::NotOurs;
  std::string reason;  // NotOurs: why not; Lost: empty when left by a run killed while starting it
  fsutils::Fd folderFd;
  Parsed journal;
};

// Looks at the folder name in the installation directory without acting on
// anything: a journal is acted on only when the folder and its journal are
// the running user's own, are no links, have the modes this installer gives
// them, and the journal was written for this very directory by this user.
Found lookAt(int installationFd, const struct stat& installation, const std::string& name, const std::string& path) {
  Found found;
  struct stat status;
  if (::fstatat(installationFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    found.reason = common::SystemError("lstat", path, errno).Text();
    return found;
  }
  if (!S_ISDIR(status.st_mode)) {
    found.reason = S_ISLNK(status.st_mode) ? "it is a symbolic link" : "it is not a directory";
    return found;
  }
  if (status.st_uid != ::geteuid()) {
    found.reason = "it belongs to another user";
    return found;
  }
  if ((status.st_mode & 07077) != 0) {
    found.reason = "its mode is " + octal(status.st_mode);
    return found;
  }
  auto [folderFd, openErrno] = fsutils::OpenDirectoryAt(installationFd, name);
  if (!folderFd) {
    found.reason = common::SystemError("open", path, openErrno).Text();
    return found;
  }

  const std::string journalPath = within(path, kJournalName);
  fsutils::Fd journalFd(::openat(folderFd.Get(), std::string(kJournalName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!journalFd && errno != ENOENT) {
    found.reason = common::SystemError("open", journalPath, errno).Text();
    return found;
  }
  std::string content;
  if (journalFd) {
    if (::fstat(journalFd.Get(), &status) != 0) {
      found.reason = common::SystemError("stat", journalPath, errno).Text();
      return found;
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 07177) != 0 ||
        status.st_size > kMaxJournalSize) {
      found.reason = "its journal is not a file of the kind this installer writes";
      return found;
    }
    auto [bytes, readErr] = readAll(journalFd.Get(), journalPath);
    if (readErr) {
      found.reason = readErr.Text();
      return found;
    }
    content = std::move(bytes);
  }
  found.folderFd = std::move(folderFd);
  found.journal = ParseJournal(content);
  if (!found.journal.header) {
    found.kind = Found::Kind::Lost;
    // A run killed while starting its journal leaves the folder with, at
    // most, the start of one: nothing was done yet.
    auto [names, listErr] = fsutils::ListDirectory(found.folderFd.Get(), path);
    const bool onlyJournal = !listErr && std::all_of(names.begin(), names.end(), [](const std::string& item) {
      return item == kJournalName;
    });
    if (!onlyJournal || content.size() >= EncodeHeader({}).size()) found.reason = "its journal is missing or damaged";
    return found;
  }
  if (found.journal.header->device != static_cast<std::uint64_t>(installation.st_dev) ||
      found.journal.header->inode != static_cast<std::uint64_t>(installation.st_ino)) {
    found.reason = "it was written for another directory";
    return found;
  }
  if (found.journal.header->owner != ::geteuid()) {
    found.reason = "it was written by another user";
    return found;
  }
  found.kind = Found::Kind::Journal;
  return found;
}

std::optional<Step> closingMarker(const std::vector<Record>& records) {
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    if (record->step == Step::Committed || record->step == Step::Undone || record->step == Step::Abandoned) {
      return record->step;
    }
  }
  return std::nullopt;
}

}  // namespace

Transaction::~Transaction() { Release(); }

common::Error Transaction::Begin(const std::string& installationDir, const std::string& launcherpathRecord,
                                 const std::vector<std::string>& sweepBelow, const Reporter& reporter) {
  installationDir_ = common::CleanPath(installationDir);
  recordsDir_ = common::DirPath(launcherpathRecord);
  const std::string cleanRecord = common::CleanPath(launcherpathRecord);
  recordName_ = cleanRecord.substr(cleanRecord.rfind('/') + 1);

  // Where no directory can be made there is nothing earlier to keep: the
  // transaction stays inactive and the extraction reports the failure as it
  // always has.
  auto [installationFd, makeErr] = fsutils::MakeAndOpenDirectory(installationDir, 0755);
  if (makeErr) return {};
  installationFd_ = std::move(installationFd);

  if (auto err = lock_.Acquire(installationFd_.Get(), installationDir, [&] {
        report(reporter.info, common::Format("Waiting for another installation in %s to finish", installationDir));
      })) {
    return err;
  }

  recover(reporter);
  sweep(sweepBelow);

  struct stat installation;
  if (::fstat(installationFd_.Get(), &installation) != 0) {
    return common::SystemError("stat", installationDir, errno);
  }
  for (int attempt = 0; attempt < kNameAttempts && folderName_.empty(); ++attempt) {
    const std::string name = RandomName(kFolderPrefix);
    if (::mkdirat(installationFd_.Get(), name.c_str(), 0700) == 0) {
      folderName_ = name;
    } else if (errno != EEXIST) {
      return common::SystemError("mkdir", within(installationDir_, name), errno);
    }
  }
  if (folderName_.empty()) return common::SystemError("mkdir", installationDir, EEXIST);
  const std::string folderPath = within(installationDir_, folderName_);
  auto fail = [&](common::Error err) {
    journal_.Close();
    folderFd_.Reset();
    // Not a failure of its own: the folder holds nothing of this run's.
    (void)fsutils::RemoveTreeAt(installationFd_.Get(), folderName_, folderPath);
    folderName_.clear();
    return err;
  };
  auto [folderFd, openErrno] = fsutils::OpenDirectoryAt(installationFd_.Get(), folderName_);
  if (!folderFd) return fail(common::SystemError("open", folderPath, openErrno));
  folderFd_ = std::move(folderFd);
  const Header header{randomNonce(), static_cast<std::uint64_t>(installation.st_dev),
                      static_cast<std::uint64_t>(installation.st_ino), static_cast<std::uint32_t>(::geteuid())};
  auto [journal, journalErr] = JournalWriter::Create(folderFd_.Get(), within(folderPath, kJournalName), header);
  if (journalErr) return fail(std::move(journalErr));
  if (const int syncErr = SyncDirectory(installationFd_.Get())) {
    return fail(common::SystemError("sync", installationDir, syncErr));
  }
  journal_ = std::move(journal);
  return {};
}

void Transaction::recover(const Reporter& reporter) {
  auto [names, listErr] = fsutils::ListDirectory(installationFd_.Get(), installationDir_);
  if (listErr) return;  // nothing of ours can be found where nothing can be listed
  std::sort(names.begin(), names.end());
  struct stat installation;
  if (::fstat(installationFd_.Get(), &installation) != 0) return;
  auto [recordsFd, recordsErr] = fsutils::OpenDirectory(recordsDir_);

  for (const std::string& name : names) {
    // What an earlier run set aside is kept until this one: a journal marked
    // unfinished or not ours is never acted on, and no readable journal
    // accounts for what it holds any more (the earlier content of paths that
    // later installations have replaced since), so it goes now.
    if (name.starts_with(kUnfinishedPrefix) || name.starts_with(kIgnoredPrefix)) {
      // Not a failure of its own: what is not ours to remove stays.
      (void)fsutils::RemoveTreeAt(installationFd_.Get(), name, within(installationDir_, name),
                                  fsutils::LockedDirectories::MakeWritable);
      continue;
    }
    if (!name.starts_with(kFolderPrefix)) continue;
    const std::string path = within(installationDir_, name);
    Found found = lookAt(installationFd_.Get(), installation, name, path);

    // Moves the folder to a name of the given kind, out of every later run's
    // way; true when it could.
    auto moveAside = [&](std::string_view prefix, std::string& newPath) {
      const std::string newName = RandomName(prefix);
      newPath = within(installationDir_, newName);
      return ::renameat(installationFd_.Get(), name.c_str(), installationFd_.Get(), newName.c_str()) == 0;
    };
    // The folder goes; if it cannot, it is moved where no run replays it.
    auto retire = [&] {
      if (!fsutils::RemoveTreeAt(installationFd_.Get(), name, path, fsutils::LockedDirectories::MakeWritable)) return;
      std::string newPath;
      if (moveAside(kUnfinishedPrefix, newPath)) {
        report(reporter.warning, common::Format("Couldn't remove %s; it was set aside as %s", path, newPath));
      }
    };
    auto mark = [&](Step marker) {
      auto [writer, err] = JournalWriter::Reopen(found.folderFd.Get(), within(path, kJournalName),
                                                 found.journal.header->nonce);
      // Not a failure of its own: the folder is removed or moved aside next,
      // and the marker only matters if neither can be done.
      if (!err) (void)writer.Append({Marker(marker)});
    };

    switch (found.kind) {
      case Found::Kind::NotOurs: {
        std::string newPath;
        if (moveAside(kIgnoredPrefix, newPath)) {
          report(reporter.warning, common::Format("Set aside %s, which is not a journal of this installation (%s), as %s",
                                                  path, found.reason, newPath));
        } else {
          report(reporter.warning,
                 common::Format("Ignoring %s, which is not a journal of this installation (%s)", path, found.reason));
        }
        break;
      }
      case Found::Kind::Lost:
        if (!found.reason.empty()) report(reporter.warning, common::Format("Removing %s: %s", path, found.reason));
        retire();
        break;
      case Found::Kind::Journal: {
        const Roots roots{installationFd_.Get(), installationDir_, recordsFd.Get(), recordsDir_,
                          found.folderFd.Get(), path};
        std::vector<Record> valid;
        for (const Record& record : found.journal.records) {
          if (auto err = CheckRecord(record, recordName_)) {
            report(reporter.warning, common::Format("Ignoring a record of the journal in %s (%s)", path, err));
          } else {
            valid.push_back(record);
          }
        }
        const std::optional<Step> marker = closingMarker(valid);
        if (marker == Step::Committed) {
          DropKept(valid, roots);
          retire();
        } else if (marker == Step::Undone || marker == Step::Abandoned) {
          // An abandoned journal is one an earlier run warned of and could not
          // move aside: it goes now, as what was moved aside does.
          retire();
        } else if (Undo(valid, roots, UndoAfter::Interruption, reporter.info)) {
          mark(Step::Undone);
          retire();
        } else {
          mark(Step::Abandoned);
          std::string newPath;
          const bool moved = moveAside(kUnfinishedPrefix, newPath);
          report(reporter.warning,
                 common::Format("The interrupted installation recorded in %s could not be fully undone; it was set "
                                "aside as %s",
                                path, moved ? newPath : path));
        }
        break;
      }
    }
  }
}

void Transaction::sweep(const std::vector<std::string>& sweepBelow) {
  // Kept originals and temporary files of runs whose journals were lost or
  // damaged: no run is writing any now, and no archive can have made one.
  const auto sweepDirectory = [&](int fd, const std::string& path, Root root) {
    auto [names, err] = fsutils::ListDirectory(fd, path);
    if (err) return;
    for (const std::string& name : names) {
      if (IsMadeName(name, kTemporaryPrefix, root, recordName_) || IsMadeName(name, kKeptPrefix, root, recordName_)) {
        // Not a failure of its own: tried again by the next run.
        (void)fsutils::RemoveTreeAt(fd, name, within(path, name), fsutils::LockedDirectories::MakeWritable);
      }
    }
  };
  sweepDirectory(installationFd_.Get(), installationDir_, Root::Installation);
  for (const std::string& relative : sweepBelow) {
    const std::string cleaned = common::CleanPath(relative);
    if (cleaned == "." || cleaned.starts_with("..") || cleaned.starts_with('/')) continue;
    auto [parent, err] = OpenParent(installationFd_.Get(), cleaned + "/x");
    if (parent) sweepDirectory(parent.Get(), within(installationDir_, cleaned), Root::Installation);
  }
  if (auto [recordsFd, err] = fsutils::OpenDirectory(recordsDir_); !err) {
    sweepDirectory(recordsFd.Get(), recordsDir_, Root::Records);
  }
}

common::Result<Transaction::Place> Transaction::placeOf(const std::string& path) const {
  const std::string cleaned = common::CleanPath(path);
  if (cleaned == within(recordsDir_, recordName_)) return {{Root::Records, recordName_, false}, {}};
  const std::string prefix = installationDir_ == "/" ? "/" : installationDir_ + "/";
  if (!cleaned.starts_with(prefix) || cleaned.size() == prefix.size()) {
    return {{}, common::Errorf("the path %s lies outside the installation directory %s", path, installationDir_)};
  }
  const bool insideOwned = std::any_of(owned_.begin(), owned_.end(), [&](const std::string& owned) {
    return cleaned.size() > owned.size() && cleaned.starts_with(owned) && cleaned[owned.size()] == '/';
  });
  return {{Root::Installation, cleaned.substr(prefix.size()), insideOwned}, {}};
}

int Transaction::rootFd(Root root) const {
  return root == Root::Records ? recordsFd_.Get() : installationFd_.Get();
}

common::Error Transaction::append(std::vector<Record> records) {
  if (auto err = journal_.Append(records)) return err;
  records_.insert(records_.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  return {};
}

common::Error Transaction::WillCreate(const std::vector<std::string>& paths) {
  if (!Active() || paths.empty()) return {};
  std::vector<Record> records;
  for (const std::string& path : paths) {
    auto [place, err] = placeOf(path);
    if (err) return std::move(err);
    records.push_back({Step::Created, place.root, place.relative, "", ""});
  }
  if (auto err = append(std::move(records))) return err;
  for (const std::string& path : paths) owned_.push_back(common::CleanPath(path));
  return {};
}

common::Error Transaction::SetAside(const std::string& path) {
  if (!Active()) return fsutils::RemoveTree(path);
  auto [place, placeErr] = placeOf(path);
  if (placeErr) return std::move(placeErr);
  if (place.root != Root::Installation) return common::Errorf("the path %s cannot be set aside", path);
  const std::string name = std::string(kAsidePrefix) + std::to_string(++asideCount_);
  if (auto err = append({{Step::SetAside, place.root, place.relative, name, ""}})) return err;
  auto [parent, walkErrno] = OpenParent(installationFd_.Get(), place.relative);
  if (!parent) return common::SystemError("open", common::DirPath(path), walkErrno);
  const std::string relative = place.relative;
  const std::string last = relative.substr(relative.rfind('/') == std::string::npos ? 0 : relative.rfind('/') + 1);
  if (::renameat(parent.Get(), last.c_str(), folderFd_.Get(), name.c_str()) != 0) {
    return common::SystemError("rename", path, errno);
  }
  owned_.push_back(common::CleanPath(path));
  return {};
}

bool Transaction::Owns(const std::string& path) const {
  if (!Active()) return true;  // keeping nothing, it claims what the run writes, as a run without one does
  return std::find(owned_.begin(), owned_.end(), common::CleanPath(path)) != owned_.end();
}

common::Result<Transaction::Replacement> Transaction::WillReplace(const std::string& path, bool exists) {
  Replacement replacement;
  if (!Active()) {
    replacement.temporary = RandomName(kTemporaryPrefix);
    return {std::move(replacement), {}};
  }
  auto [place, err] = placeOf(path);
  if (err) return {{}, std::move(err)};
  replacement.temporary = NewMadeName(kTemporaryPrefix, place.root, recordName_);
  // Below what this run owns, everything goes with its tree if the run fails.
  if (place.insideOwned) return {std::move(replacement), {}};
  if (place.root == Root::Records && !recordsFd_) {
    auto [recordsFd, openErr] = fsutils::OpenDirectory(recordsDir_);
    if (openErr) return {{}, std::move(openErr)};
    recordsFd_ = std::move(recordsFd);
  }
  Record record{Step::Temporary, place.root, place.relative, replacement.temporary, ""};
  // What was there before the run is kept; what this run made is not.
  if (exists && !Owns(path)) {
    replacement.keeps = true;
    replacement.kept = NewMadeName(kKeptPrefix, place.root, recordName_);
    record.step = Step::Replaced;
    record.kept = replacement.kept;
  }
  if (auto appendErr = append({record})) return {{}, std::move(appendErr)};
  return {std::move(replacement), {}};
}

common::Error Transaction::Keep(int dirFd, const std::string& name, Replacement& replacement, const std::string& path) {
  if (!replacement.keeps) return {};
  // A hard link keeps the original in place until the replacement is renamed
  // over it; linkat without AT_SYMLINK_FOLLOW links a symbolic link itself.
  if (::linkat(dirFd, name.c_str(), dirFd, replacement.kept.c_str(), 0) == 0) return {};
  // No hard links here (or none for this kind): the original moves instead.
  if (::renameat(dirFd, name.c_str(), dirFd, replacement.kept.c_str()) == 0) {
    replacement.moved = true;
    return {};
  }
  return common::SystemError("rename", path, errno);
}

void Transaction::Unkeep(int dirFd, const std::string& name, const Replacement& replacement) {
  if (!replacement.keeps) return;
  // Not a failure of its own: the journal still names the kept file, so
  // Restore, or the next run, puts it back if this does not.
  if (replacement.moved) {
    (void)::renameat(dirFd, replacement.kept.c_str(), dirFd, name.c_str());
  } else {
    (void)::unlinkat(dirFd, replacement.kept.c_str(), 0);
  }
}

common::Error Transaction::CopyBeforeRewrite(int dirFd, const std::string& name, const std::string& path) {
  if (!Active()) return {};
  auto [place, placeErr] = placeOf(path);
  if (placeErr) return std::move(placeErr);
  if (place.insideOwned || Owns(path)) return {};
  const std::string copyName = std::string(kCopyPrefix) + std::to_string(++copyCount_);
  if (auto err = append({{Step::Copied, place.root, place.relative, copyName, ""}})) return err;

  // The copy counts only once complete and on disk: until then the original
  // is untouched, and undoing finds no copy to put back.
  const std::string partial = copyName + ".partial";
  const std::string copyPath = within(within(installationDir_, folderName_), copyName);
  fsutils::Fd source(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!source) return common::SystemError("open", path, errno);
  fsutils::Fd copy(::openat(folderFd_.Get(), partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy) return common::SystemError("open", copyPath, errno);
  char buffer[1 << 16];
  while (true) {
    const ssize_t count = ::read(source.Get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return common::SystemError("read", path, errno);
    if (count == 0) break;
    if (!common::WriteAll(copy.Get(), {buffer, static_cast<std::size_t>(count)})) {
      return common::SystemError("write", copyPath, errno);
    }
  }
  if (const int err = SyncRecord(copy.Get())) return common::SystemError("sync", copyPath, err);
  if (::close(copy.Release()) != 0) return common::SystemError("close", copyPath, errno);
  if (::renameat(folderFd_.Get(), partial.c_str(), folderFd_.Get(), copyName.c_str()) != 0) {
    return common::SystemError("rename", copyPath, errno);
  }
  if (const int err = SyncDirectory(folderFd_.Get())) return common::SystemError("sync", copyPath, err);
  return {};
}

void Transaction::Restore(const Reporter& reporter) {
  if (!Active()) return;
  auto [recordsFd, recordsErr] = fsutils::OpenDirectory(recordsDir_);
  const std::string folderPath = within(installationDir_, folderName_);
  const Roots roots{installationFd_.Get(), installationDir_, recordsFd.Get(), recordsDir_, folderFd_.Get(), folderPath};
  const bool complete = Undo(records_, roots, UndoAfter::Error, reporter.info);
  // Not a failure of its own: the folder is removed or moved aside next, and
  // the marker only matters if neither can be done.
  (void)journal_.Append({Marker(complete ? Step::Undone : Step::Abandoned)});
  journal_.Close();
  if (complete &&
      !fsutils::RemoveTreeAt(installationFd_.Get(), folderName_, folderPath, fsutils::LockedDirectories::MakeWritable)) {
    return;
  }
  const std::string newName = RandomName(kUnfinishedPrefix);
  const bool moved = ::renameat(installationFd_.Get(), folderName_.c_str(), installationFd_.Get(), newName.c_str()) == 0;
  const std::string where = moved ? within(installationDir_, newName) : folderPath;
  report(reporter.warning,
         complete ? common::Format("Couldn't remove %s; it was set aside as %s", folderPath, where)
                  : common::Format("The failed installation recorded in %s could not be fully undone; it was set "
                                   "aside as %s",
                                   folderPath, where));
}

common::Error Transaction::Commit() {
  if (!Active()) return {};
  std::vector<std::pair<int, std::string>> directories = {{installationFd_.Get(), installationDir_}};
  if (recordsFd_) directories.emplace_back(recordsFd_.Get(), recordsDir_);
  if (auto err = SyncFileSystems(directories)) return err;
  if (auto err = journal_.Append({Marker(Step::Committed)})) return err;
  if (auto err = journal_.FlushFully()) return err;
  journal_.Close();

  const std::string folderPath = within(installationDir_, folderName_);
  const Roots roots{installationFd_.Get(), installationDir_, recordsFd_.Get(), recordsDir_, folderFd_.Get(), folderPath};
  DropKept(records_, roots);
  // Not a failure of the installation: a committed journal tells the next run
  // to remove whatever is left.
  (void)fsutils::RemoveTreeAt(installationFd_.Get(), folderName_, folderPath, fsutils::LockedDirectories::MakeWritable);
  return {};
}

void Transaction::Release() {
  journal_.Close();
  folderFd_.Reset();
  lock_.Release();
  recordsFd_.Reset();
  installationFd_.Reset();
}

}  // namespace rollback
