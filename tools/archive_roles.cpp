/*
 * Checks that catalogue names fill the installer's roles: required ones exactly once, optional
 * ones at most once. cfg::ArchiveRoleOf assigns each name its role, and the first role in table
 * order to break its rule decides the error. Names with a role outside the table are ignored.
 */
#include "tools/archive_roles.h"

#include <array>
#include <string_view>

#include "cfg/config.h"
#include "common/format.h"

namespace tools {
namespace {

struct Role {
  cfg::ArchiveRole role;
  std::string_view name;
  bool required;
};

// In the order the installer loads them.
constexpr std::array<Role, 3> kRoles = {{
    {cfg::ArchiveRole::Bootstrapper, "the bootstrapper", true},
    {cfg::ArchiveRole::Launcher, "the x86_64 launcher", true},
    {cfg::ArchiveRole::LauncherArm64, "the arm64 launcher", false},
}};

}  // namespace

common::Error CheckArchiveRoles(const std::vector<std::string>& catalogueNames) {
  for (const Role& role : kRoles) {
    std::vector<std::string> names;
    for (const std::string& name : catalogueNames) {
      if (cfg::ArchiveRoleOf(name) == role.role) names.push_back(name);
    }
    // The arm64 launcher is not required, so a catalogue without one passes.
    if (names.empty() && role.required) {
      return common::Errorf("no archive takes the role of %s, which the installer needs", role.name);
    }
    if (names.size() > 1) {
      std::string listed;
      for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + common::Format("%q", name);
      return common::Errorf("more than one archive takes the role of %s (%s); the installer would use only one",
                            role.name, listed);
    }
  }
  return {};
}

}  // namespace tools
