#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "installer/reader.h"
#include "installer/transaction.h"

// SaveFile with the choices the installation sequence makes (internal).
namespace installer {

struct SaveOptions {
  // Keeps a replaced file until the installation ends, so that it can be put
  // back; none: the earlier content goes once the new one is in place.
  Transaction* transaction = nullptr;
  // A new file, too, appears only once complete, never partly written (the
  // records); otherwise a new file is written in place.
  bool replaceNewFile = false;
};

// Writes the stream to pathToFile as SaveFile describes. An existing regular
// file or symbolic link is replaced by renaming a complete temporary file over
// it, so that a failure or a kill never leaves it torn and a link standing
// there is replaced, never written through.
common::Error saveFile(Reader& reader, const std::string& pathToFile, std::uint32_t fileMode,
                       const SaveOptions& options);

// The two halves of saveFile for a file that does not exist yet, apart, so
// that its data can be written on another thread. createNewFile makes the
// missing parent directories and creates the file exclusively; it returns the
// open descriptor, or -1 and no error when something already stands at
// pathToFile (saveFile then replaces it), or the error saveFile would return.
// When created is given, the directories made and the file are appended to
// it. fillFile copies the stream into the descriptor and closes it, with the
// error saveFile would return; what was written before a failure stays.
common::Result<int> createNewFile(const std::string& pathToFile, std::uint32_t fileMode,
                                  std::vector<std::string>* created);
common::Error fillFile(Reader& reader, int fd, const std::string& pathToFile);

// The body both records share: the text as the whole content, mode 0755 when
// new, written through saveFile with replaceNewFile.
common::Result<std::string> saveRecord(const std::string& text, const std::string& path, Transaction* transaction);

}  // namespace installer
