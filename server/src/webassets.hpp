// SPDX-License-Identifier: Apache-2.0
// The web view's page files, built into the binary from server/web/.
#pragma once

#include <cstddef>

namespace zeldev {

struct WebAsset {
  const char* name;  // file name, e.g. "world.js"
  const unsigned char* data;
  std::size_t size;
};
extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

}  // namespace zeldev
