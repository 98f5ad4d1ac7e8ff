#pragma once

#include <string>

namespace fsutils {

// False only when asking for the path's status (symbolic links followed)
// fails because the path does not exist: a missing path, the empty path and a
// link whose target is missing. Every other outcome counts as existing, a
// permission error or a path element that is not a directory included.
bool Exists(const std::string& path);

}  // namespace fsutils
