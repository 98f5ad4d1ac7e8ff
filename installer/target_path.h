#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace installer {

// Refuses a symbolic link whose target could lead out of root once created at
// linkPath (a path inside root, as EntryTargetPath gave it). See the comment
// at its definition for why each rule is there.
common::Error checkSymlinkTarget(const std::string& root, const std::string& linkPath, std::string_view target);

// Refuses an entry whose directory (for a directory entry, the directory
// itself), with every symbolic link on the way resolved, lies outside root:
// writing there would write through a link into some other place.
common::Error checkEntryDirectory(const std::string& root, const std::string& directory);

}  // namespace installer
