#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/reader.h"
#include "fsutils/descriptors.h"
#include "rollback/durability.h"
#include "rollback/install_lock.h"
#include "rollback/journal.h"

namespace rollback {

using Report = std::function<void(const std::string& message)>;

// Where a transaction's lines go: progress (INFO), warnings, and the one
// notice that another installer holds the lock.
struct Reporter {
  Report info;
  Report warning;
  InstallLock::Waiting waiting;
};

// Where a path of the installation lies: below one of the transaction's
// roots, as a clean relative path ("" is the root itself).
struct Place {
  Root root = Root::Installation;
  std::string relative;
};

// A file the transaction writes: the name in a directory that the caller
// reached from the place's root without following a link, the place that
// the journal names and the path that messages name.
struct Target {
  int dirFd = -1;
  std::string name;
  Place place;
  std::string path;
};

// One installation's hold on its installation directory, from just after the
// probe for an earlier installation to the end of the run, and the one way
// back from whatever it changed:
//  - Begin opens the installation directory once (every writer starts from
//    that descriptor, never from its path again), takes the lock, undoes
//    what an interrupted run left and starts a journal of its own;
//  - every step that changes the installation is journaled before it is
//    taken: a path made anew, a tree set aside, a file replaced or rewritten;
//  - Restore, after a failure, and the next run, after a kill, undo the
//    journal with the same code: first what the run made goes, then what it
//    set aside or replaced comes back, newest first; what the undo wrote is
//    durable before the journal is marked done;
//  - Commit makes the installation durable, marks the journal committed and
//    only then lets go of what was kept, and of whatever earlier runs left
//    that no journal could account for.
// The journal names nothing outside the installation directory but the
// records of the set Begin is given, by their names, and recovery acts on
// nothing else.
class Transaction {
 public:
  Transaction() = default;
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Makes the installation directory if needed (0755) and opens it, waits for
  // the lock (telling reporter.waiting once), recovers, and starts the
  // journal; the records are the only files it may write outside the
  // directory. Any failure fails the run before anything of the installation
  // has been touched.
  common::Error Begin(const std::string& installationDir, RecordSet records, const Reporter& reporter);

  // The installation directory as Begin opened it.
  int InstallationFd() const { return installationFd_.Get(); }
  // The place of a path: a record of the set, or a path in or below the
  // installation directory; anything else is refused.
  common::Result<Place> PlaceOf(const std::string& path) const;
  // The mode word a new record of the set gets, at its place.
  std::uint32_t RecordMode(const Place& place) const;
  // The records' directory, made if it is missing (0755), opened once.
  common::Result<int> RecordsFd();

  // Nothing stands at these places and this run may create them: what an
  // interrupted run leaves there is removed by the next one. One record, one
  // sync, for all of them.
  common::Error WillCreate(const std::vector<Place>& places);

  // Moves what stands at place (a directory, a file or a link, a dangling one
  // included) into the journal's folder; the undo puts it back, Commit lets
  // it go.
  common::Error SetAside(const Place& place, const std::string& path);

  // The one write primitive, whose texts are those of saving a file:
  //  - nothing stands at the name: the file is created exclusively with the
  //    creation bits of mode (less the file-creation mask) and filled, or,
  //    with NewFile::Whole, written as a temporary file beside it and renamed
  //    into place once complete, so that it is never seen partly written;
  //  - a regular file or a link stands there: a temporary file beside it takes
  //    the new content (and an earlier file's mode and owner), the earlier one
  //    is kept by a hard link (or moved) under a reserved name, and the new
  //    one renamed over it; a link is replaced, never written through;
  //  - the folder takes no new name but the file may be written: its content
  //    is copied into the journal's folder, made durable, and the file is
  //    rewritten in place (never one with other hard links, which may lie
  //    outside the installation);
  //  - anything else stands there: refused.
  enum class NewFile { InPlace, Whole };
  common::Error WriteFileAt(const Target& target, std::uint32_t mode, common::Reader& source, NewFile newFile);

  // The first case apart, for writing many new files at once: creates the
  // file exclusively and returns it open, or an empty descriptor when
  // something stands there (WriteFileAt then replaces it); Fill, on any
  // thread, writes the stream into it and closes it, with the mode it was
  // created with.
  common::Result<fsutils::Fd> CreateFile(const Target& target, std::uint32_t mode);
  common::Error Fill(common::Reader& source, fsutils::Fd fd, const std::string& path, std::uint32_t mode);

  // What the run changed and has yet to make durable before the commit; the
  // extraction reports each directory it changed here.
  Changes& Pending() { return changes_; }

  // After a caught failure: undoes this run's journal, reporting "Cleaning
  // %s after error", "Restoring %s after error" and their failures; marks it
  // done and removes it, or sets it aside under a name that says so, with a
  // warning, when something could not be put back.
  void Restore(const Reporter& reporter);

  // The installation has succeeded: everything it wrote is made durable and
  // the journal marked committed (a failure until then is the run's, and the
  // caller restores); then what was kept goes, and what earlier runs left
  // that no journal accounts for. Once the committed record is written the
  // installation stays: a failure after it is only a warning.
  common::Error Commit(const Reporter& reporter);

  // Lets the lock go; the journal, if still open, is closed as it stands.
  void Release();

  // After Restore and Release, for a run that is to leave the disk as it
  // found it: the installation directory and each parent of it that Begin
  // made are removed again, deepest first, each only while it is empty and
  // still the directory Begin made. Nothing is reported: what stays, stays.
  void RemoveMadeDirectories();

 private:
  common::Error append(std::vector<Record> records);
  bool owns(const Place& place) const;
  bool insideOwned(const Place& place) const;
  common::Error replace(const Target& target, std::uint32_t mode, common::Reader& source, const struct stat* existing);
  common::Error putInPlace(const Target& target, const std::string& temporary, const std::string& kept);
  common::Error rewriteInPlace(const Target& target, common::Reader& source, const struct stat& existing);
  common::Error copyAside(const Target& target, const struct stat& existing);
  common::Error clearIdentityNames(const Reporter& reporter);
  common::Error makeIdentity();
  void dropIdentity();
  common::Error startJournal();
  common::Error recover(const Reporter& reporter);
  void sweep();

  std::string installationDir_;
  std::vector<std::string> madeDirectories_;  // by Begin, parents first
  dev_t installationDevice_ = 0;
  ino_t installationInode_ = 0;
  RecordSet recordSet_;
  fsutils::Fd installationFd_;
  fsutils::Fd recordsFd_;
  std::uint64_t identity_ = 0;
  InstallLock lock_;
  std::string folderName_;
  fsutils::Fd folderFd_;
  JournalWriter journal_;
  std::vector<Record> records_;  // as journaled, oldest first
  std::vector<Place> owned_;
  Changes changes_;
  unsigned asideCount_ = 0;
  unsigned copyCount_ = 0;
};

}  // namespace rollback
