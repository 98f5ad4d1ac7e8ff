#include "assets/assets.h"
#include "cfg/config.h"
#include "platform/platform.h"
#include "resources/resources.h"

namespace assets {
namespace {

// The roles whose archives this machine's run opens, in role order. The
// arm64 slice carries no x86_64 launcher, and no machine that runs it needs
// one: it opens the bootstrapper and the arm64 launcher, which it installs,
// and a missing one fails like a missing bootstrapper. An x86_64 slice opens
// the x86_64 launcher on every machine, arm64 ones included.
template <typename Roles>
auto neededRoles(Roles& loaded) {
  std::vector<decltype(&loaded.Bootstrapper)> needed = {&loaded.Bootstrapper};
  if (!platform::IsArm64Slice()) needed.push_back(&loaded.Launcher);
  if (platform::IsArm64Slice() || ShouldUseArmLauncher(loaded.LauncherArm64)) needed.push_back(&loaded.LauncherArm64);
  return needed;
}

}  // namespace

std::vector<const AssetFile*> NeededAssets(const Assets& loaded) { return neededRoles(loaded); }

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

  for (AssetFile* asset : neededRoles(loaded)) {
    if (common::Error err = fillAsset(*asset)) result.errors.push_back(std::move(err));
  }
  return result;
}

}  // namespace assets
