// SPDX-License-Identifier: Apache-2.0
// The reconnection policy's state machine on the fake back end and clock:
// the delay of each attempt within its documented bounds, the loss of each
// stage reported and retried, the policy turned off while an attempt waits,
// the credentials forgotten, and zel_disconnect_universe in the middle of a
// restoration.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "fake_net.h"
#include "fake_session.h"
#include "handlers.h"
#include "instance.h"
#include "zel.h"

namespace {

using zeltest::Body;
using zeltest::FakeSocket;

struct Report {
  int what, connection, attempt, delayMs, cause;
  std::string detail;
};
std::vector<Report> reports;

void recordReport(zel_instance, const zel_reconnect_report* r) {
  reports.push_back({r->what, r->connection, r->attempt, r->delay_ms, r->cause, r->detail});
}

void ignoreOutcome(zel_instance, int, int) {}

class Reconnection : public zeltest::FakeInstanceTest {
 protected:
  void SetUp() override {
    FakeInstanceTest::SetUp();
    reports.clear();
    for (zel_callback_t c : {ZEL_CALLBACK_CONNECT_UNIVERSE, ZEL_CALLBACK_LOGIN, ZEL_CALLBACK_ENTER})
      zel_callback_set(inst, c, ignoreOutcome);
  }

  // Policy on, then connected and logged in (the handshake's end simulated).
  FakeSocket& loggedIn(int firstMs = 1000, int longestMs = 5000, int attempts = 0) {
    EXPECT_EQ(zel_reconnect_set(inst, firstMs, longestMs, attempts, recordReport), ZEL_RC_SUCCESS);
    FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
    EXPECT_EQ(zel_login(inst, "user", "secret", "Avatar"), ZEL_RC_SUCCESS);
    net.deliverFrame(universe, loginAnswer(0));
    return universe;
  }
  static Body loginAnswer(unsigned status) {
    Body b(ZEL_MSG_LOGIN);
    b.u8(status).i32(7);
    if (status == 0) b.str("Avatar");
    return b;
  }
  // Enters a plain world through universe and completes its login.
  FakeSocket& inWorld(FakeSocket& universe) {
    EXPECT_EQ(zel_enter(inst, "Harbour"), ZEL_RC_SUCCESS);
    FakeSocket& world = zeltest::enterPlainWorld(net, universe);
    net.deliverFrame(world, Body(ZEL_MSG_LOGIN).u8(0));
    return world;
  }

