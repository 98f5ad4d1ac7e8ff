#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace installer {

// An entry's name as messages show it: as it stands, or quoted with its
// control characters escaped when it holds any, so that no name can write a
// line of its own into the log.
std::string ShownEntryName(std::string_view name);

// Refuses a symbolic link whose target could lead out of root once created at
// linkPath (a path inside root, as EntryTargetPath gave it), by the names
// alone. See the comment at its definition for why each rule is there.
common::Error checkSymlinkTarget(const std::string& root, const std::string& linkPath, std::string_view target);

}  // namespace installer
