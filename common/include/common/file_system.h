#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// File-system steps that more than one module needs.
namespace common {

// The text of a failed system call: "<operation> <path>: <description>".
Error SystemError(std::string_view operation, const std::string& path, int errorNumber);

// The system's description of an errno value.
std::string SystemErrorText(int errorNumber);

// A path the system cannot take: it holds a NUL byte, which would cut it
// short where the system reads it. Asking for it fails with EINVAL.
bool HoldsNul(std::string_view path);

// What reading a file does with a symbolic link standing at the path itself.
enum class LinkAtPath { Followed, Refused };

// The whole content of the file at path (links on the way followed, and one at
// path itself unless refused). Fails with SystemError's text for the step that
// failed, "open PATH: ..." or "read PATH: ...".
Result<std::string> ReadWholeFile(const std::string& path, LinkAtPath link = LinkAtPath::Followed);

// Creates path and every missing ancestor, each requested with mode (the
// process's file-creation mask applies). An existing directory, also one
// reached through a symbolic link, is a success and keeps its mode; an
// existing entry of another kind, or a path holding a NUL byte, is a failure.
// When created is given, each directory made is appended to it, parents first.
Error MakeDirectories(const std::string& path, mode_t mode, std::vector<std::string>* created = nullptr);

}  // namespace common
