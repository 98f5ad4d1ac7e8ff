#pragma once

#include <string>

#include "common/error.h"

namespace dialogs {

// Shows the installer's error box, titled "Launcher Installer Error", and
// returns what the box returned once it is dismissed.
common::Error ShowErrorDialog(const std::string& message);

}  // namespace dialogs
