#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "testsupport/sentinels.h"

// One installation as the whole-process tests see it: where a production
// build puts it below a HOME, what a run may change there, and the state it
// is compared by between runs.
namespace testsupport {

// The names the installer gives its own hidden files, folders and journals:
// the journal's folder, temporary files and kept originals.
inline constexpr std::string_view kOwnHiddenPrefix = ".launcher-installer-";

// The locations a run computes from HOME (a production build).
struct Locations {
  std::string installDir;  // also the bootstrapper's directory
  std::string launcherDir;
  std::string betaBranchRecord;
  std::string launcherpathRecord;
  std::string logFile;
};
Locations LocationsFor(const std::string& home, const std::string& betaBranch = "none");

// What a run may change, each path with all below it: the installation
// directory, the launcherpath record and the log's folder; beside each of
// them, files named with kOwnHiddenPrefix.
std::vector<std::string> RunMayChange(const Locations& at);

// Sentinels all around HOME and on the way to what a run may change.
Sentinels SentinelsAround(const std::string& home, const Locations& at);

// What an installation holds, compared between runs: the installation
// directory's tree with every file's content ("no installation directory"
// when there is none), what stands beside it in its folder (so that nothing a
// run leaves there goes unseen either), and the launcherpath record's text.
// Names the installer gives its own hidden files can be left out.
enum class OwnHiddenNames { Kept, Dropped };
std::vector<std::string> InstalledState(const Locations& at, OwnHiddenNames hidden = OwnHiddenNames::Kept);

// Every path below root whose name starts with kOwnHiddenPrefix; none when
// root is missing.
std::vector<std::string> OwnHiddenPaths(const std::string& root);

}  // namespace testsupport
