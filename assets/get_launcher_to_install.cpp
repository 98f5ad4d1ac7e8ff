#include "assets/assets.h"

namespace assets {

cfg::ArchiveRole InstalledAt(const Assets& loaded, cfg::Destination destination) {
  // The roles that share a destination are listed from the one every machine
  // can run to the one an arm64 machine runs natively: a later one is
  // installed when this machine can use it and the catalogue has it.
  cfg::ArchiveRole installed = cfg::ArchiveRole::None;
  for (const cfg::ArchiveRoleRow& row : cfg::kArchiveRoles) {
    if (row.destination != destination) continue;
    const AssetFile& asset = loaded[row.role];
    const bool usable = row.carriedBy == cfg::Slices::Arm64 ? ShouldUseArmLauncher(asset) : IsAssetExist(asset);
    if (installed == cfg::ArchiveRole::None || usable) installed = row.role;
  }
  return installed;
}

const AssetFile& GetLauncherToInstall(const Assets& loaded) {
  // An arm64 machine whose catalogue lacks the arm64 launcher gets the x86_64
  // one, which it runs translated.
  return loaded[InstalledAt(loaded, cfg::Destination::LauncherDirectory)];
}

std::vector<cfg::ArchiveRole> UninstalledRoles(const Assets& loaded) {
  std::vector<cfg::ArchiveRole> uninstalled;
  for (const cfg::ArchiveRoleRow& row : cfg::kArchiveRoles) {
    if (IsAssetExist(loaded[row.role]) && InstalledAt(loaded, row.destination) != row.role) {
      uninstalled.push_back(row.role);
    }
  }
  return uninstalled;
}

}  // namespace assets
