// SPDX-License-Identifier: Apache-2.0
// Who sees whom in one world: everyone, or those within a horizontal radius.
// It tells each avatar's link of avatars appearing, moving and leaving.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "avatar.hpp"

namespace zeldev {

class Visibility {
 public:
  // session -> avatar, the world's avatars in it.
  using Avatars = std::map<int, Avatar*>;

  explicit Visibility(const Avatars& avatars) : avatars_(avatars) {}

  double radius() const { return radius_; }
  // 0 or less: the whole world. Everyone is told of whoever appears or
  // disappears for the change.
  void setRadius(double radius);

  // Before the newcomer is in the avatars.
  void entered(Avatar& a);
  void moved(Avatar& a);
  // After the avatar left the avatars.
  void left(Avatar& a);

 private:
  std::vector<Avatar*> inRange(const Avatar& a) const;
  std::unordered_set<Avatar*> seenBy(Avatar& a) const;
  void gridInsert(Avatar& a);
  void gridRemove(Avatar& a);

  const Avatars& avatars_;
  double radius_ = 0;
  // With a radius, avatars sit in a grid of radius-sized squares so that a
  // move only looks at the nine squares around it.
  std::unordered_map<uint64_t, std::vector<Avatar*>> grid_;
};

// The frames that describe an avatar to others.
std::string avatarAddFrame(const Avatar& a);
std::string avatarChangeFrame(const Avatar& a);
std::string avatarDeleteFrame(const Avatar& a);

}  // namespace zeldev
