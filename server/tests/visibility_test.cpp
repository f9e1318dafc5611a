// SPDX-License-Identifier: Apache-2.0
// A world with a visibility radius: avatars hear of each other's arrivals,
// moves and departures only while they are near each other.
#include <gtest/gtest.h>

#include <algorithm>

#include "support.hpp"

using namespace zeldev;
using namespace zeldev::test;

namespace {

// (message type, session it is about), in arrival order.
using Events = std::vector<std::pair<uint8_t, int32_t>>;

nlohmann::json seedWithRadius() {
  auto s = standardSeed();
  s["accounts"].push_back({{"name", "dave"}, {"password", "dave-pw"}});
  s["worlds"].push_back(
      {{"name", "Field"}, {"tls", false}, {"owner", "alice"}, {"visibility", 10}});
  return s;
}

class VisibilityTest : public ::testing::Test {
 protected:
  DevServer server{seedWithRadius()};
  int marker = 0;

  std::unique_ptr<Avatar> enter(const std::string& user) {
    auto a = enterAs(server, user, "Field");
    EXPECT_TRUE(a) << user;
    return a;
  }
  static void move(Avatar& a, float x, float z) {
    a.world.send(Writer(kAvatarChange).f32(x).f32(1).f32(z).f32(0).f32(0).i32(0));
  }
  // Moves an avatar that nobody sees and waits until the server has it there.
  void place(Avatar& a, float x, float z) {
    move(a, x, z);
    settle(a, {&a});
  }
  // The server handles one connection's messages in order and queues each
  // connection's output in order, so whatever `from` caused reaches every
  // avatar before the chat line it says next (chat goes to the whole world).
  std::vector<Events> settle(Avatar& from, std::initializer_list<Avatar*> who) {
    std::string line = "marker " + std::to_string(++marker);
    from.world.send(Writer(kChat).str(line));
    std::vector<Events> out;
    for (Avatar* a : who) {
      Events seen;
      for (;;) {
        auto b = a->world.next();
        if (!b) {
          ADD_FAILURE() << "the chat line never arrived";
          break;
        }
        Reader r = b->reader();
        if (b->type == kChat) {
          std::string name, text;
          if (r.str(name) && r.str(text) && text == line) break;
          continue;
        }
        int32_t session = 0;
        if (b->type == kAvatarAdd || b->type == kAvatarChange || b->type == kAvatarDelete) {
          r.i32(session);
          seen.emplace_back(b->type, session);
        }
      }
      out.push_back(seen);
    }
    return out;
  }
  // The position an avatar message carries.
  static std::pair<float, float> where(const Body& b) {
    Reader r = b.reader();
    int32_t session = 0;
    float x = 0, y = 0, z = 0;
    EXPECT_TRUE(r.i32(session) && r.f32(x) && r.f32(y) && r.f32(z));
    return {x, z};
  }
};

TEST_F(VisibilityTest, ArrivalsAndMovesReachOnlyThoseInRange) {
  auto far = enter("alice");
  ASSERT_TRUE(far);
  place(*far, 100, 0);
  auto bob = enter("bob");  // at the entry point, the origin
  auto carol = enter("carol");
  ASSERT_TRUE(far && bob && carol);
  // Bob and carol arrived near each other and far from alice.
  auto seen = settle(*carol, {far.get(), bob.get(), carol.get()});
  EXPECT_EQ(seen[0], Events{});
  EXPECT_EQ(seen[1], (Events{{kAvatarAdd, carol->session}}));
  EXPECT_EQ(seen[2], (Events{{kAvatarAdd, bob->session}}));

  // Exactly at the radius counts as in range; so does a neighbouring grid square.
  move(*bob, 0, 10);
  seen = settle(*bob, {far.get(), bob.get(), carol.get()});
  EXPECT_EQ(seen[0], Events{});
  EXPECT_EQ(seen[1], Events{}) << "the mover is not told of its own move";
  EXPECT_EQ(seen[2], (Events{{kAvatarChange, bob->session}}));
}

TEST_F(VisibilityTest, WalkingIntoRangeAppearsAndWalkingOutLeaves) {
  auto alice = enter("alice");
  ASSERT_TRUE(alice);
  place(*alice, 100, 0);
  auto bob = enter("bob");
  ASSERT_TRUE(alice && bob);
  settle(*bob, {alice.get(), bob.get()});

  struct Step {
    const char* what;
    float x, z;
    uint8_t aliceSees;  // what alice hears of bob; bob hears the matching news of alice
    uint8_t bobSees;
  };
  const Step steps[] = {
      {"into range", 95, 3, kAvatarAdd, kAvatarAdd},
      {"within range across grid squares", 100, -3, kAvatarChange, 0},
      {"out of range", 0, 0, kAvatarDelete, kAvatarDelete},
      {"still out of range", 50, 0, 0, 0},
      {"into range from the other side", 109, -4, kAvatarAdd, kAvatarAdd},
  };
  for (const Step& s : steps) {
    move(*bob, s.x, s.z);
    auto seen = settle(*bob, {alice.get(), bob.get()});
    EXPECT_EQ(seen[0], (s.aliceSees ? Events{{s.aliceSees, bob->session}} : Events{})) << s.what;
    EXPECT_EQ(seen[1], (s.bobSees ? Events{{s.bobSees, alice->session}} : Events{})) << s.what;
  }

  // Coming into range shows where the other one is now.
  move(*bob, 0, 0);
  settle(*bob, {alice.get(), bob.get()});
  move(*bob, 97, 1);
  auto add = alice->world.expect(kAvatarAdd);
  ASSERT_TRUE(add);
  EXPECT_EQ(where(*add), std::make_pair(97.f, 1.f));
  add = bob->world.expect(kAvatarAdd);
  ASSERT_TRUE(add);
  EXPECT_EQ(where(*add), std::make_pair(100.f, 0.f));
}

TEST_F(VisibilityTest, LeavingTheWorldIsSeenOnlyInRange) {
  auto far = enter("alice");
  ASSERT_TRUE(far);
  place(*far, 100, 0);
  auto bob = enter("bob");
  auto carol = enter("carol");
  ASSERT_TRUE(far && bob && carol);
  settle(*bob, {far.get(), bob.get(), carol.get()});
  const int32_t gone = carol->session;
  carol.reset();
  auto del = bob->world.expect(kAvatarDelete);
  ASSERT_TRUE(del);
  int32_t session = 0;
  del->reader().i32(session);
  EXPECT_EQ(session, gone);
  // The departure reached bob, so any news of it for alice was queued before this.
  auto seen = settle(*bob, {far.get()});
  EXPECT_EQ(seen[0], Events{});

  // The one who left is forgotten: coming near where it stood shows nothing.
  move(*far, 1, 1);
  seen = settle(*far, {far.get(), bob.get()});
  EXPECT_EQ(seen[0], (Events{{kAvatarAdd, bob->session}}));
  EXPECT_EQ(seen[1], (Events{{kAvatarAdd, far->session}}));
}

TEST_F(VisibilityTest, ChangingTheRadiusShowsAndHidesAvatars) {
  auto owner = enter("alice");
  ASSERT_TRUE(owner);
  place(*owner, 100, 0);
  auto bob = enter("bob");
  auto carol = enter("carol");
  ASSERT_TRUE(owner && bob && carol);
  settle(*owner, {owner.get(), bob.get(), carol.get()});
  auto set = [&](const std::string& value) {
    int32_t tid = owner->world.tid++;
    owner->world.send(Writer(kWorldSetting).i32(tid).i32(0).str("visibility").str(value));
    for (;;) {
      auto b = owner->world.expect(kResult);
      if (!b) return uint8_t(255);
      Reader r = b->reader();
      int32_t id = 0;
      uint8_t byte = 255;
      if (r.i32(id) && r.u8(byte) && id == tid) return byte;
    }
  };
  for (const char* bad : {"-1", "far", "", "1e999"}) EXPECT_EQ(set(bad), 3) << bad;

  ASSERT_EQ(set("0"), 0);
  auto seen = settle(*owner, {owner.get(), bob.get(), carol.get()});
  auto sorted = [](Events e) {
    std::sort(e.begin(), e.end());
    return e;
  };
  EXPECT_EQ(sorted(seen[0]), sorted({{kAvatarAdd, bob->session}, {kAvatarAdd, carol->session}}));
  EXPECT_EQ(seen[1], (Events{{kAvatarAdd, owner->session}}));
  EXPECT_EQ(seen[2], (Events{{kAvatarAdd, owner->session}}));
  // Unlimited: a move reaches everyone.
  move(*bob, 500, 500);
  seen = settle(*bob, {owner.get(), carol.get()});
  EXPECT_EQ(seen[0], (Events{{kAvatarChange, bob->session}}));
  EXPECT_EQ(seen[1], (Events{{kAvatarChange, bob->session}}));

  ASSERT_EQ(set("20"), 0);
  seen = settle(*owner, {owner.get(), bob.get(), carol.get()});
  EXPECT_EQ(sorted(seen[0]),
            sorted({{kAvatarDelete, bob->session}, {kAvatarDelete, carol->session}}));
  EXPECT_EQ(sorted(seen[1]),
            sorted({{kAvatarDelete, owner->session}, {kAvatarDelete, carol->session}}));
  EXPECT_EQ(sorted(seen[2]),
            sorted({{kAvatarDelete, owner->session}, {kAvatarDelete, bob->session}}));
}

}  // namespace
