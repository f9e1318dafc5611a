// SPDX-License-Identifier: Apache-2.0
// What one user's heavy but allowed load costs everyone else: an honest bot
// in another world keeps its round trips short while the load runs.
#include <gtest/gtest.h>

#include <cstdio>

#include "support.hpp"

using namespace zeldev;
using namespace zeldev::test;
using Steady = std::chrono::steady_clock;

namespace {

// Generous enough for a loaded two-core machine; a game thread held for
// tens of milliseconds at a time still fails it.
constexpr double kP99Ms = 50;

Writer objectAdd(int32_t tid, double x, double z, const std::string& data) {
  Writer w(kObjectAdd);
  w.i32(tid).u8(1).f32(float(x)).f32(0).f32(float(z)).f32(0).f32(0).f32(0);
  w.str("box.rwx").str("").str("").lstr(data).f32(0).f64(x).f64(0).f64(z);
  return w;
}

int worldId(Store& store, const std::string& name) {
  for (auto& w : store.worlds())
    if (w.name == name) return w.id;
  return 0;
}

void report(const char* load, const std::vector<double>& ms, const std::string& extra) {
  std::printf("[ latency  ] %s: %zu round trips, median %.1f ms, p99 %.1f ms, max %.1f ms; %s\n",
              load, ms.size(), percentile(ms, 0.5), percentile(ms, 0.99),
              ms.empty() ? 0.0 : ms.back(), extra.c_str());
  ::testing::Test::RecordProperty("p99_ms", std::to_string(percentile(ms, 0.99)));
}

TEST(GameLatency, AnHonestBotIsServedWhileAnotherBuildsIntoALargeWorld) {
  // 60 MB of carol's objects in Open: 1,000 of 60,000 bytes, a cell each.
  auto large = [](Store& store) {
    int world = worldId(store, "Open"), carol = store.userByName("carol")->id;
    std::string data(60000, 'd');
    store.atomically([&] {
      for (int i = 0; i < 1000; ++i) {
        Object o;
        o.world = world;
        o.owner = carol;
        o.x = (i % 40) * 10 + 5;
        o.z = (i / 40) * 10 + 5;
        o.model = "stone.rwx";
        o.data = data;
        store.addObject(o);
      }
    });
  };
  DevServer server{standardSeed(), Options{}, ":memory:", large};
  auto builder = enterAs(server, "bob", "Open");
  auto honest = enterAs(server, "alice", "Secure");
  ASSERT_TRUE(builder && honest);

  RoundTrips trips(std::move(honest));
  // bob keeps up to 500 small adds in flight, spread over cells so that none
  // fills, at most 1,000 a second. The server counts frames as it reads them
  // and 2,000 in a second are a flood: with up to 500 unread or unanswered,
  // a second of its reading holds at most 1,500 of them, however it lags
  // (at 1,500 a second a slow run was dropped as a flood).
  int32_t sent = 0, answered = 0, refused = 0;
  auto start = Steady::now();
  auto add = [&] {
    if (sent - answered >= 500 || sent >= 500 + msSince(start) * 1.0) return false;
    ++sent;
    builder->world.send(objectAdd(sent, (sent % 500) * 10 + 5.0, 1005.0, std::string(16, 'b')));
    return true;
  };
  while (add()) {
  }
  for (auto until = start + std::chrono::seconds(3); Steady::now() < until;) {
    bool waiting = sent > answered;
    auto b = builder->world.expect(kResult, waiting ? 5000 : 5);
    while (add()) {
    }
    if (!b && !waiting) continue;
    ASSERT_TRUE(b) << "the builder's adds went unanswered";
    int32_t tid = 0;
    uint8_t byte = 255;
    Reader r = b->reader();
    ASSERT_TRUE(r.i32(tid) && r.u8(byte));
    ++answered;
    if (byte != ObjectResult::kOk) ++refused;
  }
  auto ms = trips.stop();
  report("500 adds in flight into a world of 60 MB", ms,
         std::to_string(answered) + " adds answered in 3 s");
  EXPECT_EQ(refused, 0);
  ASSERT_GT(ms.size(), 20u);
  EXPECT_LT(percentile(ms, 0.99), kP99Ms);
}

}  // namespace
