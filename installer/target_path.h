#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace installer {

// Refuses a symbolic link whose target could lead out of root once created at
// linkPath (a path inside root, as EntryTargetPath gave it), by the names
// alone. See the comment at its definition for why each rule is there.
common::Error checkSymlinkTarget(const std::string& root, const std::string& linkPath, std::string_view target);

}  // namespace installer