  // The policy's timer: the newest live socket that was never connected.
  FakeSocket* timer() {
    for (auto it = net.sockets.rbegin(); it != net.sockets.rend(); ++it) {
      if (!(*it)->destroyed && (*it)->host.empty() && (*it)->timer >= 0) return it->get();
    }
    return nullptr;
  }
  void fireTimer() {
    FakeSocket* t = timer();
    ASSERT_NE(t, nullptr) << "no timer is armed";
    net.notify(*t, ZEL_NET_NOTIFY_TIMEOUT);
  }
  // The universe connection an attempt opened, once its handshake ended.
  FakeSocket& attemptConnected() {
    FakeSocket& universe = net.last();
    EXPECT_EQ(universe.host, "universe.test");
    net.notify(universe, ZEL_NET_NOTIFY_CONNECT, 0);
    davize::universeHandshakeFinished(self()->universe(), self(), 0);
    return universe;
  }
  int connectsTo(const char* host) const {
    int n = 0;
    for (const auto& s : net.sockets) n += s->host == host;
    return n;
  }
};

// The n-th delay lies between 0 and first * 2^(n-1), capped at the longest,
// in whole seconds (rounded to the nearest).
TEST_F(Reconnection, EachAttemptsDelayStaysWithinItsDocumentedBounds) {
  const struct {
    int attempt;
    int ceilingMs;
  } attempts[] = {{1, 1000}, {2, 2000}, {3, 4000}, {4, 8000}, {5, 10000}, {6, 10000}};
  loggedIn(1000, 10000);
  net.notify(*net.sockets.front(), ZEL_NET_NOTIFY_DISCONNECT);
  for (const auto& a : attempts) {
    SCOPED_TRACE("attempt " + std::to_string(a.attempt));
    ASSERT_EQ(reports.size(), static_cast<size_t>(a.attempt));
    const Report& r = reports.back();
    EXPECT_EQ(r.what, ZEL_RECONNECT_WAITING);
    EXPECT_EQ(r.attempt, a.attempt);
    EXPECT_GE(r.delayMs, 0);
    EXPECT_LE(r.delayMs, (a.ceilingMs + 500) / 1000 * 1000);
    EXPECT_EQ(r.delayMs % 1000, 0);
    ASSERT_NE(timer(), nullptr);
    EXPECT_EQ(timer()->timer * 1000, r.delayMs) << "the timer waits the reported delay";
    fireTimer();
    // The attempt's connect is refused: the next attempt is announced.
    net.notify(net.last(), ZEL_NET_NOTIFY_CONNECT, -1);
  }
}

// Over many draws the delays use their whole range, not just one end.
TEST_F(Reconnection, DelaysAreSpreadOverTheirRange) {
  loggedIn(8000, 8000);
  net.notify(*net.sockets.front(), ZEL_NET_NOTIFY_DISCONNECT);
  int lowest = 1 << 30, highest = -1;
  for (int i = 0; i < 60; ++i) {
    ASSERT_FALSE(reports.empty());
    lowest = std::min(lowest, reports.back().delayMs);
    highest = std::max(highest, reports.back().delayMs);
    fireTimer();
    net.notify(net.last(), ZEL_NET_NOTIFY_CONNECT, -1);
  }
  EXPECT_LE(lowest, 3000);
  EXPECT_GE(highest, 5000);
  EXPECT_LE(highest, 8000);
}

// Each stage of an attempt that fails is reported on its connection with
// its cause, and followed by another attempt.
enum class Stage { Connect, ConnectTimeLimit, LoginLost, LoginRefusedForNow, WorldConnect };
struct StageCase {
  const char* name;
  Stage stage;
  int connection;
  int cause;
};
void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class ReconnectionStage : public Reconnection, public ::testing::WithParamInterface<StageCase> {};

TEST_P(ReconnectionStage, FailureIsReportedOnItsConnectionAndRetried) {
  const StageCase& c = GetParam();
  FakeSocket& universe = loggedIn();
  FakeSocket& world = inWorld(universe);
  net.notify(universe, ZEL_NET_NOTIFY_DISCONNECT);
  net.notify(world, ZEL_NET_NOTIFY_DISCONNECT);
  ASSERT_EQ(reports.size(), 1u);
  fireTimer();
  switch (c.stage) {
    case Stage::Connect: net.notify(net.last(), ZEL_NET_NOTIFY_CONNECT, -1); break;
    case Stage::ConnectTimeLimit: fireTimer(); break;
    case Stage::LoginLost: {
      FakeSocket& again = attemptConnected();
      net.notify(again, ZEL_NET_NOTIFY_DISCONNECT);
      break;
    }
    case Stage::LoginRefusedForNow: {
      FakeSocket& again = attemptConnected();
      net.deliverFrame(again, loginAnswer(9));  // a status with no lasting meaning
      break;
    }
    case Stage::WorldConnect: {
      FakeSocket& again = attemptConnected();
      net.deliverFrame(again, loginAnswer(0));
      net.deliverFrame(again, zeltest::plainEnterReply());
      net.notify(net.last(), ZEL_NET_NOTIFY_CONNECT, -1);
      break;
    }
  }
  ASSERT_EQ(reports.size(), 2u);
  const Report& r = reports.back();
  EXPECT_EQ(r.what, ZEL_RECONNECT_WAITING);
  EXPECT_EQ(r.connection, c.connection);
  EXPECT_EQ(r.cause, c.cause);
  EXPECT_EQ(r.attempt, 2);
  EXPECT_FALSE(r.detail.empty());
  EXPECT_NE(timer(), nullptr) << "the next attempt is scheduled";
}

const StageCase kStages[] = {
    {"ConnectRefused", Stage::Connect, ZEL_RECONNECT_UNIVERSE, ZEL_RC_CONNECTION_ERROR},
    {"ConnectPastItsTimeLimit", Stage::ConnectTimeLimit, ZEL_RECONNECT_UNIVERSE, ZEL_RC_TIMEOUT},
    {"UniverseLostDuringTheLogin", Stage::LoginLost, ZEL_RECONNECT_UNIVERSE,
     ZEL_RC_CONNECTION_ERROR},
    {"LoginRefusedForNow", Stage::LoginRefusedForNow, ZEL_RECONNECT_UNIVERSE, ZEL_RC_FAILED},
    {"WorldConnectRefused", Stage::WorldConnect, ZEL_RECONNECT_WORLD, ZEL_RC_CONNECTION_ERROR},
};
INSTANTIATE_TEST_SUITE_P(Stages, ReconnectionStage, ::testing::ValuesIn(kStages),
                         [](const ::testing::TestParamInfo<StageCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(Reconnection, ARestorationCompletesWithTheWorldAndReportsRestored) {
  FakeSocket& universe = loggedIn();
  inWorld(universe);
  net.notify(universe, ZEL_NET_NOTIFY_DISCONNECT);
  net.notify(*net.sockets.at(1), ZEL_NET_NOTIFY_DISCONNECT);
  fireTimer();
  FakeSocket& again = attemptConnected();
  const std::vector<zeltest::Bytes> sent = net.takeFrames(again);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()[0], static_cast<char>(ZEL_MSG_LOGIN)) << "the login is repeated";
  net.deliverFrame(again, loginAnswer(0));
  net.deliverFrame(again, zeltest::plainEnterReply());
  FakeSocket& world = net.last();
  net.notify(world, ZEL_NET_NOTIFY_CONNECT, 0);
  net.deliverFrame(world, Body(ZEL_MSG_LOGIN).u8(0));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports.back().what, ZEL_RECONNECT_RESTORED);
  EXPECT_EQ(reports.back().connection, ZEL_RECONNECT_WORLD);
  EXPECT_EQ(reports.back().attempt, 1);
  EXPECT_EQ(timer(), nullptr);
}

// Turned off while an attempt waits: the wait ends, nothing is attempted
// or reported any more.
TEST_F(Reconnection, TurnedOffWhileAnAttemptWaitsNothingFollows) {
  FakeSocket& universe = loggedIn();
  net.notify(universe, ZEL_NET_NOTIFY_DISCONNECT);
  ASSERT_EQ(reports.size(), 1u);
  FakeSocket* waiting = timer();
  ASSERT_NE(waiting, nullptr);
  const int universesBefore = connectsTo("universe.test");
  EXPECT_EQ(zel_reconnect_off(inst), ZEL_RC_SUCCESS);
  EXPECT_TRUE(waiting->destroyed);
  EXPECT_EQ(timer(), nullptr);
  net.now += 3600;
  zel_wait(inst, 0);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(connectsTo("universe.test"), universesBefore);
}

// While the policy is on, an attempt repeats the login it kept; turned off,
// it forgets it: turned on again over a session whose password it cannot
// know, a loss finds no login to repeat.
TEST_F(Reconnection, CredentialsAreRepeatedWhileOnAndForgottenWhenTurnedOff) {
  FakeSocket& universe = loggedIn();
  net.notify(universe, ZEL_NET_NOTIFY_DISCONNECT);
  fireTimer();
  FakeSocket& again = attemptConnected();
  const std::vector<zeltest::Bytes> sent = net.takeFrames(again);
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back().find("secret"), std::string::npos) << "the kept password is sent";
  net.deliverFrame(again, loginAnswer(0));
  ASSERT_EQ(reports.back().what, ZEL_RECONNECT_RESTORED);

