#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

// File-system steps shared by the installer operations (internal).
namespace installer {

// The inner text of a failed system call: "<operation> <path>: <description>".
common::Error systemError(std::string_view operation, const std::string& path, int errorNumber);

// A path the system cannot take: it holds a NUL byte, which would cut it short.
bool holdsNul(std::string_view path);

// Creates path and every missing ancestor with mode. An existing directory,
// also one reached through a symbolic link, is a success and keeps its mode;
// an existing entry of another kind is a failure.
common::Error mkdirAll(const std::string& path, mode_t mode);

// Removes a file, a symbolic link (not what it points to) or a directory with
// everything beneath it. A missing path is a success. After a failure the rest
// is still attempted, so part of the tree may be gone; the first failure is
// returned.
common::Error removeAll(const std::string& path);

}  // namespace installer
