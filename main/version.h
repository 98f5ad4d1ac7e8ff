#pragma once

#include <string>

namespace app {

// launcherVersion, or "development" for a build without one. Every use of the
// version goes through here.
std::string getLauncherVersion();

// Writes "Launcher <version>" to standard output, followed outside production
// by " - " and the upper-cased target environment.
void printLauncherVersion();

}  // namespace app
