#include "main/sequence.h"

#include "main/command_line.h"
#include "main/logger.h"
#include "main/version.h"

namespace app {

int RunInstallation(int argc, char** argv) {
  // Fixed platform pair until the system query is in place.
  const std::string_view operatingSystem = "darwin";
  const std::string_view architecture = "amd64";
  logger.LogInfo("Operating system info. os: %s, arch: %s", operatingSystem, architecture);

  ReadCommandLine(argc, argv);
  if (printVersion || printVersionAlias) {
    printLauncherVersion();
    return 0;
  }
  return 0;
}

}  // namespace app
