/*
 * Matches the catalogue's archive names against the table of roles and reports the first role that
 * is missing although the x86_64 slice requires it, or that several archives take.
 */
#include "tools/archive_roles.h"

#include "cfg/config.h"
#include "common/format.h"

namespace tools {

common::Error CheckArchiveRoles(const std::vector<std::string>& catalogueNames) {
  for (const cfg::ArchiveRoleRow& role : cfg::kArchiveRoles) {
    std::vector<std::string> names;
    for (const std::string& name : catalogueNames) {
      // A name that takes no role in the table is not an error here.
      if (cfg::ArchiveRoleOf(name) == role.role) names.push_back(name);
    }
    // Every build has an x86_64 slice; what the arm64 slice alone needs fails
    // that slice's compile (GenerateAssembly).
    if (names.empty() && cfg::Includes(role.requiredIn, cfg::Slices::X86_64)) {
      return common::Errorf("no archive takes the role of %s, which the installer needs", role.title);
    }
    // This holds for roles that may be absent as well: they allow none or one.
    if (names.size() > 1) {
      std::string listed;
      for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + common::Format("%q", name);
      return common::Errorf("more than one archive takes the role of %s (%s); the installer would use only one",
                            role.title, listed);
    }
  }
  return {};
}

}  // namespace tools
