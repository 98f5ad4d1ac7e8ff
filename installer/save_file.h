#pragma once

#include <cstdint>
#include <string>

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

// The body both records share: the text as the whole content, mode 0755 when
// new, written through saveFile with replaceNewFile.
common::Result<std::string> saveRecord(const std::string& text, const std::string& path, Transaction* transaction);

}  // namespace installer
