#include <cstdlib>

#include "cfg/config.h"
#include "common/boolean.h"

namespace cfg {
namespace {

constexpr std::string_view kZipSuffix = ".zip";

bool isVersionSuffixChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Same result as the pattern stem + "[0-9-._]*\.zip$", unanchored at the
// start. The stem may itself end in a suffix character ("launcher-v2"), so
// every split of the suffix run is tried.
bool matchesArchivePattern(std::string_view name, std::string_view stem) {
  if (!name.ends_with(kZipSuffix)) return false;
  std::string_view body = name.substr(0, name.size() - kZipSuffix.size());
  for (size_t end = body.size();; --end) {
    if (body.substr(0, end).ends_with(stem)) return true;
    if (end == 0 || !isVersionSuffixChar(body[end - 1])) return false;
  }
}

}  // namespace

bool IsProduction(std::string_view targetEnv) { return targetEnv == "prod"; }

std::string GetTargetEnvSuffix(std::string_view targetEnv) {
  if (IsProduction(targetEnv)) return "";
  return "-" + std::string(targetEnv);
}

bool IsBootstrapperArchive(std::string_view name) {
  return matchesArchivePattern(name, "bootstrapper-v2");
}

bool IsLauncherArchive(std::string_view name) { return matchesArchivePattern(name, "launcher-v2"); }

bool IsLauncherArm64Archive(std::string_view name) {
  return matchesArchivePattern(name, "launcher-v2-arm64");
}

ArchiveRole ArchiveRoleOf(std::string_view name) {
  if (IsBootstrapperArchive(name)) return ArchiveRole::Bootstrapper;
  if (IsLauncherArchive(name)) return ArchiveRole::Launcher;
  if (IsLauncherArm64Archive(name)) return ArchiveRole::LauncherArm64;
  return ArchiveRole::None;
}

bool IsDebugging() {
  const char* value = std::getenv("INSTALLER_DEBUG");
  return value != nullptr && common::ParseBool(value).value_or(false);
}

}  // namespace cfg
