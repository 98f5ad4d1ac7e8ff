#include "sequence.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <utility>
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
#include "rollback/transaction.h"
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

// The text of an exception that ends a step, as the step's error.
common::Error exceptionError(const std::exception& exception) {
  if (dynamic_cast<const std::bad_alloc*>(&exception) != nullptr) return common::Error("out of memory");
  return common::Error(exception.what());
}

// What the installation holds from the guard on: the clean-up list, the
// transaction and its lock, the step that is running, and the lines of a
// failure's clean-up held back for the log.
class Installation {
 public:
  explicit Installation(const Locations& locations) : locations_(locations) {}

  // From the launcher extraction to the records. A failing step raises
  // InstallationFailure; anything else a step throws is that step's failure.
  void Run(const assets::Assets& loaded) {
    try {
      steps(loaded);
    } catch (const applog::InstallationFailure&) {
      throw;
    } catch (const std::exception& exception) {
      fail(failingStep_, exceptionError(exception));
    }
  }

  // The guard's part once a failure has been caught: the clean-up was done
  // before the box was shown, and its lines follow the critical line.
  void ReportCleanUp() {
    for (const auto& [warning, line] : held_) {
      if (warning) {
        logger.LogWarning("%s", line);
      } else {
        logger.LogInfo("%s", line);
      }
    }
    held_.clear();
  }

 private:
  // A failure while installing. What this run installed is removed and what
  // it replaced is put back first, and the lock let go, so that no other
  // installer waits while a person reads the box; then the box, then the
  // critical line, then the InstallationFailure that the guard catches.
  [[noreturn]] void fail(std::string_view message, const common::Error& err) {
    undo();
    if (common::Error dErr = dialogs::ShowErrorDialog("Installation of launcher failed.")) {
      logger.LogError("Couldn't display error dialog: %s", dErr);
    }
    logger.LogCriticalAndRaise(message, err);
  }

  void undo() {
    const auto hold = [this](bool warning) {
      return [this, warning](const std::string& line) { held_.emplace_back(warning, line); };
    };
    installer::CleanUp(installedPaths_, hold(false));
    transaction_.Restore({hold(false), hold(true)});
    transaction_.Release();
  }

