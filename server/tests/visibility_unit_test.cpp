// SPDX-License-Identifier: Apache-2.0
// Who sees whom, without sockets: links that record what they are sent.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "protocol.hpp"
#include "visibility.hpp"

using namespace zeldev;

namespace {

// Runs Visibility on its own, with avatars whose links only note the type and session of each
// message. The fixture's enter(), move() and leave() update an avatar and the shared `avatars` map
// and tell `vis`, which sends news through the links. take() returns what one avatar heard and
// clears it, so each expectation covers only the steps since that avatar's previous take().
class RecordingLink final : public Link {
 public:
  void send(const std::string& frames) override {
    for (size_t pos = 0; pos + 2 <= frames.size();) {
      // One call may carry several frames, each led by a two-byte length, high byte first, that
      // does not count itself: bytes 01 02 mean 258, and pos moves on by 260.
      size_t len = size_t(uint8_t(frames[pos])) << 8 | uint8_t(frames[pos + 1]);
      Reader r(frames.data() + pos + 2, len);
      uint8_t type = 0;
      int32_t session = 0;
      r.u8(type);
      r.i32(session);
      heard.emplace_back(type, session);
      pos += 2 + len;
    }
  }
  void sendStream(std::function<bool(std::string&)> more) override {
    std::string frames;
    while (more(frames)) {
    }
    send(frames);
  }
  void hold(bool) override {}
  void upgrade(const std::string&) override {}
  void close(const char*) override {}
  bool closed() const override { return false; }
  Tls tls() const override { return Tls::Plain; }
  const std::string& peer() const override { return name; }

  std::string name = "test";
  std::vector<std::pair<uint8_t, int32_t>> heard;  // (type, session it is about)
};

struct Member {
  RecordingLink link;
  Avatar avatar{link};
};

class VisibilityUnit : public ::testing::Test {
 protected:
  Visibility::Avatars avatars;
  Visibility vis{avatars};
  // Held by pointer so that an Avatar and the link it refers to keep their addresses when the
  // vector grows.
  std::vector<std::unique_ptr<Member>> members;

  Avatar& enter(float x, float z) {
    members.push_back(std::make_unique<Member>());
    Avatar& a = members.back()->avatar;
    a.session = int(members.size());
    a.x = x;
    a.z = z;
    vis.entered(a);
    // Added after entered(), just as leave() erases before left(), so in both calls the map holds
    // only the other avatars.
    avatars[a.session] = &a;
    return a;
  }
  void move(Avatar& a, float x, float z) {
    a.x = x;
    a.z = z;
    vis.moved(a);
  }
  void leave(Avatar& a) {
    avatars.erase(a.session);
    vis.left(a);
  }
  static std::vector<std::pair<uint8_t, int32_t>> take(Avatar& a) {
    auto& link = static_cast<RecordingLink&>(a.link);
    auto out = std::move(link.heard);
    link.heard.clear();
    return out;
  }
  using Heard = std::vector<std::pair<uint8_t, int32_t>>;
};

TEST_F(VisibilityUnit, WithoutARadiusEveryoneSeesEveryone) {
  Avatar& a = enter(0, 0);
  Avatar& b = enter(1e6f, -1e6f);
  EXPECT_EQ(take(a), (Heard{{kAvatarAdd, b.session}}));
  EXPECT_EQ(take(b), (Heard{{kAvatarAdd, a.session}}));
  move(b, 5, 5);
  EXPECT_EQ(take(a), (Heard{{kAvatarChange, b.session}}));
  EXPECT_TRUE(take(b).empty()) << "a mover is not told of its own move";
  leave(b);
  EXPECT_EQ(take(a), (Heard{{kAvatarDelete, b.session}}));
}

TEST_F(VisibilityUnit, WithARadiusOnlyThoseNearAreToldBothWays) {
  vis.setRadius(10);
  Avatar& a = enter(0, 0);
  Avatar& far = enter(25, 0);
  EXPECT_TRUE(take(a).empty());
  EXPECT_TRUE(take(far).empty());

  // Into range across a grid square, then a move within range, then out.
  move(far, 9, 0);
  EXPECT_EQ(take(a), (Heard{{kAvatarAdd, far.session}}));
  EXPECT_EQ(take(far), (Heard{{kAvatarAdd, a.session}}));
  // (7, 7) is about 9.9 from the origin, just inside 10. What `far` heard is not taken here, so
  // the next take(far) would also reveal an echo of its own move.
  move(far, 7, 7);
  EXPECT_EQ(take(a), (Heard{{kAvatarChange, far.session}}));
  move(far, 10.5f, 0);
  EXPECT_EQ(take(a), (Heard{{kAvatarDelete, far.session}}));
  EXPECT_EQ(take(far), (Heard{{kAvatarDelete, a.session}}));

  // Leaving tells only those who saw it.
  Avatar& near = enter(-3, 3);
  take(a);
  take(near);
  leave(near);
  EXPECT_EQ(take(a), (Heard{{kAvatarDelete, near.session}}));
  // `far` stood at (10.5, 0), about 13.8 from (-3, 3), so it never saw this avatar.
  EXPECT_TRUE(take(far).empty());
}

TEST_F(VisibilityUnit, ChangingTheRadiusTellsOnlyTheDifference) {
  Avatar& a = enter(0, 0);
  Avatar& b = enter(5, 0);
  Avatar& c = enter(50, 0);
  for (auto* m : {&a, &b, &c}) take(*m);
  vis.setRadius(10);
  EXPECT_EQ(take(a), (Heard{{kAvatarDelete, c.session}}));
  EXPECT_EQ(take(b), (Heard{{kAvatarDelete, c.session}}));
  // One departure for a and one for b. Those two are 5 apart and hear nothing of each other.
  EXPECT_EQ(take(c).size(), 2u);
  vis.setRadius(0);
  EXPECT_EQ(take(a), (Heard{{kAvatarAdd, c.session}}));
  EXPECT_EQ(take(b), (Heard{{kAvatarAdd, c.session}}));
  EXPECT_TRUE(b.visible.empty()) << "without a radius nothing is tracked";
}

}  // namespace
