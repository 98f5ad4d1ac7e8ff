#pragma once

#include <string_view>

#include "applog/log.h"

// The module is called "log", but a C++ namespace of that name would clash
// with the C library's log() from <math.h>, hence "installerlog".
namespace installerlog {

// The installer's logger for `moduleName`: the log file of `targetEnv` under
// the user's Preferences folder at INFO, or standard output when INSTALLER_DEBUG
// switches debugging on (at DEBUG) or when there is no home directory.
applog::ModuleLogger CreateLogger(std::string_view moduleName, std::string_view targetEnv);

}  // namespace installerlog
