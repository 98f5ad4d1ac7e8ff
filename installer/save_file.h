#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "installer/reader.h"
#include "rollback/transaction.h"

// SaveFile with the choices the installation sequence makes, at a directory
// descriptor (internal).
namespace installer {

struct SaveOptions {
  // Keeps a replaced file until the installation ends, so that it can be put
  // back; none: the earlier content goes once the new one is in place.
  rollback::Transaction* transaction = nullptr;
  // A new file, too, appears only once complete, never partly written (the
  // records); otherwise a new file is written in place.
  bool replaceNewFile = false;
  // Anything but a regular file or a link at the path (a pipe, a device) is
  // refused rather than written, so that an installation never blocks on a
  // pipe nobody reads.
  bool refuseSpecial = false;
};

// The file named `name` in the directory open as dirFd, as SaveFile writes
// it: pathToFile names it in messages, journalPath (its path with no link
// below the installation directory) in the transaction's journal. An
// existing regular file or link is replaced by renaming a complete temporary
// file over it, so that a failure or a kill never leaves it torn, and a link
// standing there is replaced, never written through. Where the directory
// takes no new file, the file is rewritten in place, its content first
// copied aside by the transaction.
common::Error saveFileAt(Reader& reader, int dirFd, const std::string& name, const std::string& pathToFile,
                         const std::string& journalPath, std::uint32_t fileMode, const SaveOptions& options);

// The two halves of saving a file that does not exist yet, apart, so that
// its data can be written on another thread. createNewFileAt creates the
// file exclusively, with the creation bits of fileMode; it returns the open
// descriptor, or -1 and no error when something already stands there
// (saveFileAt then replaces it), or the error saveFileAt would return.
// fillFile copies the stream into the descriptor and closes it, with the
// error saveFileAt would return; what was written before a failure stays.
common::Result<int> createNewFileAt(int dirFd, const std::string& name, const std::string& pathToFile,
                                    std::uint32_t fileMode);
common::Error fillFile(Reader& reader, int fd, const std::string& pathToFile);

// The body both records share: the text as the whole content, mode 0755 when
// new, never left empty or partly written; with a transaction, a new record is
// this run's own and an earlier one is kept until the installation ends.
common::Result<std::string> saveRecord(const std::string& text, const std::string& path,
                                       rollback::Transaction* transaction);

}  // namespace installer
