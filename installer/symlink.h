#pragma once

#include <string>

#include "common/error.h"
#include "common/reader.h"

// Making a symbolic link entry in two halves, so that Install can check the
// target in between (internal).
namespace installer {

// The whole stream, at most the longest target a link can hold; fails with
// "Couldn't read symlink (%s)".
common::Result<std::string> readSymlinkTarget(common::Reader& reader);

// Creates the link named `name` in the directory open as dirFd, with target
// exactly as given; pathToFile names it in messages. Fails with "Couldn't
// create symlink in %s (%s)", whatever stands there already included.
common::Error createSymlinkAt(const std::string& target, int dirFd, const std::string& name,
                              const std::string& pathToFile);

}  // namespace installer
