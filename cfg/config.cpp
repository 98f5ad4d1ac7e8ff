#include <cstdlib>

#include "cfg/config.h"
#include "common/boolean.h"

namespace cfg {
namespace {

constexpr bool rowsInRoleOrder() {
  for (std::size_t i = 0; i < kArchiveRoleCount; ++i) {
    if (static_cast<std::size_t>(kArchiveRoles[i].role) != i) return false;
  }
  return static_cast<std::size_t>(ArchiveRole::None) == kArchiveRoleCount;
}
static_assert(rowsInRoleOrder(), "each archive role's value is its row's index, and None comes after them all");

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
  return matchesArchivePattern(name, RowOf(ArchiveRole::Bootstrapper).stem);
}

bool IsLauncherArchive(std::string_view name) { return matchesArchivePattern(name, RowOf(ArchiveRole::Launcher).stem); }

bool IsLauncherArm64Archive(std::string_view name) {
  return matchesArchivePattern(name, RowOf(ArchiveRole::LauncherArm64).stem);
}

ArchiveRole ArchiveRoleOf(std::string_view name) {
  for (const ArchiveRoleRow& row : kArchiveRoles) {
    if (matchesArchivePattern(name, row.stem)) return row.role;
  }
  return ArchiveRole::None;
}

bool IsDebugging() {
  const char* value = std::getenv("INSTALLER_DEBUG");
  return value != nullptr && common::ParseBool(value).value_or(false);
}

}  // namespace cfg
