#include "main/sequence.h"

#include "main/command_line.h"
#include "main/version.h"

namespace app {

int RunInstallation(int argc, char** argv) {
  ReadCommandLine(argc, argv);
  if (printVersion || printVersionAlias) {
    printLauncherVersion();
    return 0;
  }
  return 0;
}

}  // namespace app
