// SPDX-License-Identifier: Apache-2.0
// A session must never go silently dead, and what a peer did not ask for
// must never be acted on: a relay gone quiet, a record that fails its
// checks, a go-ahead or a world login answer nobody asked for, a refused
// world login, a second universe that never got the password, a server that
// accepts and drops at once, a permission list that lies about its length.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "ZEL_Net_BSD.h"
#include "ZEL_Net_Epoll.h"
#include "instance.h"
#include "pump.h"
#include "scripted_peer.h"
#include "zel.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using zeltest::BodyBuilder;
using zeltest::PeerOptions;
using zeltest::pumpFor;
using zeltest::pumpUntil;
using zeltest::ScriptedPeer;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes loginAnswer(uint8_t status) {
  BodyBuilder b(ZEL_MSG_LOGIN);
  b.u8(status).i32(3);
  if (status == 0) b.str("Avatar");
  return b;
}

Bytes enterReply(uint16_t port) {
  BodyBuilder b(ZEL_MSG_ENTER);
  b.u8(0);
  for (int i = 0; i < 32; ++i) b.u8(0x5A);
  b.u8(127).u8(0).u8(0).u8(1).u16(port).str("").u8(0).i32(9);
  return b;
}

bool isLogin(const Bytes& body) { return !body.empty() && body[0] == ZEL_MSG_LOGIN; }

// What the handlers saw, per test.
struct Seen {
  std::vector<int> universeLosses;
  std::vector<int> worldLosses;
  std::vector<int> enters;
  std::vector<zel_reconnect_report> reports;
  std::vector<std::string> details;
  int permissions = 0;
};
Seen seen;

void record(zel_instance h) {
  seen = Seen{};
  zel_event_set(h, ZEL_EVENT_UNIVERSE_DISCONNECT, [](zel_instance i, zel_event_t) {
    seen.universeLosses.push_back(zel_int(i, ZEL_DISCONNECT_ERROR_CODE));
  });
  zel_event_set(h, ZEL_EVENT_WORLD_DISCONNECT, [](zel_instance i, zel_event_t) {
    seen.worldLosses.push_back(zel_int(i, ZEL_DISCONNECT_ERROR_CODE));
  });
  zel_event_set(h, ZEL_EVENT_WORLD_PERMISSION,
                [](zel_instance, zel_event_t) { seen.permissions++; });
}

void recordReconnection(zel_instance h, int attempts, int firstMs = 1, int longestMs = 2) {
  ASSERT_EQ(zel_reconnect_set(h, firstMs, longestMs, attempts,
                              [](zel_instance, const zel_reconnect_report* r) {
                                seen.reports.push_back(*r);
                                seen.details.push_back(r->detail != nullptr ? r->detail : "");
                              }),
            ZEL_RC_SUCCESS);
}

int countReports(int what) {
  int n = 0;
  for (const zel_reconnect_report& r : seen.reports) n += r.what == what;
  return n;
}

// Time for the instance and for either back end's timers, moved by the test.
std::atomic<std::time_t> fakeNow{1000000};
std::time_t fakeTimeOf(void*) { return fakeNow.load(); }

// An instance on the select back end, or on an epoll table of its own.
class Bot {
 public:
  explicit Bot(bool epoll, bool fakeTime = false) {
    if (epoll) {
      zel_net_epoll_init(&table_);
      h = zel_create(&table_);
    } else {
      h = zel_create(nullptr);
    }
    if (!fakeTime) return;
    davize::ZELInstance_* self = davize::ZELInstance_::from(h);
    self->clock = davize::Clock{fakeTimeOf, nullptr};
    if (epoll) {
      davize::EpollLoop::fromConfig(&table_)->clock = self->clock;
    } else {
      static_cast<davize::SelectWaiter*>(self->netConfig().context)->clock = self->clock;
    }
  }
  ~Bot() {
    zel_destroy(h);
    if (table_.context != nullptr) zel_net_epoll_destroy(&table_);
  }
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;

  // Connected to peer and logged in, by the blocking calls.
  void login(ScriptedPeer& peer, const char* password = "secret") {
    ASSERT_EQ(zel_connect_universe(h, "localhost", peer.port()), ZEL_RC_SUCCESS);
    peer.replyTo(ZEL_MSG_LOGIN, loginAnswer(0));
    ASSERT_EQ(zel_login(h, "user", password, "Avatar"), ZEL_RC_SUCCESS);
  }

