#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "common/error.h"

// Locations, the archive roles and the debugging switch. Every location is
// derived from $HOME, read afresh on each call, and the build settings; the
// operations are pure string work and never touch the file system.
namespace cfg {

using common::Result;

// True exactly when targetEnv is "prod" (byte-wise, case-sensitive).
bool IsProduction(std::string_view targetEnv);
// "" for production, otherwise "-" + targetEnv.
std::string GetTargetEnvSuffix(std::string_view targetEnv);

// Each fails with "$HOME is not defined" when HOME is unset or empty.
Result<std::string> GetInstallationDir(std::string_view targetEnv);
Result<std::string> GetBootstrapperDirPath(std::string_view targetEnv);
Result<std::string> GetDataDir();
Result<std::string> GetLauncherDirPath(std::string_view launcherVersion, std::string_view targetEnv,
                                       std::string_view betaBranch);
Result<std::string> GetBetaBranchFilePath(std::string_view targetEnv);
Result<std::string> GetLauncherpathFilePath(std::string_view targetEnv);
Result<std::string> GetLogFilePath(std::string_view targetEnv);

// The archive roles: every archive the payload may hold, one row each. The
// rows' order is the order in which the installer sorts its catalogue's names
// into roles (the first stem a name matches), opens the archives and names
// the damaged ones. An optional archive is one more role and row here, plus
// its step in the installation sequence. A role's value is its row's index.
enum class ArchiveRole { Bootstrapper, Launcher, LauncherArm64, None };

// Sets of the executable's slices (platform/slice.h). An archive built for
// x86_64 runs on every machine that runs an x86_64 slice, translated on arm64
// ones; one built for arm64 runs on arm64 machines alone.
enum class Slices { None = 0, X86_64 = 1, Arm64 = 2, Every = 3 };
constexpr bool Includes(Slices set, Slices slice) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(slice)) != 0;
}

// Where an archive is extracted.
enum class Destination { InstallationDirectory, LauncherDirectory };

// What the extraction does with what stands at its destination: a folder that
// is this run's own alone is replaced whole; the installation directory, which
// holds other versions and what earlier installations left, is extracted into.
enum class Existing { Replace, ExtractInto };

struct ArchiveRoleRow {
  ArchiveRole role;
  std::string_view stem;   // a catalogue name ends in it, then zero or more of [0-9-._], then ".zip"
  std::string_view title;  // as the build's role check names it
  Slices carriedBy;        // the slices that carry it, and so the machines that can use it
  // Where a payload without it fails: the build refuses it there, and the
  // installer opens it all the same, so that its absence fails the run.
  Slices requiredIn;
  // Roles that share a destination are alternatives: the run installs the
  // last of them that this machine can use and the catalogue holds, or else
  // the first.
  Destination destination;
  Existing existing;
};

inline constexpr ArchiveRoleRow kArchiveRoles[] = {
    {ArchiveRole::Bootstrapper, "bootstrapper-v2", "the bootstrapper", Slices::Every, Slices::Every,
     Destination::InstallationDirectory, Existing::ExtractInto},
    {ArchiveRole::Launcher, "launcher-v2", "the x86_64 launcher", Slices::X86_64, Slices::X86_64,
     Destination::LauncherDirectory, Existing::Replace},
    {ArchiveRole::LauncherArm64, "launcher-v2-arm64", "the arm64 launcher", Slices::Arm64, Slices::Arm64,
     Destination::LauncherDirectory, Existing::Replace},
};
inline constexpr std::size_t kArchiveRoleCount = std::size(kArchiveRoles);

constexpr const ArchiveRoleRow& RowOf(ArchiveRole role) { return kArchiveRoles[static_cast<std::size_t>(role)]; }

// Catalogue-name tests, one for each row's stem; text before the stem does not
// matter.
bool IsBootstrapperArchive(std::string_view name);
bool IsLauncherArchive(std::string_view name);
bool IsLauncherArm64Archive(std::string_view name);

// The role a catalogue name gives its archive: the first row whose stem it
// matches. The installer sorts its catalogue by this rule and the build checks
// the payload's names by it.
ArchiveRole ArchiveRoleOf(std::string_view name);

// INSTALLER_DEBUG is one of "1", "t", "T", "TRUE", "true", "True".
bool IsDebugging();

}  // namespace cfg
