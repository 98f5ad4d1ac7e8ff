#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "assets/assets.h"
#include "cfg/config.h"
#include "platform/platform.h"
#include "resources/resources.h"

namespace assets {

LoadedAssets GetAssets(UninstalledLauncher uninstalled) {
  LoadedAssets result;
  Assets& loaded = result.assets;

  // The first name test that holds gives the role (the rule the build checks
  // the payload with); a later name for the same role replaces an earlier
  // one. The arm64 role is only filled on arm64 machines, so other machines
  // never decompress that archive.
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
  // needs one: it loads the bootstrapper and the arm64 launcher, which it
  // installs, and a missing one fails like a missing bootstrapper.
  if (platform::IsArm64Slice()) {
    for (AssetFile* asset : {&loaded.Bootstrapper, &loaded.LauncherArm64}) {
      if (common::Error err = fillAsset(*asset)) result.errors.push_back(std::move(err));
    }
    return result;
  }

  // An x86_64 slice loads the x86_64 launcher on every machine, arm64 ones
  // included. The archives are decoded side by side: the x86_64 launcher on a
  // thread of its own, the bootstrapper and then the arm64 launcher on this
  // one. The errors are gathered in role order all the same.
  const bool arm64 = ShouldUseArmLauncher(loaded.LauncherArm64);
  // Whatever the decoding throws, on either thread, is that archive's error.
  const auto guarded = [](const auto& load) -> common::Error {
    try {
      return load();
    } catch (const std::bad_alloc&) {
      return common::Error("out of memory");
    } catch (const std::exception& exception) {
      return common::Error(exception.what());
    }
  };
  const auto loadLauncher = [&] {
    return guarded([&] {
      return arm64 && uninstalled == UninstalledLauncher::CheckedOnly ? checkAsset(loaded.Launcher)
                                                                       : fillAsset(loaded.Launcher);
    });
  };
  common::Error launcherErr;
  std::thread launcherThread;
  try {
    launcherThread = std::thread([&] { launcherErr = loadLauncher(); });
  } catch (const std::system_error&) {
    launcherErr = loadLauncher();  // no thread to be had: one after the other
  }
  common::Error bootstrapperErr = guarded([&] { return fillAsset(loaded.Bootstrapper); });
  common::Error arm64Err;
  if (arm64) arm64Err = guarded([&] { return fillAsset(loaded.LauncherArm64); });
  if (launcherThread.joinable()) launcherThread.join();

  for (common::Error* err : {&bootstrapperErr, &launcherErr, &arm64Err}) {
    if (*err) result.errors.push_back(std::move(*err));
  }
  return result;
}

}  // namespace assets
