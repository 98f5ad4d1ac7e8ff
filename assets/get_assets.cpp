#include "assets/assets.h"
#include "cfg/config.h"
#include "platform/platform.h"
#include "resources/resources.h"

namespace assets {

LoadedAssets GetAssets() {
  LoadedAssets result;
  Assets& loaded = result.assets;

  // The first rule that holds gives the role; a later name for the same role
  // replaces an earlier one. The arm64 role is only filled on arm64 machines,
  // so other machines never decompress that archive.
  for (std::string& name : resources::AssetNames()) {
    if (cfg::IsBootstrapperArchive(name)) {
      loaded.Bootstrapper.Path = std::move(name);
    } else if (cfg::IsLauncherArchive(name)) {
      loaded.Launcher.Path = std::move(name);
    } else if (platform::IsMacArm64() && cfg::IsLauncherArm64Archive(name)) {
      loaded.LauncherArm64.Path = std::move(name);
    }
  }

  // The x86_64 launcher is loaded on every machine, arm64 ones included.
  for (AssetFile* asset : {&loaded.Bootstrapper, &loaded.Launcher}) {
    if (common::Error err = fillAsset(*asset)) result.errors.push_back(err);
  }
  if (ShouldUseArmLauncher(loaded.LauncherArm64)) {
    if (common::Error err = fillAsset(loaded.LauncherArm64)) result.errors.push_back(err);
  }
  return result;
}

}  // namespace assets
