#include "sequence.h"

#include <sys/stat.h>
#include <unistd.h>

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
#include "common/format.h"
#include "common/write.h"
#include "dialogs/dialogs.h"
#include "installer/installer.h"
#include "logger.h"
#include "payload.h"
#include "platform/platform.h"
#include "rollback/transaction.h"
#include "version.h"

namespace app {
namespace {

struct Locations {
  std::string bootstrapperPath;  // the installation directory
  std::string betaBranchPath;
  std::string launcherPath;
  std::string launcherpathRecord;
};

// Writes each progress message of the installer operations to the log as it
// stands: it is finished text, never read as a format.
void loggerCallback(const std::string& message) { logger.LogInfo("%s", message); }

// The box and the lines of a payload that cannot be loaded; the CRITICAL
// line, kPayloadFailed, follows them.
constexpr const char* kPayloadFailed = "Installation failed. Getting assets file returned error";

void reportDamagedPayload(const std::vector<common::Error>& errors) {
  if (common::Error dErr = dialogs::ShowErrorDialog("Installation file is corrupted. Please contact Your provider")) {
    logger.LogError("Couldn't display error dialog: %s", dErr);
  }
  for (const common::Error& assetErr : errors) logger.LogError("Error while retrieving assets from bundle %s", assetErr);
}

// What the installation holds from the guard on: the transaction and its
// lock, the payload it installs, the step that is running, and the lines of a
// failure's undo held back for the log.
class Installation {
 public:
  Installation(const Locations& locations, Payload& payload) : locations_(locations), payload_(payload) {}

  // From the launcher extraction to the commit. A failing step raises
  // InstallationFailure; anything else a step throws is that step's failure.
  void Run() {
    try {
      steps();
    } catch (const applog::InstallationFailure&) {
      throw;
    } catch (const std::exception&) {
      fail(failingStep_, common::ExceptionError(std::current_exception()));
    }
  }

  // The guard's part once a failure has been caught: the undo was done
  // before the box was shown, and its lines follow the critical line. The
  // launcher directory heads the clean-up whether or not anything stands
  // there, as the first path this run claims; the undo names it only when
  // something did, with the same line, which is not repeated. The undo's
  // other lines follow as it went: what this run wrote and removed again,
  // then what it put back.
  void ReportCleanUp() {
    const std::string launcherCleaned = common::Format("Cleaning %s after error", locations_.launcherPath);
    logger.LogInfo("%s", launcherCleaned);
    bool launcherNamed = false;
    for (const auto& [warning, line] : held_) {
      if (warning) {
        logger.LogWarning("%s", line);
      } else if (!launcherNamed && line == launcherCleaned) {
        launcherNamed = true;
      } else {
        logger.LogInfo("%s", line);
      }
    }
    held_.clear();
  }

  // 1 once the run failed for a damaged payload, as a run whose payload
  // cannot be loaded does; 0 otherwise.
  int ExitStatus() const { return payloadDamaged_ ? 1 : 0; }

 private:
  // A failure while installing. What this run changed is undone first, and
  // the lock let go, so that no other installer waits while a person reads
  // the box; then the box, then the critical line, then the
  // InstallationFailure that the guard catches. An archive of the payload
  // that does not decode whole (the one that failed, one not installed yet,
  // or the launcher checked beside) makes it a damaged payload, whatever
  // else failed: the box and lines of a payload that cannot be loaded, and
  // status 1.
  [[noreturn]] void fail(std::string_view message, const common::Error& err) {
    const auto hold = [this](bool warning) {
      return [this, warning](const std::string& line) { held_.emplace_back(warning, line); };
    };
    transaction_.Restore({hold(false), hold(true), {}});
    transaction_.Release();
    std::vector<common::Error> damaged;
    try {
      damaged = payload_.Verify();
    } catch (const std::bad_alloc&) {
      // Memory running out tells nothing of the payload: the step's failure stands.
    }
    if (!damaged.empty()) {
      // As if the damage had been found before anything was touched: the
      // installation directory goes too, with the parents this run made.
      transaction_.RemoveMadeDirectories();
      payloadDamaged_ = true;
      reportDamagedPayload(damaged);
      logger.LogCriticalAndRaise(kPayloadFailed);
    }
    if (common::Error dErr = dialogs::ShowErrorDialog("Installation of launcher failed.")) {
      logger.LogError("Couldn't display error dialog: %s", dErr);
    }
    logger.LogCriticalAndRaise(message, err);
  }

  rollback::Reporter reporter() const {
    const std::string& directory = locations_.bootstrapperPath;
    return {loggerCallback, [](const std::string& line) { logger.LogWarning("%s", line); },
            [&directory](const std::string& holder) {
              logger.LogInfo("Waiting for another installation in %s to finish", directory);
              // Said where the person who started this run sees it too: the
              // wait may be long.
              (void)common::WriteAll(STDERR_FILENO, common::Format("Waiting for another installation in %s to finish "
                                                                   "(held by %s)\n",
                                                                   directory, holder));
            }};
  }

  // The payload's archive for a destination, extracted there by its role's rule.
  common::Result<std::string> install(cfg::Destination destination, const std::string& path) {
    PayloadArchive& archive = payload_.At(destination);
    return installer::Install(archive, path, archive.Existing(), loggerCallback, transaction_);
  }

