#include "sequence.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "build_settings.h"
#include "cfg/config.h"
#include "command_line.h"
#include "common/path.h"
#include "dialogs/dialogs.h"
#include "fsutils/exists.h"
#include "installer/installer.h"
#include "logger.h"
#include "platform/platform.h"
#include "version.h"

namespace app {
namespace {

struct Locations {
  std::string bootstrapperPath;  // the installation directory
  std::string betaBranchPath;
  std::string launcherPath;
  std::string launcherfilePath;
};

// Writes each progress message of the installer operations to the log as it
// stands: it is finished text, never read as a format.
void loggerCallback(const std::string& message) { logger.LogInfo("%s", message); }

// A failure while installing: the box first, then the critical line, then the
// InstallationFailure that the guard catches.
[[noreturn]] void failInstallation(std::string_view message, const common::Error& err) {
  if (common::Error dErr = dialogs::ShowErrorDialog("Installation of launcher failed.")) {
    logger.LogError("Couldn't display error dialog: %s", dErr);
  }
  logger.LogCriticalAndRaise(message, err);
}

// The bootstrapper goes straight into the installation directory, which also
// holds other launcher versions and whatever earlier installations left there.
// So the clean-up list names only what this extraction creates anew: for each
// entry, the first path on its way down from the installation directory at
// which nothing stands before the extraction starts. A new directory stands
// for everything beneath it; what existed before the run, and the
// installation directory itself, are never named. The names are read from the
// archive before anything is written, so a failure half-way still finds every
// path that the extraction may have created; the transaction records them
// first, so that the next run removes them if this one is killed.
common::Error addBootstrapperPaths(std::span<const std::uint8_t> bootstrapper, const std::string& bootstrapperPath,
                                   std::vector<std::string>& installedPaths, installer::Transaction& transaction) {
  auto [entryNames, err] = installer::ListEntryNames(bootstrapper);
  if (err) return {};  // the extraction itself reports an unreadable archive
  const std::string root = common::CleanPath(bootstrapperPath);
  for (const std::string& entryName : entryNames) {
    auto [targetPath, outside] = installer::EntryTargetPath(root, entryName);
    if (outside) continue;  // never written
    std::string_view below = std::string_view(targetPath).substr(root == "/" ? 1 : root.size() + 1);
    std::string reached = root;
    while (!below.empty()) {
      const std::size_t slash = below.find('/');
      reached = common::JoinPath({reached, below.substr(0, slash)});
      below = slash == std::string_view::npos ? std::string_view() : below.substr(slash + 1);
      struct stat status;
      if (::lstat(reached.c_str(), &status) != 0) {
        if (errno == ENOENT && std::find(installedPaths.begin(), installedPaths.end(), reached) == installedPaths.end()) {
          if (auto journalErr = transaction.WillCreate(reached)) return journalErr;
          installedPaths.push_back(reached);
        }
        break;
      }
      // Below a file or a link the extraction writes nothing new of its own.
      if (!S_ISDIR(status.st_mode)) break;
    }
  }
  return {};
}

// From the launcher extraction to the records. installedPaths grows as the
// installation proceeds; a failing step raises InstallationFailure.
void install(const assets::Assets& loaded, const Locations& locations, std::vector<std::string>& installedPaths,
             installer::Transaction& transaction) {
  // No other installer works in the installation directory from here on, and
  // what an interrupted one left there is put back first.
  if (auto err = transaction.Begin(locations.bootstrapperPath, loggerCallback)) {
    failInstallation("Launcher installation failed (%s)", err);
  }

  // The launcher directory is this run's own from the start: whatever stood
  // there is set aside once the extraction begins, and put back after a
  // failure.
  installedPaths.push_back(locations.launcherPath);
  logger.LogInfo("Installing launcher");
  const std::span<const std::uint8_t> launcherToInstall = assets::GetLauncherToInstall(loaded);
  auto [launcherLocation, launcherErr] =
      installer::Install(launcherToInstall, locations.launcherPath, installer::ExistingTarget::Remove,
                         loggerCallback, transaction);
  if (launcherErr) {
    // An earlier launcher directory that could not be set aside still stands
    // there, and is not this run's to remove.
    if (!transaction.Owns(locations.launcherPath)) installedPaths.clear();
    failInstallation("Launcher installation failed (%s)", launcherErr);
  }
  logger.LogInfo("Launcher installed in %s", launcherLocation);

  const std::span<const std::uint8_t> bootstrapper = loaded.Bootstrapper.Content.view();
  const common::Error journalErr =
      addBootstrapperPaths(bootstrapper, locations.bootstrapperPath, installedPaths, transaction);
  logger.LogInfo("Installing bootstrapper");
  if (journalErr) failInstallation("Bootstrapper installation failed (%s)", journalErr);
  auto [bootstrapperLocation, bootstrapperErr] =
      installer::Install(bootstrapper, locations.bootstrapperPath, installer::ExistingTarget::ExtractInto,
                         loggerCallback, transaction);
  if (bootstrapperErr) failInstallation("Bootstrapper installation failed (%s)", bootstrapperErr);
  logger.LogInfo("Bootstrapper installed in %s", bootstrapperLocation);

  if (betaBranch != "none") {
    // A record that an earlier installation wrote is replaced and kept until
    // the installation ends, never removed.
    if (!fsutils::IsTaken(locations.betaBranchPath)) installedPaths.push_back(locations.betaBranchPath);
    auto [betaBranchLocation, betaBranchErr] =
        installer::SaveBetaBranchFile(std::string(betaBranch), locations.betaBranchPath, transaction);
    if (betaBranchErr) failInstallation("Couldn't save beta_branch file (%s)", betaBranchErr);
    logger.LogInfo("beta_branch file saved in %s ", betaBranchLocation);
  }

  // Written last, so that after any failure it still names what an earlier
  // installation put in place.
  auto [launcherFileLocation, launcherFileErr] =
      installer::SaveLauncherFile(bootstrapperLocation, locations.launcherfilePath, transaction);
  if (launcherFileErr) failInstallation("Couldn't save launcherfile (%s)", launcherFileErr);
  logger.LogInfo("launcherfile saved in %s ", launcherFileLocation);
  // Only now is what the earlier installation had, set aside or replaced, let go.
  transaction.Commit();
  logger.LogInfo("Installation finished");
}

}  // namespace

int RunInstallation(int argc, char** argv) {
  const auto [operatingSystem, architecture] = platform::SystemInfo();
  logger.LogInfo("Operating system info. os: %s, arch: %s", operatingSystem, architecture);

  ReadCommandLine(argc, argv);
  if (printVersion || printVersionAlias) {
    printLauncherVersion();
    return 0;
  }

  const std::string currentLauncherVersion = getLauncherVersion();
  logger.LogInfo("Installation of launcher v. %s started", currentLauncherVersion);

  // Before anything is installed a failure has nothing to clean up: it is
  // logged as critical and ends the process with status 1.
  logger.LogInfo("Getting launcher specific paths");
  auto [bootstrapperPath, bootstrapperErr] = cfg::GetBootstrapperDirPath(targetEnv);
  if (bootstrapperErr) logger.LogCriticalAndExit("Couldn't retrieve bootstrapper path %s", bootstrapperErr);
  auto [betaBranchPath, betaBranchErr] = cfg::GetBetaBranchFilePath(targetEnv);
  if (betaBranchErr) logger.LogCriticalAndExit("Couldn't retrieve beta_branch path %s", betaBranchErr);
  auto [launcherPath, launcherErr] = cfg::GetLauncherDirPath(currentLauncherVersion, targetEnv, betaBranch);
  if (launcherErr) logger.LogCriticalAndExit("Couldn't retrieve launcher path %s", launcherErr);
  auto [launcherfilePath, launcherfileErr] = cfg::GetLauncherpathFilePath(targetEnv);
  if (launcherfileErr) logger.LogCriticalAndExit("Couldn't get launcherfile path %s", launcherfileErr);
  const Locations locations{bootstrapperPath, betaBranchPath, launcherPath, launcherfilePath};

  logger.LogInfo("Getting assets");
  // The x86_64 launcher that an arm64 machine does not install is checked, not kept.
  auto [loaded, errors] = assets::GetAssets(assets::UninstalledLauncher::CheckedOnly);
  if (!errors.empty()) {
    if (common::Error dErr =
            dialogs::ShowErrorDialog("Installation file is corrupted. Please contact Your provider")) {
      logger.LogError("Couldn't display error dialog: %s", dErr);
    }
    for (const common::Error& assetErr : errors) {
      logger.LogError("Error while retrieving assets from bundle %s", assetErr);
    }
    logger.LogCriticalAndExit("Installation failed. Getting assets file returned error");
  }

  logger.LogInfo("Looking for existing launcher");
  auto [currentInstallation, findErr] = installer::FindExistingInstallation(locations.launcherfilePath);
  if (findErr) {
    logger.LogWarning("Found some leftovers from previous instance in %s, ignoring those",
                      locations.launcherfilePath);
  } else if (!currentInstallation.empty()) {
    logger.LogInfo("Found another instance of bootstrapper and launcher file in %s ", currentInstallation);
  }

  // The guard: from here on a failure is caught once, what this run installed
  // is removed, and the run still ends with status 0.
  // The transaction is held until the run ends: the clean-up and the putting
  // back of what was set aside happen before another installer may start.
  std::vector<std::string> installedPaths;
  installer::Transaction transaction;
  try {
    install(loaded, locations, installedPaths, transaction);
  } catch (const applog::InstallationFailure&) {
    installer::CleanUp(installedPaths, loggerCallback);
    transaction.Restore(loggerCallback);
  }
  return 0;
}

}  // namespace app
