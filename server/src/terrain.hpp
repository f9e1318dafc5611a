// SPDX-License-Identifier: Apache-2.0
// The terrain of one world: tiles of 4 x 4 nodes, each node 8 x 8 cells.
#pragma once

#include "options.hpp"
#include "protocol.hpp"
#include "scene.hpp"

namespace zeldev {

class Terrain {
 public:
  Terrain(Scene& scene, const Options& options) : scene_(scene), opt_(options) {}

  void query(Avatar& a, Reader& r);
  void setNode(Avatar& a, Reader& r);

 private:
  Scene& scene_;
  const Options& opt_;
};

}  // namespace zeldev
