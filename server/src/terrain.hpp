// The terrain of one world: tiles of 4 x 4 nodes, each node 8 x 8 cells.
#pragma once

#include "protocol.hpp"
#include "scene.hpp"

namespace zeldev {

class Terrain {
 public:
  explicit Terrain(Scene& scene) : scene_(scene) {}

  void query(Avatar& a, Reader& r);
  void setNode(Avatar& a, Reader& r);

 private:
  Scene& scene_;
};

}  // namespace zeldev
