#pragma once

#include <sys/types.h>

#include <cstdint>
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

// What reading a file does with a symbolic link standing at the name itself.
enum class LinkAtPath { Followed, Refused };

// The whole content of the regular file `name` in the directory open as dirFd
// (AT_FDCWD: name is a path), path naming it in errors. It is opened without
// waiting, so that a pipe or a device standing there never blocks the reader
// and is refused like anything else that is not a regular file; a file of
// more than limit bytes is refused before it is read whole. Fails with
// "open PATH: ...", "read PATH: ...", "PATH is not a regular file" or "PATH
// is longer than N bytes".
Result<std::string> ReadFileAt(int dirFd, const std::string& name, const std::string& path, LinkAtPath link,
                               std::size_t limit = SIZE_MAX);

// ReadFileAt for a path, links on the way followed.
Result<std::string> ReadWholeFile(const std::string& path, LinkAtPath link = LinkAtPath::Followed);

// Creates path and every missing ancestor, each requested with mode (the
// process's file-creation mask applies). An existing directory, also one
// reached through a symbolic link, is a success and keeps its mode; an
// existing entry of another kind, or a path holding a NUL byte, is a failure.
// When created is given, each directory made is appended to it, parents first.
Error MakeDirectories(const std::string& path, mode_t mode, std::vector<std::string>* created = nullptr);

}  // namespace common
