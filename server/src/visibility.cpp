// SPDX-License-Identifier: Apache-2.0
#include "visibility.hpp"

#include <algorithm>
#include <cmath>

#include "protocol.hpp"

namespace zeldev {

namespace {

// Clamped so that far-flung coordinates still give a square and its
// neighbours without overflow.
int32_t gridIndex(float v, double radius) {
  // Floor, not truncation, keeps the squares on both sides of zero apart: with a radius of 10,
  // -0.5 falls in square -1 and 0.5 in square 0. The radius must be above 0.
  return static_cast<int32_t>(std::clamp(std::floor(double(v) / radius), -1e9, 1e9));
}

// Each index is made unsigned before it is widened, or a negative gz would fill the upper half
// with ones: (1, -1) gives 0x00000001FFFFFFFF.
uint64_t gridKey(int32_t gx, int32_t gz) { return uint64_t(uint32_t(gx)) << 32 | uint32_t(gz); }

uint64_t squareOf(const Avatar& a, double radius) {
  return gridKey(gridIndex(a.x, radius), gridIndex(a.z, radius));
}

}  // namespace

// What an avatar addition and change share.
Writer avatarState(uint8_t type, const Avatar& a) {
  Writer w(type);
  w.i32(a.session).f32(a.x).f32(a.y).f32(a.z).f32(a.pitch).f32(a.yaw).i32(a.type).str(a.name);
  return w;
}

std::string avatarAddFrame(const Avatar& a) {
  return avatarState(kAvatarAdd, a).i32(a.userId).str(a.appName).str(a.appVersion).frame();
}

std::string avatarChangeFrame(const Avatar& a) { return avatarState(kAvatarChange, a).frame(); }

std::string avatarDeleteFrame(const Avatar& a) {
  return Writer(kAvatarDelete).i32(a.session).str(a.name).frame();
}

// Looks in the square stored at insertion, because the avatar's position may already have changed.
// The order within a square has no meaning, so the last entry can fill the gap.
void Visibility::gridRemove(Avatar& a) {
  auto it = grid_.find(a.gridSquare);
  if (it == grid_.end()) return;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), &a);
  if (pos != list.end()) {
    *pos = list.back();
    list.pop_back();
  }
  if (list.empty()) grid_.erase(it);
}

void Visibility::gridInsert(Avatar& a) {
  a.gridSquare = squareOf(a, radius_);
  grid_[a.gridSquare].push_back(&a);
}

// Squares are one radius wide, so the avatar's own and its eight neighbours hold everyone in
// reach. Height is ignored. With a radius of 10, an offset of 6 and 8 gives 100 <= 100 and counts
// as in range.
std::vector<Avatar*> Visibility::inRange(const Avatar& a) const {
  std::vector<Avatar*> out;
  const double r2 = radius_ * radius_;
  const int32_t gx = gridIndex(a.x, radius_), gz = gridIndex(a.z, radius_);
  for (int32_t dx = -1; dx <= 1; ++dx)
    for (int32_t dz = -1; dz <= 1; ++dz) {
      auto it = grid_.find(gridKey(gx + dx, gz + dz));
      if (it == grid_.end()) continue;
      for (Avatar* o : it->second) {
        double ex = double(o->x) - a.x, ez = double(o->z) - a.z;
        if (o != &a && ex * ex + ez * ez <= r2) out.push_back(o);
      }
    }
  return out;
}

void Visibility::entered(Avatar& a) {
  std::string me = avatarAddFrame(a);
  if (radius_ <= 0) {
    for (auto& kv : avatars_) a.link.send(avatarAddFrame(*kv.second));
    for (auto& kv : avatars_) kv.second->link.send(me);
    return;
  }
  for (Avatar* o : inRange(a)) {
    a.link.send(avatarAddFrame(*o));
    o->link.send(me);
    // Visibility is kept on both sides: if one set holds the other avatar, the reverse holds too.
    // moved() and left() rely on this.
    a.visible.insert(o);
    o->visible.insert(&a);
  }
  gridInsert(a);
}

// Those who stay in range see the move, those who come into range see the
// mover appear (and it them), those who drop out see it leave (and it them).
void Visibility::moved(Avatar& a) {
  if (radius_ <= 0) {
    std::string change = avatarChangeFrame(a);
    for (auto& kv : avatars_)
      if (kv.second != &a) kv.second->link.send(change);
    return;
  }
  // The grid must follow the move, or others would search for this avatar in its old square.
  if (squareOf(a, radius_) != a.gridSquare) {
    gridRemove(a);
    gridInsert(a);
  }
  std::vector<Avatar*> near = inRange(a);
  std::unordered_set<Avatar*> now(near.begin(), near.end());
  std::string gone = avatarDeleteFrame(a);
  for (auto it = a.visible.begin(); it != a.visible.end();) {
    Avatar* o = *it;
    if (now.count(o)) {
      ++it;
      continue;
    }
    o->link.send(gone);
    a.link.send(avatarDeleteFrame(*o));
    o->visible.erase(&a);
    it = a.visible.erase(it);
  }
  std::string change = avatarChangeFrame(a), me;
  for (Avatar* o : near) {
    // The insert tells the two cases apart: it fails for those who already saw the mover and
    // succeeds for newcomers.
    if (!a.visible.insert(o).second) {
      o->link.send(change);
      continue;
    }
    if (me.empty()) me = avatarAddFrame(a);
    o->link.send(me);
    a.link.send(avatarAddFrame(*o));
    o->visible.insert(&a);
  }
}

void Visibility::left(Avatar& a) {
  std::string gone = avatarDeleteFrame(a);
  if (radius_ <= 0) {
    for (auto& kv : avatars_)
      if (kv.second != &a) kv.second->link.send(gone);
    return;
  }
  // As the sets mirror each other, this reaches everyone who holds a pointer to the avatar, so
  // none is left behind.
  for (Avatar* o : a.visible) {
    o->link.send(gone);
    o->visible.erase(&a);
  }
  a.visible.clear();
  gridRemove(a);
}

std::unordered_set<Avatar*> Visibility::seenBy(Avatar& a) const {
  if (radius_ > 0) {
    auto near = inRange(a);
    return {near.begin(), near.end()};
  }
  std::unordered_set<Avatar*> out;
  for (auto& kv : avatars_)
    if (kv.second != &a) out.insert(kv.second);
  return out;
}

void Visibility::setRadius(double radius) {
  std::map<Avatar*, std::unordered_set<Avatar*>> before;
  // Taken under the old radius. Without one, the visible sets are not kept up, so the answer is
  // worked out from all avatars.
  for (auto& kv : avatars_)
    before[kv.second] = radius_ > 0 ? kv.second->visible : seenBy(*kv.second);
  radius_ = radius;
  grid_.clear();
  // Every avatar must be in the new grid before the next loop asks who sees whom. The radius is
  // set first because it fixes the squares.
  for (auto& kv : avatars_) {
    kv.second->visible.clear();
    if (radius > 0) gridInsert(*kv.second);
  }
  for (auto& kv : avatars_) {
    Avatar& a = *kv.second;
    auto after = seenBy(a);
    // Each avatar is sent only its own changes; the other side gets its frames in its own turn.
    for (Avatar* o : before[&a])
      if (!after.count(o)) a.link.send(avatarDeleteFrame(*o));
    for (Avatar* o : after)
      if (!before[&a].count(o)) a.link.send(avatarAddFrame(*o));
    if (radius > 0) a.visible = std::move(after);
  }
}

}  // namespace zeldev
