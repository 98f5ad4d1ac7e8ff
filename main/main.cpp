#include <csignal>

#include "build_settings.h"
#include "command_line.h"
#include "log/log.h"
#include "logger.h"
#include "sequence.h"

namespace app {
applog::ModuleLogger logger;
}  // namespace app

int main(int argc, char** argv) {
  // A reader that closes the pipe the log goes to (INSTALLER_DEBUG=1 ... | head)
  // must not end the installation half-way: the write fails like any failed
  // write to standard output, which the log ignores, and the run goes on.
  std::signal(SIGPIPE, SIG_IGN);
  app::RegisterOptions();
  app::logger = installerlog::CreateLogger("main", app::targetEnv);
  return app::RunInstallation(argc, argv);
}
