/*
 * Tests the Path alone, so a failed load still counts.
 */
#include "assets/assets.h"

namespace assets {

bool IsAssetExist(const AssetFile& asset) { return !asset.Path.empty(); }

}  // namespace assets
