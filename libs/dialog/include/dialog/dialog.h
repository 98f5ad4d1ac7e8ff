#pragma once

#include <string>

#include "common/error.h"

namespace dialog {

// Shows a modal error box on the main thread: the window titled `title` (when
// not empty), `message` as its text unchanged, the caution icon and one "OK"
// button. Returns once the user has dismissed it. On macOS the result is always
// none; where no window can be shown, an error says so.
common::Error Error(const std::string& title, const std::string& message);

}  // namespace dialog
