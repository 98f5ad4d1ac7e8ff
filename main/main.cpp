#include "log/log.h"
#include "main/build_settings.h"
#include "main/command_line.h"
#include "main/logger.h"
#include "main/sequence.h"

namespace app {
applog::ModuleLogger logger;
}  // namespace app

int main(int argc, char** argv) {
  app::RegisterOptions();
  app::logger = installerlog::CreateLogger("main", app::targetEnv);
  return app::RunInstallation(argc, argv);
}