  void steps() {
    // No other installer works in the installation directory from here on,
    // and what an interrupted one left there is undone first.
    failingStep_ = "Launcher installation failed (%s)";
    // The launcherpath record is the one file written outside the installation
    // directory; a new one is 0755, like the launcher's own files.
    if (auto err = transaction_.Begin(locations_.bootstrapperPath,
                                      rollback::OneRecord(locations_.launcherpathRecord, S_IFREG | 0755), reporter())) {
      fail(failingStep_, err);
    }

    // The launcher directory is this run's own from the start: whatever stood
    // there is set aside once the extraction begins, and put back after a
    // failure.
    logger.LogInfo("Installing launcher");
    auto [launcherLocation, launcherErr] = install(cfg::Destination::LauncherDirectory, locations_.launcherPath);
    if (launcherErr) fail(failingStep_, launcherErr);
    logger.LogInfo("Launcher installed in %s", launcherLocation);

    // The bootstrapper goes straight into the installation directory, beside
    // other launcher versions and whatever earlier installations left there:
    // what its extraction creates anew is this run's own, what it replaces is
    // kept until the installation ends.
    failingStep_ = "Bootstrapper installation failed (%s)";
    logger.LogInfo("Installing bootstrapper");
    auto [bootstrapperLocation, bootstrapperErr] =
        install(cfg::Destination::InstallationDirectory, locations_.bootstrapperPath);
    if (bootstrapperErr) fail(failingStep_, bootstrapperErr);
    logger.LogInfo("Bootstrapper installed in %s", bootstrapperLocation);

    if (betaBranch != "none") {
      failingStep_ = "Couldn't save beta_branch file (%s)";
      auto [betaBranchLocation, betaBranchErr] =
          installer::SaveBetaBranchFile(std::string(betaBranch), locations_.betaBranchPath, transaction_);
      if (betaBranchErr) fail(failingStep_, betaBranchErr);
      logger.LogInfo("beta_branch file saved in %s ", betaBranchLocation);
    }

    // Written last, so that after any failure it still names what an earlier
    // installation put in place.
    failingStep_ = "Couldn't save launcherfile (%s)";
    auto [launcherFileLocation, launcherFileErr] =
        installer::SaveLauncherFile(bootstrapperLocation, locations_.launcherpathRecord, transaction_);
    if (launcherFileErr) fail(failingStep_, launcherFileErr);
    logger.LogInfo("launcherfile saved in %s ", launcherFileLocation);

    // Nothing is committed from a payload that is not whole: the launcher
    // checked beside the installation has its say first.
    failingStep_ = "Couldn't finish the installation (%s)";
    if (const std::vector<common::Error> damaged = payload_.Verify(); !damaged.empty()) {
      fail(failingStep_, damaged.front());
    }

    // Only now is what the earlier installation had, set aside or replaced,
    // let go: once everything is on disk and the journal says so.
    if (auto err = transaction_.Commit(reporter())) fail(failingStep_, err);
    transaction_.Release();
    logger.LogInfo("Installation finished");
  }

  const Locations& locations_;
  Payload& payload_;
  rollback::Transaction transaction_;
  const char* failingStep_ = "Launcher installation failed (%s)";
  std::vector<std::pair<bool, std::string>> held_;  // (is a warning, line)
  bool payloadDamaged_ = false;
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
  auto [launcherpathRecord, launcherpathRecordErr] = cfg::GetLauncherpathFilePath(targetEnv);
  if (launcherpathRecordErr) logger.LogCriticalAndExit("Couldn't get launcherfile path %s", launcherpathRecordErr);
  const Locations locations{bootstrapperPath, betaBranchPath, launcherPath, launcherpathRecord};

  logger.LogInfo("Getting assets");
  auto [loaded, errors] = assets::GetAssets();
  // Each archive is decoded while it is extracted; the x86_64 launcher that
  // an arm64 machine does not install is checked from here on, beside.
  Payload payload(loaded);
  if (!errors.empty()) {
    // Every archive the run needs is decoded before the box, so that each
    // damaged one is told, not only the first that could not be opened.
    reportDamagedPayload(payload.Verify());
    logger.LogCriticalAndExit(kPayloadFailed);
  }

  logger.LogInfo("Looking for existing launcher");
  auto [currentInstallation, findErr] = installer::FindExistingInstallation(locations.launcherpathRecord);
  if (findErr) {
    logger.LogWarning("Found some leftovers from previous instance in %s, ignoring those",
                      locations.launcherpathRecord);
  } else if (!currentInstallation.empty()) {
    logger.LogInfo("Found another instance of bootstrapper and launcher file in %s ", currentInstallation);
  }

  // The guard: from here on a failure is caught once, what this run changed
  // is undone, and the run still ends with status 0.
  Installation installation(locations, payload);
  try {
    installation.Run();
  } catch (const applog::InstallationFailure&) {
    installation.ReportCleanUp();
  } catch (const std::exception&) {
    // Thrown by the failure path itself (out of memory, say): what could be
    // undone was, and what could not is left to the next run's recovery.
    installation.ReportCleanUp();
  }
  return installation.ExitStatus();
}

}  // namespace app
