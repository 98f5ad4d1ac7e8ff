#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tools {

// Checks that the catalogue names of an installer's payload give each archive
// role exactly one archive, sorted by the very rule the installer sorts its
// catalogue with (cfg::ArchiveRoleOf): exactly one for each role of
// cfg::kArchiveRoles that an x86_64 slice requires (the bootstrapper, the
// x86_64 launcher), at most one for any other. Two names for one role would leave the
// choice to the catalogue's order, and a missing one would only show when a
// user runs the installer. The error names the role and the archives.
common::Error CheckArchiveRoles(const std::vector<std::string>& catalogueNames);

}  // namespace tools
