#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace applog {

// Creates the directory and every missing parent, each requested with mode
// (the process's file-creation mask applies). A path that already is a
// directory, or a symbolic link to one, is fine; anything else in the way is
// an error.
common::Error MakeDirectories(const std::string& path, mode_t mode);

// The system's text for an errno value.
std::string SystemErrorText(int errorNumber);

}  // namespace applog
