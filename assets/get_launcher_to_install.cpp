#include "assets/assets.h"

namespace assets {

const AssetFile& GetLauncherToInstall(const Assets& loaded) {
  // An arm64 machine whose catalogue lacks the arm64 launcher gets the x86_64
  // one, which it runs translated.
  if (ShouldUseArmLauncher(loaded.LauncherArm64)) return loaded.LauncherArm64;
  return loaded.Launcher;
}

const AssetFile* GetUninstalledLauncher(const Assets& loaded) {
  if (!ShouldUseArmLauncher(loaded.LauncherArm64) || !IsAssetExist(loaded.Launcher)) return nullptr;
  return &loaded.Launcher;
}

}  // namespace assets
