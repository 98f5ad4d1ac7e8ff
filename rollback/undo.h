#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/reader.h"
#include "fsutils/descriptors.h"
#include "rollback/durability.h"
#include "rollback/journal.h"
#include "rollback/transaction.h"

// The one way back (internal): undoing a journal's records, whether the run
// that wrote them failed or was killed, and what both ends of a journal
// share: the files this installer keeps for itself, checked before anything
// is done with them, and the one copy loop.
namespace rollback {

// The directories records are relative to, open, and their paths for messages.
struct Roots {
  int installationFd = -1;
  std::string installationDir;
  int recordsFd = -1;  // -1 when the records' directory is missing
  std::string recordsDir;
  int folderFd = -1;  // the journal's folder
  std::string folderPath;
};

enum class UndoAfter {
  Error,         // this run's own failure
  Interruption,  // a run that was killed
};

// Undoes the records, each one of this installer's own or one that
// CheckRecord has let through: first what the run made goes (each path it
// created, and whatever stands where it set something aside), in the order
// the run made them; then what it set aside, replaced or rewrote comes back,
// newest first. Nothing is reached through a link, nothing that is not of the
// kind the record says is put back (it goes into the journal's folder
// instead), and nothing is written into a file with other hard links.
// Reports each path and each failure; whatever it renamed or rewrote is
// reported to changes. True when nothing is left undone.
bool Undo(const std::vector<Record>& records, const Roots& roots, UndoAfter after, const Report& info,
          Changes& changes);

// After a commit: removes what the records kept (kept originals, set-aside
// trees, copies) and any temporary file left. Nothing is reported: what
// cannot be removed now is removed with the journal's folder or the next
// committed run's sweep.
void DropKept(const std::vector<Record>& records, const Roots& roots);

// The end of an undone journal, in the run or in the next: once what the
// undo wrote is durable, the journal is marked done; then the folder goes
// when the undo was complete and it holds nothing the journal does not
// account for, or it is moved aside under a name that says so (kept until an
// installation is committed) with one warning. `failed` is the warning's
// text for an incomplete undo. True when the journal is closed (marked done,
// or gone, or moved aside); false leaves it open, to be undone again.
bool CloseUndone(JournalWriter& journal, bool complete, const Roots& roots, int parentFd, const std::string& folderName,
                 Changes& changes, const char* failed, const Report& warning);

// Empties the file open as fd, of the given status, for a rewrite in place.
// Like a write by anyone but root, that clears the set-user-ID and
// set-group-ID bits: they are given back at once.
common::Error Empty(int fd, const struct stat& status, const std::string& path);

// The one copy loop: the whole stream into the file open as fd, whose mode,
// as given, is mode's set-user-ID and set-group-ID bits and all.
common::Error CopyInto(common::Reader& source, int fd, const std::string& path, std::uint32_t mode);

// Opens name in dirFd for reading or writing without waiting and without
// following a link, and checks that it is a regular file of one link:
// anything else is no file this installer keeps (a pipe, a device, a hard
// link to a file elsewhere). status receives what it is.
common::Result<fsutils::Fd> OpenOwnFile(int dirFd, const std::string& name, const std::string& path, int access,
                                        struct stat& status);

// How many random names are tried for a file or folder of the installer's
// own before giving up: a clash of eight random digits is rare, sixteen in a
// row is a folder filled with them on purpose.
inline constexpr int kNameAttempts = 16;

// Whether a and b are the one same file (device and inode).
bool SameFile(const struct stat& a, const struct stat& b);

// The path of name in directory, for messages.
std::string Within(const std::string& directory, std::string_view name);

// Whether the journal's folder holds nothing but, at most, the journal: only
// then may it go, since anything else in it is what the journal could not
// account for.
bool HoldsOnlyTheJournal(int folderFd, const std::string& path);

}  // namespace rollback
