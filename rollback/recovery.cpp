// What a run finds of earlier runs when it begins, and what it leaves once it
// has committed: every journal folder is looked at before anything is done
// with it; a journal of this installation that is open is undone, one that is
// committed has its kept files dropped, one that is done goes; anything else
// is set aside with a warning and kept until an installation is committed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/file_system.h"
#include "common/format.h"
#include "common/path.h"
#include "rollback/transaction.h"
#include "undo.h"

namespace rollback {
namespace {

// Far beyond any journal this installer writes; a larger file is not one.
constexpr std::size_t kMaxJournalSize = 16 << 20;

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// How a journal may name the installation directory: its token (0 when it
// has none that this installer wrote), and its device and inode.
struct Directory {
  std::uint64_t token = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// A journal folder in the installation directory, once looked at.
struct Examined {
  enum class Kind {
    NotOurs,    // not to be acted on: why is in reason
    Unstarted,  // left by a run killed while starting its journal: nothing was done yet
    Newer,      // of a later format, which a newer installer wrote: not to be touched
    Journal,    // this installation's, of this user, readable
  } kind = Kind::NotOurs;
  std::string reason;
  fsutils::Fd folderFd;
  Parsed journal;
};

Examined notOurs(std::string reason) {
  Examined examined;
  examined.reason = std::move(reason);
  return examined;
}

// Looks at the folder without acting on anything: a journal is acted on only
// when the folder and its journal are the running user's own, no links, of
// one link each, with the modes this installer gives them, and the journal
// was written for this installation by this user. A journal names this
// installation when it carries the directory's token, or the device and inode
// of the directory it was written in: a token lost or damaged after a kill
// still leaves the directory, and a folder copied or restored whole still
// carries its token, while a journal copied from another installation has
// neither.
Examined examine(int installationFd, const std::string& name, const std::string& path, const Directory& directory) {
  struct stat status;
  if (::fstatat(installationFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return notOurs(common::SystemError("lstat", path, errno).Text());
  }
  if (!S_ISDIR(status.st_mode)) return notOurs(S_ISLNK(status.st_mode) ? "it is a symbolic link" : "it is not a directory");
  if (status.st_uid != ::geteuid()) return notOurs("it belongs to another user");
  if ((status.st_mode & 07077) != 0) return notOurs("its mode is " + octal(status.st_mode));
  auto [folderFd, openErrno] = fsutils::OpenDirectoryAt(installationFd, name);
  if (!folderFd) return notOurs(common::SystemError("open", path, openErrno).Text());

  const std::string journalPath = Within(path, kJournalName);
  std::string content;
  struct stat journal;
  auto [journalFd, journalErr] = OpenOwnFile(folderFd.Get(), std::string(kJournalName), journalPath, O_RDONLY, journal);
  if (journalErr && fsutils::KindAt(folderFd.Get(), std::string(kJournalName)) != 0) return notOurs(journalErr.Text());
  if (journalFd) {
    if (journal.st_uid != ::geteuid() || (journal.st_mode & 07177) != 0 ||
        static_cast<std::uint64_t>(journal.st_size) > kMaxJournalSize) {
      return notOurs("its journal is not a file of the kind this installer writes");
    }
    common::FdReader reader(journalFd.Get(), journalPath);
    if (auto err = common::ReadToEnd(reader, content, kMaxJournalSize, journalPath)) return notOurs(err.Text());
  }
  Examined examined;
  examined.folderFd = std::move(folderFd);
  examined.journal = ParseJournal(content);
  if (examined.journal.newerFormat != 0) {
    examined.kind = Examined::Kind::Newer;
    return examined;
  }
  if (!examined.journal.header) {
    // A run killed while starting its journal leaves the folder with, at
    // most, the start of one.
    if (content.size() < EncodeHeader({}).size() && HoldsOnlyTheJournal(examined.folderFd.Get(), path)) {
      examined.kind = Examined::Kind::Unstarted;
      return examined;
    }
    return notOurs("its journal is missing or damaged");
  }
  const Header& header = *examined.journal.header;
  const bool sameToken = directory.token != 0 && header.identity == directory.token;
  const bool sameDirectory = header.inode != 0 && header.device == directory.device && header.inode == directory.inode;
  if (!sameToken && !sameDirectory) return notOurs("it was written for another directory");
  if (examined.journal.header->owner != ::geteuid()) return notOurs("it was written by another user");
  examined.kind = Examined::Kind::Journal;
  return examined;
}

// The recovery of one run: each journal folder it finds, by kind.
class Recovery {
 public:
  Recovery(int installationFd, const std::string& installationDir, int recordsFd, const RecordSet& records,
           Changes& changes, const Reporter& reporter)
      : installationFd_(installationFd),
        installationDir_(installationDir),
        recordsFd_(recordsFd),
        records_(records),
        changes_(changes),
        reporter_(reporter) {}

  // What is done with the folder `name`; an error when a journal of this
  // installation is left open, which would be undone again over whatever the
  // run installs.
  common::Error Folder(const std::string& name, const Directory& directory) {
    const std::string path = Within(installationDir_, name);
    Examined examined = examine(installationFd_, name, path, directory);
    switch (examined.kind) {
      case Examined::Kind::NotOurs:
        setAside(name, path, examined.reason);
        return {};
      case Examined::Kind::Unstarted:
        retire(name, path, examined.folderFd.Get());
        return {};
      case Examined::Kind::Journal:
        return journal(name, path, examined);
      case Examined::Kind::Newer:
        // Only the installer that wrote it can undo or finish it; undone
        // from a guess, or set aside, the earlier installation would be lost.
        return common::Errorf(
            "the installation recorded in %s was interrupted while a newer installer ran; run that newer installer "
            "again to complete it",
            path);
    }
    return {};
  }

 private:
  // Moves the folder where no run acts on it again, until an installation is
  // committed; the new path, or empty text when it could not.
  std::string moveAside(const std::string& name, std::string_view prefix) {
    const std::string newName = RandomName(prefix);
    if (::renameat(installationFd_, name.c_str(), installationFd_, newName.c_str()) != 0) return "";
    return Within(installationDir_, newName);
  }

  void setAside(const std::string& name, const std::string& path, const std::string& reason) {
    const std::string newPath = moveAside(name, kIgnoredPrefix);
    if (!reporter_.warning) return;
    reporter_.warning(
        newPath.empty()
            ? common::Format("Ignoring %s, which is not a journal of this installation (%s)", path, reason)
            : common::Format("Set aside %s, which is not a journal of this installation (%s), as %s", path, reason,
                             newPath));
  }

  // A closed journal's folder goes when it holds nothing more; whatever it
  // still holds is kept until an installation is committed.
  void retire(const std::string& name, const std::string& path, int folderFd) {
    if (HoldsOnlyTheJournal(folderFd, path) &&
        !fsutils::RemoveTreeAt(installationFd_, name, path, fsutils::LockedDirectories::MakeWritable)) {
      return;
    }
    (void)moveAside(name, kUnfinishedPrefix);  // Not a failure of its own: a closed journal is never replayed.
  }

  common::Error journal(const std::string& name, const std::string& path, const Examined& examined) {
    std::vector<Record> valid;
    for (const Record& record : examined.journal.records) {
      if (auto err = CheckRecord(record, records_)) {
        if (reporter_.warning) reporter_.warning(common::Format("Ignoring a record of the journal in %s (%s)", path, err));
      } else {
        valid.push_back(record);
      }
    }
    const Roots roots{installationFd_, installationDir_, recordsFd_, records_.folder, examined.folderFd.Get(), path};
    const State state = StateOf(valid);
    if (state == State::Committed) DropKept(valid, roots);
    if (state != State::Open) {
      retire(name, path, examined.folderFd.Get());
      return {};
    }
    // Damage followed by more bytes hides steps that were taken: the journal
    // cannot account for them, and its folder is kept.
    const bool complete =
        Undo(valid, roots, UndoAfter::Interruption, reporter_.info, changes_) && !examined.journal.damageFollows;
    // A journal with damage before its end is kept whole, for the user to
    // see: nothing is cut from it or appended to it, and its folder is set
    // aside, where no run replays it.
    JournalWriter writer;
    if (!examined.journal.damageFollows) {
      auto [reopened, reopenErr] = JournalWriter::Reopen(examined.folderFd.Get(), Within(path, kJournalName),
                                                         examined.journal.header->nonce, examined.journal.accepted);
      writer = std::move(reopened);
    }
    if (!CloseUndone(writer, complete, roots, installationFd_, name, changes_,
                     "The interrupted installation recorded in %s could not be fully undone; it was set aside as %s",
                     reporter_.warning)) {
      return common::Errorf("the interrupted installation recorded in %s could not be closed", path);
    }
    return {};
  }

  int installationFd_;
  const std::string& installationDir_;
  int recordsFd_;
  const RecordSet& records_;
  Changes& changes_;
  const Reporter& reporter_;
};

}  // namespace

common::Error Transaction::recover(const Reporter& reporter) {
  auto [names, listErr] = fsutils::ListDirectory(installationFd_.Get(), installationDir_);
  if (listErr) return listErr;
  std::sort(names.begin(), names.end());
  Recovery recovery(installationFd_.Get(), installationDir_, recordsFd_.Get(), recordSet_, changes_, reporter);
  const Directory directory{identity_, static_cast<std::uint64_t>(installationDevice_),
                            static_cast<std::uint64_t>(installationInode_)};
  for (const std::string& name : names) {
    if (!name.starts_with(kFolderPrefix)) continue;
    if (auto err = recovery.Folder(name, directory)) return err;
  }
  return {};
}

void Transaction::sweep() {
  // Once an installation is committed, nothing of earlier runs is needed any
  // more: the folders set aside, by this run's recovery or earlier, and the
  // kept and temporary files of journals that could not be read, in the
  // folders where this run replaced files (where such runs replaced them).
  const auto sweepDirectory = [&](int fd, const std::string& path, Root root, bool folders) {
    auto [names, err] = fsutils::ListDirectory(fd, path);
    if (err) return;
    for (const std::string& name : names) {
      const bool leftFolder = folders && (name.starts_with(kIgnoredPrefix) || name.starts_with(kUnfinishedPrefix) ||
                                          name.starts_with(kFolderPrefix));
      if (leftFolder || IsMadeName(name, kTemporaryPrefix, root, recordSet_.environmentTag) ||
          IsMadeName(name, kKeptPrefix, root, recordSet_.environmentTag)) {
        // Not a failure of its own: tried again by the next committed run.
        (void)fsutils::RemoveTreeAt(fd, name, Within(path, name), fsutils::LockedDirectories::MakeWritable);
      }
    }
  };
  sweepDirectory(installationFd_.Get(), installationDir_, Root::Installation, true);
  std::vector<std::string> swept = {""};
  for (const Record& record : records_) {
    if (record.root != Root::Installation || record.step != Step::Replaced) continue;
    const std::size_t slash = record.path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : record.path.substr(0, slash);
    if (std::find(swept.begin(), swept.end(), directory) != swept.end()) continue;
    swept.push_back(directory);
    auto [parent, walkErrno] = fsutils::OpenParentAt(installationFd_.Get(), record.path);
    if (parent) sweepDirectory(parent.Get(), Within(installationDir_, directory), Root::Installation, false);
  }
  if (recordsFd_) sweepDirectory(recordsFd_.Get(), recordSet_.folder, Root::Records, false);
}

}  // namespace rollback
