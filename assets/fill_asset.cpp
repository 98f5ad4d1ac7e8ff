/*
 * Overwrites Content and Error together on every call, so a reused record keeps nothing from an
 * earlier load.
 */
#include "assets/assets.h"
#include "resources/resources.h"

namespace assets {

common::Error fillAsset(AssetFile& asset) {
  auto [content, err] = resources::Asset(asset.Path);
  if (err) {
    // Copied, not moved, because err is still returned below.
    asset.Error = err;
    asset.Content = common::Bytes();
    return err;
  }
  asset.Content = std::move(content);
  asset.Error = common::Error();
  return {};
}

common::Error checkAsset(AssetFile& asset) {
  asset.Content = common::Bytes();
  asset.Error = resources::CheckAsset(asset.Path);
  return asset.Error;
}

}  // namespace assets
