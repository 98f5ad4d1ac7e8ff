// Logs its second argument as a critical line to the log file named by its
// first, through LogCriticalAndExit, so that tests can watch the process end.
#include "applog/log.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const applog::ModuleLogger logger = applog::CreateLogger("main", argv[1], applog::LogLevel::Info);
  logger.LogCriticalAndExit("%s", argv[2]);
}