  // The bootstrapper goes straight into the installation directory, which
  // also holds other launcher versions and whatever earlier installations
  // left there. So the clean-up list names only what this extraction creates
  // anew: for each entry, the first path on its way down from the
  // installation directory at which nothing stands before the extraction
  // starts. A new directory stands for everything beneath it; what existed
  // before the run, and the installation directory itself, are never named.
  // The names are read from the archive before anything is written, so a
  // failure half-way still finds every path that the extraction may have
  // created; the transaction records them first, so that the next run
  // removes them if this one is killed.
  common::Error addBootstrapperPaths(const std::vector<std::string>& entryNames) {
    const std::string root = common::CleanPath(locations_.bootstrapperPath);
    std::vector<std::string> created;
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
          if (errno == ENOENT && std::find(installedPaths_.begin(), installedPaths_.end(), reached) ==
                                     installedPaths_.end()) {
            created.push_back(reached);
            installedPaths_.push_back(reached);
          }
          break;
        }
        // Below a file or a link the extraction writes nothing new of its own.
        if (!S_ISDIR(status.st_mode)) break;
      }
    }
    return transaction_.WillCreate(created);
  }

  // The directories the bootstrapper's entries go into, below the
  // installation directory: where the installer's own temporary and kept
  // files can be left.
  static std::vector<std::string> directoriesOf(const std::vector<std::string>& entryNames) {
    std::vector<std::string> directories;
    for (const std::string& entryName : entryNames) {
      const std::string cleaned = common::CleanPath(entryName);
      const std::string directory = entryName.ends_with('/') ? cleaned : common::DirPath(cleaned);
      if (directory != "." && std::find(directories.begin(), directories.end(), directory) == directories.end()) {
        directories.push_back(directory);
      }
    }
    return directories;
  }

  void steps(const assets::Assets& loaded) {
    const std::span<const std::uint8_t> bootstrapper = loaded.Bootstrapper.Content.view();
    // An unreadable archive is the extraction's to report.
    const std::vector<std::string> bootstrapperEntries = installer::ListEntryNames(bootstrapper).value;

    // No other installer works in the installation directory from here on,
    // and what an interrupted one left there is put back first.
    failingStep_ = "Launcher installation failed (%s)";
    if (auto err = transaction_.Begin(locations_.bootstrapperPath, locations_.launcherfilePath,
                                      directoriesOf(bootstrapperEntries),
                                      {loggerCallback, [](const std::string& line) { logger.LogWarning("%s", line); }})) {
      fail(failingStep_, err);
    }

    // The launcher directory is this run's own from the start: whatever stood
    // there is set aside once the extraction begins, and put back after a
    // failure.
    installedPaths_.push_back(locations_.launcherPath);
    logger.LogInfo("Installing launcher");
    const std::span<const std::uint8_t> launcherToInstall = assets::GetLauncherToInstall(loaded);
    auto [launcherLocation, launcherErr] =
        installer::Install(launcherToInstall, locations_.launcherPath, installer::ExistingTarget::Remove,
                           loggerCallback, transaction_);
    if (launcherErr) {
      // An earlier launcher directory that could not be set aside still
      // stands there, and is not this run's to remove.
      if (!transaction_.Owns(locations_.launcherPath)) installedPaths_.clear();
      fail(failingStep_, launcherErr);
    }
    logger.LogInfo("Launcher installed in %s", launcherLocation);

    failingStep_ = "Bootstrapper installation failed (%s)";
    const common::Error journalErr = addBootstrapperPaths(bootstrapperEntries);
    logger.LogInfo("Installing bootstrapper");
    if (journalErr) fail(failingStep_, journalErr);
    auto [bootstrapperLocation, bootstrapperErr] =
        installer::Install(bootstrapper, locations_.bootstrapperPath, installer::ExistingTarget::ExtractInto,
                           loggerCallback, transaction_);
    if (bootstrapperErr) fail(failingStep_, bootstrapperErr);
    logger.LogInfo("Bootstrapper installed in %s", bootstrapperLocation);

    if (betaBranch != "none") {
      failingStep_ = "Couldn't save beta_branch file (%s)";
      // A record that an earlier installation wrote is replaced and kept
      // until the installation ends, never removed.
      if (!fsutils::IsTaken(locations_.betaBranchPath)) installedPaths_.push_back(locations_.betaBranchPath);
      auto [betaBranchLocation, betaBranchErr] =
          installer::SaveBetaBranchFile(std::string(betaBranch), locations_.betaBranchPath, transaction_);
      if (betaBranchErr) fail(failingStep_, betaBranchErr);
      logger.LogInfo("beta_branch file saved in %s ", betaBranchLocation);
    }

    // Written last, so that after any failure it still names what an earlier
    // installation put in place.
    failingStep_ = "Couldn't save launcherfile (%s)";
    auto [launcherFileLocation, launcherFileErr] =
        installer::SaveLauncherFile(bootstrapperLocation, locations_.launcherfilePath, transaction_);
    if (launcherFileErr) fail(failingStep_, launcherFileErr);
    logger.LogInfo("launcherfile saved in %s ", launcherFileLocation);

    // Only now is what the earlier installation had, set aside or replaced,
    // let go: once everything is on disk and the journal says so.
    failingStep_ = "Couldn't finish the installation (%s)";
    if (auto err = transaction_.Commit()) fail(failingStep_, err);
    transaction_.Release();
    logger.LogInfo("Installation finished");
  }

  const Locations& locations_;
  std::vector<std::string> installedPaths_;
  rollback::Transaction transaction_;
  const char* failingStep_ = "Launcher installation failed (%s)";
  std::vector<std::pair<bool, std::string>> held_;  // (is a warning, line)
};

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
  // is removed, what it replaced is put back, and the run still ends with
  // status 0.
  Installation installation(locations);
  try {
    installation.Run(loaded);
  } catch (const applog::InstallationFailure&) {
    installation.ReportCleanUp();
  } catch (const std::exception&) {
    // Thrown by the failure path itself (out of memory, say): what could be
    // undone was, and what could not is left to the next run's recovery.
    installation.ReportCleanUp();
  }
  return 0;
}

}  // namespace app
