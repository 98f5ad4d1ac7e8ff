#include "assets/assets.h"
#include "cfg/config.h"
#include "platform/platform.h"
#include "resources/resources.h"

namespace assets {
namespace {

// Whether this machine can use an archive of the role: one built for arm64
// only an arm64 machine can.
bool usableHere(const cfg::ArchiveRoleRow& row) {
  return row.carriedBy != cfg::Slices::Arm64 || platform::IsMacArm64();
}

bool requiredHere(const cfg::ArchiveRoleRow& row) {
  return cfg::Includes(row.requiredIn, platform::IsArm64Slice() ? cfg::Slices::Arm64 : cfg::Slices::X86_64);
}

}  // namespace

std::vector<cfg::ArchiveRole> NeededRoles(const Assets& loaded) {
  std::vector<cfg::ArchiveRole> needed;
  for (const cfg::ArchiveRoleRow& row : cfg::kArchiveRoles) {
    if (requiredHere(row) || (usableHere(row) && IsAssetExist(loaded[row.role]))) needed.push_back(row.role);
  }
  return needed;
}

LoadedAssets GetAssets() {
  LoadedAssets result;
  Assets& loaded = result.assets;

  // The first row whose stem a name matches gives its role (the rule the
  // build checks the payload with). A role whose archive this machine cannot
  // use takes no name, so that its archive is never touched.
  for (std::string& name : resources::AssetNames()) {
    const cfg::ArchiveRole role = cfg::ArchiveRoleOf(name);
    if (role != cfg::ArchiveRole::None && usableHere(cfg::RowOf(role))) loaded[role].Path = std::move(name);
  }

  for (const cfg::ArchiveRole role : NeededRoles(loaded)) {
    if (common::Error err = fillAsset(loaded[role])) result.errors.push_back(std::move(err));
  }
  return result;
}

}  // namespace assets
