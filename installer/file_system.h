#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file_system.h"

// File-system steps shared by the installer operations (internal).
namespace installer {

// Removes a file, a symbolic link (not what it points to) or a directory with
// everything beneath it. A missing path is a success. After a failure the rest
// is still attempted, so part of the tree may be gone; the first failure is
// returned.
common::Error removeAll(const std::string& path);

}  // namespace installer
