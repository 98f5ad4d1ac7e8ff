#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "installer/reader.h"

// The two halves of SaveSymlink, which Install calls apart so that it can
// check the target in between (internal).
namespace installer {

// The whole stream, at most the longest target a link can hold; fails with
// "Couldn't read symlink (%s)".
common::Result<std::string> readSymlinkTarget(Reader& reader);

// Creates the link's missing parent directories and the link; fails with
// "Couldn't create directory %s (%s)" or "Couldn't create symlink in %s (%s)".
// When created is given, the directories made and the link are appended to it.
common::Error createSymlink(const std::string& target, const std::string& pathToFile,
                            std::vector<std::string>* created = nullptr);

}  // namespace installer
