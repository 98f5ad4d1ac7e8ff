#include "version.h"

#include <unistd.h>

#include "build_settings.h"
#include "cfg/config.h"
#include "common/write.h"

namespace app {

std::string getLauncherVersion() {
  if (launcherVersion.empty()) return "development";
  return std::string(launcherVersion);
}

void printLauncherVersion() {
  std::string launcherVersionString = "Launcher " + getLauncherVersion();
  if (!cfg::IsProduction(targetEnv)) {
    // Upper-casing covers ASCII only; other bytes are written unchanged.
    std::string environment(targetEnv);
    for (char& c : environment) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    launcherVersionString += " - " + environment;
  }
  // A failed write to standard output is not reported: there is nowhere to.
  (void)common::WriteAll(STDOUT_FILENO, launcherVersionString + "\n");
}

}  // namespace app