  zel_instance h = nullptr;

 private:
  zel_net_config table_{};
};

const char* backEndName(const testing::TestParamInfo<bool>& info) {
  return info.param ? "Epoll" : "Select";
}

class OnBackEnd : public testing::TestWithParam<bool> {};

}  // namespace

// A relay that stops passing bytes but keeps TCP open: the server's
// keep-alives stop coming. Keep-alives keep a quiet connection, three
// periods of silence lose it, with a time-out and words, through the
// reconnection policy when it is on.
TEST_P(OnBackEnd, SilentConnectionIsLostAfterThreeKeepAlivePeriods) {
  ScriptedPeer peer(PeerOptions::universe());
  fakeNow = 1000000;
  Bot bot(GetParam(), true);
  record(bot.h);
  // A day's delay: the loss is seen before any attempt replaces the connection.
  recordReconnection(bot.h, 1, 86400000, 86400000);
  bot.login(peer);
  const Bytes keepAlive = BodyBuilder(ZEL_MSG_HEARTBEAT).i32(0);

  // 150 s with a keep-alive from the server every 30 s: nothing is lost.
  for (int second = 10; second <= 150; second += 10) {
    fakeNow += 10;
    if (second % 30 == 0) {
      ASSERT_TRUE(peer.send(keepAlive));
    }
    pumpFor(bot.h, 60ms);
  }
  ASSERT_TRUE(seen.universeLosses.empty()) << "lost at " << seen.universeLosses.size();

  // Then silence: lost after 90 s of it, not before.
  const std::time_t lastReceipt = fakeNow.load();
  while (seen.universeLosses.empty() && fakeNow - lastReceipt < 200) {
    fakeNow += 5;
    pumpFor(bot.h, 40ms);
  }
  ASSERT_EQ(seen.universeLosses, std::vector<int>({ZEL_RC_TIMEOUT}));
  EXPECT_GE(fakeNow - lastReceipt, 90);
  EXPECT_LE(fakeNow - lastReceipt, 100);
  EXPECT_THAT(zel_error_detail(bot.h),
              HasSubstr("nothing received from the universe server localhost for 9"));
  EXPECT_EQ(zel_world_list(bot.h, 0), ZEL_RC_NOT_IN_UNIVERSE);
  ASSERT_FALSE(seen.reports.empty());
  EXPECT_EQ(seen.reports[0].what, ZEL_RECONNECT_WAITING);
  EXPECT_EQ(seen.reports[0].cause, ZEL_RC_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, OnBackEnd, testing::Values(false, true), backEndName);

// A record that fails its checks (a flipped bit, a forged alert): nothing
// behind it can be trusted. The session ends as one loss that names TLS's
// reason, and later requests are refused instead of going nowhere.
TEST(SessionIntegrity, RecordThatFailsItsChecksEndsTheSession) {
  struct Case {
    const char* name;
    Bytes record;
  } cases[] = {
      {"a forged alert", {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}},
      {"application data that fails authentication",
       {0x17, 0x03, 0x03, 0x00, 0x28, 0,    0,    0,    0,    0,    0,    0,    1,
        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd,
        0xee, 0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
        0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(PeerOptions::universe());
    Bot bot(false);
    record(bot.h);
    int lists = 0;
    zel_user_data_set(bot.h, &lists);
    zel_event_set(bot.h, ZEL_EVENT_WORLD_LIST,
                  [](zel_instance i, zel_event_t) { ++*static_cast<int*>(zel_user_data(i)); });
    bot.login(peer);
    const Bytes entry = BodyBuilder(ZEL_MSG_WORLD_LIST).u8(1).str("World").i32(1);
    ASSERT_TRUE(peer.send(entry));
    ASSERT_TRUE(pumpUntil(bot.h, [&] { return lists == 1; }));
    ASSERT_TRUE(peer.sendUnprotected(c.record));
    peer.send(entry);
    EXPECT_TRUE(pumpUntil(bot.h, [] { return !seen.universeLosses.empty(); }));
    pumpFor(bot.h, 300ms);
    EXPECT_EQ(seen.universeLosses, std::vector<int>({ZEL_RC_TLS_ERROR}));
    EXPECT_THAT(zel_error_detail(bot.h), HasSubstr("TLS read from the universe server"));
    EXPECT_EQ(lists, 1) << "nothing after the bad record is delivered";
    EXPECT_EQ(zel_world_list(bot.h, 0), ZEL_RC_NOT_IN_UNIVERSE);
    EXPECT_TRUE(peer.waitDisconnected(2s));
  }
}

namespace {

// Logged in to a TLS universe and entered into a plain world.
class InPlainWorld : public testing::Test {
 protected:
  void SetUp() override {
    record(bot.h);
    zel_callback_set(bot.h, ZEL_CALLBACK_ENTER,
                     [](zel_instance, int rc, int) { seen.enters.push_back(rc); });
    bot.login(universe);
    universe.replyTo(ZEL_MSG_ENTER, enterReply(world.port()));
    ASSERT_EQ(zel_enter(bot.h, "Plain"), ZEL_RC_SUCCESS);
    ASSERT_TRUE(pumpUntil(bot.h, [&] { return world.waitConnected(0ms); }));
    ASSERT_TRUE(pumpUntil(bot.h, [&] { return (login = world.nextBody(0ms)).has_value(); }));
    ASSERT_TRUE(isLogin(*login));
  }
  // Bodies the world received within a short while.
  std::vector<Bytes> worldHears() {
    std::vector<Bytes> bodies;
    pumpFor(bot.h, 200ms);
    while (auto body = world.nextBody(50ms)) bodies.push_back(*body);
    return bodies;
  }

  ScriptedPeer universe{PeerOptions::universe()};
  ScriptedPeer world{PeerOptions::plain()};
  Bot bot{false};
  std::optional<Bytes> login;
};

}  // namespace

// Plain worlds are unauthenticated: a go-ahead long after the enter, or
// world login answers by the thousand, come from whoever is on the path.
// They are ignored and the session goes on.
TEST_F(InPlainWorld, UnaskedGoAheadAndRepeatedLoginAnswersAreIgnored) {
  ASSERT_TRUE(world.send(BodyBuilder(ZEL_MSG_LOGIN).u8(0)));
  ASSERT_TRUE(pumpUntil(bot.h, [] { return seen.enters.size() == 1; }));
  EXPECT_EQ(seen.enters[0], ZEL_RC_SUCCESS);

  ASSERT_TRUE(world.send(BodyBuilder(ZEL_MSG_START_TLS).u8(0)));
  for (int i = 0; i < 1000; ++i) world.send(BodyBuilder(ZEL_MSG_LOGIN).u8(i % 2 == 0 ? 0 : 30));
  pumpFor(bot.h, 300ms);
  ASSERT_EQ(zel_say(bot.h, "still here"), ZEL_RC_SUCCESS);
  const std::vector<Bytes> heard = worldHears();
  EXPECT_EQ(seen.enters, std::vector<int>({ZEL_RC_SUCCESS}));
  EXPECT_TRUE(seen.worldLosses.empty());
  ASSERT_EQ(heard.size(), 1u) << "no TLS hello, only the chat";
  EXPECT_EQ(heard[0][0], ZEL_MSG_CHAT);
}

// A refused world login leaves the bot outside: the connection is released
// and nothing more is sent to that world.
TEST_F(InPlainWorld, RefusedWorldLoginReleasesTheWorld) {
  ASSERT_TRUE(world.send(BodyBuilder(ZEL_MSG_LOGIN).u8(30)));
  ASSERT_TRUE(pumpUntil(bot.h, [] { return !seen.enters.empty(); }));
  EXPECT_EQ(seen.enters, std::vector<int>({ZEL_RC_WORLD_LOGIN_REFUSED}));
  EXPECT_EQ(zel_say(bot.h, "anyone?"), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_state_change(bot.h), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_query_cell(bot.h, 0, 0), ZEL_RC_NOT_IN_WORLD);
  EXPECT_TRUE(worldHears().empty());
  EXPECT_TRUE(world.waitDisconnected(2s));
}

// The count of a permission list is the sender's word: 255 announced in a
// frame that holds two entries raise two events.
TEST_F(InPlainWorld, PermissionListRaisesOnlyTheEntriesItHolds) {
  ASSERT_TRUE(world.send(BodyBuilder(ZEL_MSG_LOGIN).u8(0)));
  ASSERT_TRUE(pumpUntil(bot.h, [] { return seen.enters.size() == 1; }));
  struct Case {
    const char* name;
    Bytes body;
    int events;
  } cases[] = {
      {"255 announced, 2 held",
       BodyBuilder(ZEL_MSG_WORLD_PERMISSION_LIST).i32(0).u8(255).i32(1).str("a").i32(2).str("b"),
       2},
      {"255 announced, none held", BodyBuilder(ZEL_MSG_WORLD_PERMISSION_LIST).i32(0).u8(255), 0},
      {"the last entry cut in its name",
       BodyBuilder(ZEL_MSG_WORLD_PERMISSION_LIST).i32(0).u8(2).i32(1).str("a").i32(2).u8(5).u8('x'),
       1},
      {"as announced",
       BodyBuilder(ZEL_MSG_WORLD_PERMISSION_LIST).i32(0).u8(2).i32(1).str("a").i32(2).str("b"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.permissions = 0;
    ASSERT_TRUE(world.send(c.body));
    ASSERT_TRUE(world.send(BodyBuilder(ZEL_MSG_HEARTBEAT).i32(0)));
    pumpFor(bot.h, 150ms);
    EXPECT_EQ(seen.permissions, c.events);
  }
  EXPECT_EQ(zel_int(bot.h, ZEL_PERMISSION_ID), 2);
  EXPECT_STREQ(zel_string(bot.h, ZEL_PERMISSION_NAME), "b");
}

// Logged in to universe A with the policy on, the application connects to
// universe B and enters a world there without logging in. When that world
// drops, the policy has no login of B's to repeat: A's password stays
// with A.
TEST(SessionIntegrity, KeptLoginNeverGoesToAnotherUniverse) {
  ScriptedPeer a(PeerOptions::universe());
  ScriptedPeer b(PeerOptions::universe());
  ScriptedPeer world(PeerOptions::plain());
  Bot bot(false);
  record(bot.h);
  recordReconnection(bot.h, 3);
  bot.login(a, "password-of-A");

  ASSERT_EQ(zel_connect_universe(bot.h, "localhost", b.port()), ZEL_RC_SUCCESS);
  b.replyTo(ZEL_MSG_ENTER, enterReply(world.port()));
  world.replyTo(ZEL_MSG_LOGIN, BodyBuilder(ZEL_MSG_LOGIN).u8(0));
  ASSERT_EQ(zel_enter(bot.h, "Elsewhere"), ZEL_RC_SUCCESS);
  world.closeConnection();
  ASSERT_TRUE(pumpUntil(
      bot.h, [] { return countReports(ZEL_RECONNECT_GAVE_UP) > 0; }, 8s));
  EXPECT_THAT(seen.details.back(), HasSubstr("no login to repeat"));
  while (auto body = b.nextBody(100ms)) {
    EXPECT_FALSE(isLogin(*body)) << "universe B was sent a login: " << zeltest::hex(*body);
  }
}

// A server that accepts, lets the bot log in and drops it at once: every
// quick loss after a restoration is one more failed attempt, so the
// policy gives up after its limit instead of logging in forever.
TEST(SessionIntegrity, FlappingServerMeetsTheAttemptLimit) {
  ScriptedPeer peer(PeerOptions::universe());
  Bot bot(false);
  record(bot.h);
  constexpr int kAttempts = 3;
  recordReconnection(bot.h, kAttempts);
  bot.login(peer);
  std::atomic<int> logins{0};
  peer.setResponder([&](const Bytes& body) -> std::vector<Bytes> {
    if (!isLogin(body)) return {};
    ++logins;
    peer.send(loginAnswer(0));
    peer.closeConnection();
    return {};
  });
  peer.closeConnection();
  ASSERT_TRUE(pumpUntil(
      bot.h, [] { return countReports(ZEL_RECONNECT_GAVE_UP) > 0; }, 20s))
      << logins.load() << " logins, " << seen.reports.size() << " reports";
  pumpFor(bot.h, 500ms);
  EXPECT_EQ(logins.load(), kAttempts);
  EXPECT_EQ(countReports(ZEL_RECONNECT_GAVE_UP), 1);
  EXPECT_THAT(seen.details.back(), HasSubstr("after it was restored"));
  // Each attempt waited longer than the one before could have: the backoff
  // went on instead of starting over.
  int previousCeiling = 0;
  for (const zel_reconnect_report& r : seen.reports) {
    if (r.what != ZEL_RECONNECT_WAITING) continue;
    EXPECT_GT(r.attempt, previousCeiling) << "attempt numbers go on rising";
    previousCeiling = r.attempt;
  }
}
