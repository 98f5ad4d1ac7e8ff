#include "log/log.h"

#include "cfg/config.h"

namespace installerlog {

applog::ModuleLogger CreateLogger(std::string_view moduleName, std::string_view targetEnv) {
  auto [logFilePath, err] = cfg::GetLogFilePath(targetEnv);
  const bool isDebugging = cfg::IsDebugging();
  // Without a home directory there is no log file: the lines go to standard output.
  if (err) return applog::CreateDefaultLogger(moduleName, "", isDebugging);
  return applog::CreateDefaultLogger(moduleName, logFilePath, isDebugging);
}

}  // namespace installerlog
