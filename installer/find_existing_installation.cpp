#include "common/file_system.h"
#include "fsutils/exists.h"
#include "installer/installer.h"

namespace installer {

common::Result<std::string> FindExistingInstallation(const std::string& launcherFilePath) {
  if (!fsutils::Exists(launcherFilePath)) return {};
  auto [currentInstallationPath, err] = common::ReadWholeFile(launcherFilePath);
  if (err) return {"", std::move(err)};
  // The record's bytes are the path, a trailing blank or line break included.
  if (!fsutils::Exists(currentInstallationPath)) return {};
  return {std::move(currentInstallationPath), {}};
}

}  // namespace installer