  EXPECT_EQ(zel_reconnect_off(inst), ZEL_RC_SUCCESS);
  EXPECT_EQ(zel_reconnect_set(inst, 1000, 1000, 0, recordReport), ZEL_RC_SUCCESS);
  reports.clear();
  net.notify(again, ZEL_NET_NOTIFY_DISCONNECT);
  ASSERT_EQ(reports.size(), 1u);
  fireTimer();
  FakeSocket& third = attemptConnected();
  for (const zeltest::Bytes& frame : net.takeFrames(third))
    EXPECT_EQ(frame.find("secret"), std::string::npos) << "a forgotten password is sent";
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports.back().what, ZEL_RECONNECT_GAVE_UP);
  EXPECT_NE(reports.back().detail.find("no login to repeat"), std::string::npos)
      << reports.back().detail;
}

// zel_disconnect_universe in the middle of a restoration that needs the
// universe for the world: the failed step is reported from the timer, inside
// the next wait, never inside the application's own call.
TEST_F(Reconnection, DisconnectingTheUniverseDuringAnAttemptReportsFromTheTimer) {
  FakeSocket& universe = loggedIn();
  inWorld(universe);
  net.notify(*net.sockets.at(1), ZEL_NET_NOTIFY_DISCONNECT);  // the world
  net.notify(universe, ZEL_NET_NOTIFY_DISCONNECT);
  fireTimer();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(net.last().host, "universe.test") << "the attempt is connecting";
  EXPECT_EQ(zel_disconnect_universe(inst), ZEL_RC_SUCCESS);
  EXPECT_EQ(reports.size(), 1u) << "no handler inside zel_disconnect_universe";
  fireTimer();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports.back().what, ZEL_RECONNECT_WAITING);
  EXPECT_EQ(reports.back().cause, ZEL_RC_NOT_IN_UNIVERSE);
}

