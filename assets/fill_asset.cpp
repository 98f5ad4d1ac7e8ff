#include "assets/assets.h"
#include "resources/resources.h"

namespace assets {

common::Error fillAsset(AssetFile& asset) {
  auto [archive, err] = resources::OpenAsset(asset.Path);
  asset.Content = std::move(archive);
  asset.Error = err;
  return err;
}

}  // namespace assets
