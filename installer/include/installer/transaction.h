#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "installer/callback.h"

namespace installer {

// One installation's hold on its installation directory. While it is held no
// other installer works there, and whatever the installation replaces or moves
// aside can be put back:
//  - Begin waits for the advisory lock on the installation directory, undoes
//    what an interrupted installation left there, and starts a journal in a
//    hidden folder of the directory;
//  - every step that would destroy earlier content first writes to the
//    journal what it is about to do, so that a run that is killed at any
//    moment can be undone by the next one;
//  - Restore puts back what was replaced or moved aside (after a caught
//    failure), Commit drops it (after success).
// A transaction that has not begun keeps nothing: the operations given one
// behave as they would without it.
class Transaction {
 public:
  Transaction() = default;
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Creates the installation directory if needed (0755), waits until no other
  // installer holds it, undoes an interrupted installation's leftovers
  // (reporting each path through the callback) and starts the journal. Fails
  // when the journal cannot be started or the leftovers cannot be undone;
  // where the directory cannot even be made, nothing is kept and the
  // transaction stays inactive.
  common::Error Begin(const std::string& installationDir, const Callback& callback);
  bool Active() const { return journalFd_ >= 0; }

  // Nothing stands at path and this run may create it: what an interrupted
  // run leaves there is removed by the next one.
  common::Error WillCreate(const std::string& path);

  // Moves what stands at path (a directory, a file or a link, a dangling one
  // included) into the hidden folder; Restore puts it back, Commit removes it.
  // Inactive, it removes what stands there.
  common::Error SetAside(const std::string& path);

  // Whether this run may remove path after a failure: it was empty before the
  // run (WillCreate) or its earlier content has been set aside. Always, for a
  // transaction that has not begun.
  bool Owns(const std::string& path) const;

  // A temporary file beside target, with a hidden name of its own, that the
  // caller creates exclusively; journaled first when the transaction is active.
  common::Result<std::string> TemporaryFor(const std::string& target);

  // Keeps the file or link at path under a hidden name beside it, just before
  // path is replaced by renaming over it. If a hard link cannot be made, the
  // original is moved instead and path stays empty until the replacement is
  // renamed into place (or Unkeep puts it back).
  common::Error Keep(const std::string& path);
  // The replacement could not be made: the original is put back at once.
  void Unkeep(const std::string& path);

  // After a caught failure, once the clean-up has removed what this run
  // created: puts back each path that was set aside (the launcher directory
  // first) and then each replaced file, reporting "Restoring %s after error"
  // or "Error while trying to restore %s (%s)". The journal goes once
  // everything is back; otherwise the next run retries.
  void Restore(const Callback& callback);

  // The installation has succeeded: what was kept is removed. A failure here
  // is left to the next run, which finds the journal marked as committed.
  void Commit();

 private:
  struct Kept {
    std::string path;    // where it stood
    std::string keptAt;  // where it is kept
    bool moved;          // moved rather than linked: path was empty meanwhile
  };

  common::Error record(char kind, std::initializer_list<std::string_view> fields);
  common::Error recoverInterrupted(const std::string& installationDir, const Callback& callback);

  int lockFd_ = -1;
  int journalFd_ = -1;
  std::string folder_;  // the hidden folder holding the journal and what was set aside
  std::vector<Kept> setAside_;
  std::vector<Kept> replaced_;
  std::vector<std::string> created_;
  unsigned asideCount_ = 0;
};

}  // namespace installer
