#include "assets/assets.h"
#include "cfg/config.h"
#include "platform/platform.h"
#include "resources/resources.h"

namespace assets {

LoadedAssets GetAssets() {
  LoadedAssets result;
  Assets& loaded = result.assets;

  // The first name test that holds gives the role (the rule the build checks
  // the payload with); a later name for the same role replaces an earlier
  // one. The arm64 role is only filled on arm64 machines, so other machines
  // never touch that archive.
  for (std::string& name : resources::AssetNames()) {
    switch (cfg::ArchiveRoleOf(name)) {
      case cfg::ArchiveRole::Bootstrapper:
        loaded.Bootstrapper.Path = std::move(name);
        break;
      case cfg::ArchiveRole::Launcher:
        loaded.Launcher.Path = std::move(name);
        break;
      case cfg::ArchiveRole::LauncherArm64:
        if (platform::IsMacArm64()) loaded.LauncherArm64.Path = std::move(name);
        break;
      case cfg::ArchiveRole::None:
        break;
    }
  }

  // The arm64 slice carries no x86_64 launcher, and no machine that runs it
  // needs one: it opens the bootstrapper and the arm64 launcher, which it
  // installs, and a missing one fails like a missing bootstrapper. An x86_64
  // slice opens the x86_64 launcher on every machine, arm64 ones included.
  std::vector<AssetFile*> needed = {&loaded.Bootstrapper};
  if (!platform::IsArm64Slice()) needed.push_back(&loaded.Launcher);
  if (platform::IsArm64Slice() || ShouldUseArmLauncher(loaded.LauncherArm64)) needed.push_back(&loaded.LauncherArm64);
  for (AssetFile* asset : needed) {
    if (common::Error err = fillAsset(*asset)) result.errors.push_back(std::move(err));
  }
  return result;
}

}  // namespace assets
