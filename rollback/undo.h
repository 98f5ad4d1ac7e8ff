#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fsutils/descriptors.h"
#include "rollback/journal.h"
#include "rollback/transaction.h"

// Putting back what a journal's records say was replaced, set aside or
// created, and dropping what a committed one kept (internal). One code path
// serves the run that fails and the run after one that was killed.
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
  Error,         // this run's own failure: the clean-up has removed what it created
  Interruption,  // a run that was killed: what it created goes too
};

// Undoes the records, newest first, each a record of this installer's own or
// one that CheckRecord has let through: nothing is reached through a link.
// Reports each path put back or removed and each failure; true when nothing
// is left undone.
bool Undo(const std::vector<Record>& records, const Roots& roots, UndoAfter after, const Report& info);

// After a commit: removes what the records kept (kept originals, set-aside
// trees, copies) and any temporary file left. Nothing is reported: what
// cannot be removed now is removed with the journal's folder or the next
// run's sweep.
void DropKept(const std::vector<Record>& records, const Roots& roots);

// The directory holding path (relative to rootFd, in clean form), reached
// without following a link: the descriptor, or the errno that stopped the
// walk (ENOENT when something on the way is missing, ELOOP or ENOTDIR when a
// link or a file stands on the way).
std::pair<fsutils::Fd, int> OpenParent(int rootFd, std::string_view relative);

}  // namespace rollback
