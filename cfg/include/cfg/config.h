#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

// Locations, archive-name tests and the debugging switch. Every location is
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

// Catalogue-name tests: the name ends in the stem, then zero or more of
// [0-9-._], then ".zip"; text before the stem does not matter.
bool IsBootstrapperArchive(std::string_view name);
bool IsLauncherArchive(std::string_view name);
bool IsLauncherArm64Archive(std::string_view name);

// The role a catalogue name gives its archive: the first of the three tests
// above that holds, in that order. The installer sorts its catalogue by this
// rule and the build checks the payload's names by it.
enum class ArchiveRole { None, Bootstrapper, Launcher, LauncherArm64 };
ArchiveRole ArchiveRoleOf(std::string_view name);

// INSTALLER_DEBUG is one of "1", "t", "T", "TRUE", "true", "True".
bool IsDebugging();

}  // namespace cfg