// A back end that cannot make the policy's timer throws inside
// zel_disconnect_universe: the exception stops at the C boundary.
bool failCreate = false;
zel_net_config realTable;
void* throwingCreate(void* connection, void* context) {
  if (failCreate) throw std::bad_alloc();
  return realTable.create(connection, context);
}

TEST(ReconnectionGuard, DisconnectUniverseStopsAnExceptionAtTheBoundary) {
  zeltest::FakeNet net;
  realTable = net.table();
  zel_net_config table = realTable;
  table.create = throwingCreate;
  zel_instance inst = zel_create(&table);
  davize::ZELInstance_::from(inst)->clock =
      davize::Clock{[](void* n) { return static_cast<zeltest::FakeNet*>(n)->now; }, &net};
  for (zel_callback_t c : {ZEL_CALLBACK_CONNECT_UNIVERSE, ZEL_CALLBACK_LOGIN, ZEL_CALLBACK_ENTER})
    zel_callback_set(inst, c, ignoreOutcome);
  reports.clear();
  ASSERT_EQ(zel_reconnect_set(inst, 1000, 1000, 0, recordReport), ZEL_RC_SUCCESS);
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  ASSERT_EQ(zel_login(inst, "user", "secret", "Avatar"), ZEL_RC_SUCCESS);
  net.deliverFrame(universe, Body(ZEL_MSG_LOGIN).u8(0).i32(7).str("Avatar"));
  ASSERT_EQ(zel_enter(inst, "Harbour"), ZEL_RC_SUCCESS);
  FakeSocket& world = zeltest::enterPlainWorld(net, universe);
  net.deliverFrame(world, Body(ZEL_MSG_LOGIN).u8(0));
  net.notify(world, ZEL_NET_NOTIFY_DISCONNECT);
  net.notify(universe, ZEL_NET_NOTIFY_DISCONNECT);
  FakeSocket* timerSocket = nullptr;
  for (auto& s : net.sockets)
    if (!s->destroyed && s->host.empty() && s->timer >= 0) timerSocket = s.get();
  ASSERT_NE(timerSocket, nullptr);
  net.notify(*timerSocket, ZEL_NET_NOTIFY_TIMEOUT);
  failCreate = true;
  int rc = 0;
  EXPECT_NO_THROW(rc = zel_disconnect_universe(inst));
  failCreate = false;
  EXPECT_EQ(rc, ZEL_RC_FAILED);
  zel_destroy(inst);
}

}  // namespace
