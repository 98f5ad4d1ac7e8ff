#include "assets/assets.h"

namespace assets {

std::span<const std::uint8_t> GetLauncherToInstall(const Assets& loaded) {
  // An arm64 machine whose catalogue lacks the arm64 launcher gets the x86_64
  // one, which it runs translated.
  if (ShouldUseArmLauncher(loaded.LauncherArm64)) return loaded.LauncherArm64.Content.view();
  return loaded.Launcher.Content.view();
}

}  // namespace assets
