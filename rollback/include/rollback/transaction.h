#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "fsutils/descriptors.h"
#include "rollback/install_lock.h"
#include "rollback/journal.h"

namespace rollback {

using Report = std::function<void(const std::string& message)>;

// Where a transaction's lines go: progress (INFO) and warnings.
struct Reporter {
  Report info;
  Report warning;
};

// One installation's hold on its installation directory, from just after the
// probe for an earlier installation to the end of the run:
//  - Begin takes the lock, undoes what an interrupted installation left (or
//    sets aside, with a warning, a journal it may not act on or cannot fully
//    undo, for the user to see until the next run removes it), removes
//    leftovers of the reserved kinds, and starts a journal of its own;
//  - every step that would destroy earlier content is journaled first, so
//    that a run that is killed at any moment can be undone by the next;
//  - Restore puts back what was replaced or set aside, newest first (after a
//    caught failure); Commit makes the installation durable, marks the
//    journal and drops what was kept (after success); Release lets the lock
//    go.
// The journal names nothing outside the installation directory but the
// launcherpath record by its fixed name, and recovery acts on nothing else.
// A transaction that has not begun keeps nothing: the operations given one
// behave as they would without it.
class Transaction {
 public:
  Transaction() = default;
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Makes the installation directory if needed (0755), waits for the lock
  // (reporting "Waiting for another installation in %s to finish" once),
  // recovers, sweeps the reserved leftovers from the installation directory,
  // from each directory below it named in sweepBelow and from the records'
  // directory, and starts the journal. Fails when the lock or the journal
  // cannot be had; where the directory cannot even be made, nothing is kept
  // and the transaction stays inactive.
  common::Error Begin(const std::string& installationDir, const std::string& launcherpathRecord,
                      const std::vector<std::string>& sweepBelow, const Reporter& reporter);
  bool Active() const { return static_cast<bool>(journal_); }

  // Nothing stands at these paths and this run may create them: what an
  // interrupted run leaves there is removed by the next one. One record, one
  // sync, for all of them.
  common::Error WillCreate(const std::vector<std::string>& paths);

  // Moves what stands at path (a directory, a file or a link, a dangling one
  // included) into the journal's folder; Restore puts it back, Commit removes
  // it. Inactive, it removes what stands there.
  common::Error SetAside(const std::string& path);

  // Whether path is this run's own: it was empty before the run (WillCreate)
  // or its earlier content has been set aside. Always, for a transaction that
  // has not begun.
  bool Owns(const std::string& path) const;

  // Writing a file at path (a real path: no link on the way below the
  // installation directory) through a temporary file beside it. The earlier
  // file, when there is one and it is not this run's own, is kept until the
  // installation ends: the caller makes the temporary file (exclusively),
  // fills it, calls Keep just before renaming it over path, and Unkeep if
  // the rename fails.
  struct Replacement {
    std::string temporary;  // the temporary file's name beside path
    std::string kept;       // the kept original's name beside path, when keeps
    bool keeps = false;
    bool moved = false;     // set by Keep: the original was moved, not linked
  };
  common::Result<Replacement> WillReplace(const std::string& path, bool exists);
  common::Error Keep(int dirFd, const std::string& name, Replacement& replacement, const std::string& path);
  void Unkeep(int dirFd, const std::string& name, const Replacement& replacement);

  // Where no temporary file can be made beside a file (a folder that takes no
  // new file, holding one that may be written), the file is rewritten in
  // place: its content is first copied into the journal's folder, so that
  // it can be put back. Inactive, nothing is copied.
  common::Error CopyBeforeRewrite(int dirFd, const std::string& name, const std::string& path);

  // After a caught failure, once the clean-up has removed what this run
  // created: puts back, newest first, each file replaced or copied and each
  // path set aside, reporting "Restoring %s after error" or "Error while
  // trying to restore %s (%s)". The journal is marked undone and goes;
  // if something could not be put back, it is set aside under a name that
  // says so and one warning names it.
  void Restore(const Reporter& reporter);

  // The installation has succeeded: every file is made durable, the journal
  // is marked committed (a failure here is the run's), and what was kept is
  // removed (a failure there is left to the next run).
  common::Error Commit();

  // Lets the lock go; the journal, if still open, is closed as it stands.
  void Release();

 private:
  struct Place {
    Root root;
    std::string relative;
    bool insideOwned;  // strictly below a path this run owns
  };
  common::Result<Place> placeOf(const std::string& path) const;
  common::Error append(std::vector<Record> records);
  int rootFd(Root root) const;
  void recover(const Reporter& reporter);
  void sweep(const std::vector<std::string>& sweepBelow);

  std::string installationDir_;
  std::string recordsDir_;
  std::string recordName_;
  fsutils::Fd installationFd_;
  fsutils::Fd recordsFd_;
  InstallLock lock_;
  std::string folderName_;
  fsutils::Fd folderFd_;
  JournalWriter journal_;
  std::vector<Record> records_;  // as journaled, oldest first
  std::vector<std::string> owned_;
  unsigned asideCount_ = 0;
  unsigned copyCount_ = 0;
};

}  // namespace rollback
