// SPDX-License-Identifier: Apache-2.0
// A client inside a world: who it is, where it stands, and the avatars it has
// been told of.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "link.hpp"

namespace zeldev {

struct Avatar {
  explicit Avatar(Link& l) : link(l) {}
  Link& link;
  bool inWorld = false;
  int session = 0;
  int userId = 0;
  std::string name;
  std::string appName, appVersion;
  float x = 0, y = 0, z = 0, yaw = 0, pitch = 0;
  int type = 0;
  // With a visibility radius: the grid square this avatar sits in and the
  // avatars it has been told of (always mutual, so each side can undo it).
  uint64_t gridSquare = 0;
  std::unordered_set<Avatar*> visible;
};

}  // namespace zeldev
