/*
 * Answers false off arm64 machines, even with a Path set.
 */
#include "assets/assets.h"
#include "platform/platform.h"

namespace assets {

bool ShouldUseArmLauncher(const AssetFile& asset) { return platform::IsMacArm64() && IsAssetExist(asset); }

}  // namespace assets
