#pragma once

#include <string>

#include "assets/assets.h"
#include "common/byte_sink.h"

// What an opened archive decodes to, or its error's text: the payload
// selection's suites hold what they opened to the payload's files.
inline std::string decoded(const assets::AssetFile& asset) {
  common::GrowingSink kept;
  if (common::Error err = asset.Content.Decode(kept)) return err.Text();
  const common::Bytes bytes = kept.Take();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
