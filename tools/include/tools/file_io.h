#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace tools {

// Whole-file reading and writing for the build tools. WriteFileAtomically
// writes a temporary file beside the target and renames it into place, so
// that an interrupted or failed run never leaves a partial output that the
// build would take as up to date.
common::Result<std::vector<unsigned char>> ReadWholeFile(const std::string& path);
common::Error WriteFileAtomically(const std::string& path, std::span<const unsigned char> content);
common::Error WriteFileAtomically(const std::string& path, const std::string& content);

}  // namespace tools
