// The installer's locations under the user's macOS home folder.

#include <cstdlib>

#include "cfg/config.h"
#include "common/path.h"

namespace cfg {
namespace {

using common::JoinPath;

// An empty HOME counts as missing, because JoinPath drops empty elements and would otherwise
// produce a relative path starting at "Library".
Result<std::string> lookUpHomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {"", common::Error("$HOME is not defined")};
  return {home, {}};
}

}  // namespace

// Production uses the maker's folder itself and other environments a subfolder of it, so "staging"
// ends in "launcher-staging".
Result<std::string> GetInstallationDir(std::string_view targetEnv) {
  auto [home, err] = lookUpHomeDir();
  if (err) return {"", err};
  std::string makerFolder = JoinPath({home, "Library", "Application Support", "Orvessa"});
  if (IsProduction(targetEnv)) return {makerFolder, {}};
  return {JoinPath({makerFolder, "launcher" + GetTargetEnvSuffix(targetEnv)}), {}};
}

Result<std::string> GetBootstrapperDirPath(std::string_view targetEnv) {
  return GetInstallationDir(targetEnv);
}

Result<std::string> GetDataDir() {
  auto [home, err] = lookUpHomeDir();
  if (err) return {"", err};
  return {JoinPath({home, "Library", "Preferences", "Orvessa"}), {}};
}

Result<std::string> GetLauncherDirPath(std::string_view launcherVersion, std::string_view targetEnv,
                                       std::string_view betaBranch) {
  auto [installationDir, err] = GetInstallationDir(targetEnv);
  if (err) return {"", err};
  // The text "none" stands for no beta branch. Version "5" then gives "launcher-v2.5", while
  // branch "x" gives "launcher-v2--x--5". An empty branch is not "none" and takes the second form.
  std::string directoryName =
      betaBranch == "none"
          ? "launcher-v2." + std::string(launcherVersion)
          : "launcher-v2--" + std::string(betaBranch) + "--" + std::string(launcherVersion);
  return {JoinPath({installationDir, directoryName}), {}};
}

// The file name needs no environment suffix, since the bootstrapper directory already differs for
// each environment.
Result<std::string> GetBetaBranchFilePath(std::string_view targetEnv) {
  auto [bootstrapperDir, err] = GetBootstrapperDirPath(targetEnv);
  if (err) return {"", err};
  return {JoinPath({bootstrapperDir, "beta_branch"}), {}};
}

// GetDataDir is the same for all environments, so the suffix in the file name keeps them apart:
// "launcherpath" for production, "launcherpath-staging" for "staging".
Result<std::string> GetLauncherpathFilePath(std::string_view targetEnv) {
  auto [dataDir, err] = GetDataDir();
  if (err) return {"", err};
  return {JoinPath({dataDir, "launcherpath" + GetTargetEnvSuffix(targetEnv)}), {}};
}

Result<std::string> GetLogFilePath(std::string_view targetEnv) {
  auto [dataDir, err] = GetDataDir();
  if (err) return {"", err};
  return {JoinPath({dataDir, "launcher-v2", "logs",
                    "launcher-installer" + GetTargetEnvSuffix(targetEnv) + ".log"}),
          {}};
}

}  // namespace cfg
