#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tools {

// Writes a whole file for the build tools: a temporary file beside the target
// is renamed into place, so that an interrupted or failed run never leaves a
// partial output that the build would take as up to date.
common::Error WriteFileAtomically(const std::string& path, std::string_view content);

}  // namespace tools
