// SPDX-License-Identifier: Apache-2.0
// Automatic reconnection against a development server that is killed,
// restarted, refuses connections, or loses a world while its universe stays.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "ZEL_Net_BSD.h"
#include "harness.h"
#include "socket.h"

namespace e2e {
namespace {

struct Report {
  int what, connection, attempt, delayMs, cause;
  std::string detail;
};

// Reports per instance; an instance's entry is checked after it is gone.
std::map<zel_instance, std::vector<Report>>& reports() {
  static std::map<zel_instance, std::vector<Report>> all;
  return all;
}

void onReport(zel_instance instance, const zel_reconnect_report* r) {
  reports()[instance].push_back(
      {r->what, r->connection, r->attempt, r->delay_ms, r->cause, r->detail});
}

std::vector<Report>& of(const Client& c) { return reports()[c.h]; }

bool has(const Client& c, int what) {
  for (const Report& r : of(c))
    if (r.what == what) return true;
  return false;
}

int count(const Client& c, int what) {
  int n = 0;
  for (const Report& r : of(c)) n += r.what == what;
  return n;
}

std::string describe(const Client& c) {
  static const char* const kWhat[] = {"waiting", "restored", "gave up"};
  std::string out;
  for (const Report& r : of(c)) {
    out += std::string("\n  ") + kWhat[r.what] + " conn " + std::to_string(r.connection) +
           " attempt " + std::to_string(r.attempt) + " delay " + std::to_string(r.delayMs) +
           " cause " + std::to_string(r.cause) + " " + r.detail;
  }
  return out;
}

// Waits on every client, a wait that finds nothing to watch included (a
// client that gave up has no connection and no timer).
bool pumpAny(const std::vector<Client*>& clients, const std::function<bool()>& cond, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (auto* c : clients) {
      const int rc = Z(zel_wait, c->h, clients.size() > 1 ? 5 : 20);
      EXPECT_TRUE(rc == ZEL_RC_SUCCESS || rc == ZEL_RC_CONNECTION_ERROR) << rc;
    }
  }
  return true;
}

// The default back end, with connections that can be refused, cut, or
// failed at one stage of a reconnection; every handle is kept until the end
// so that a use after destroy is caught rather than touching freed memory.
class GateNet {
 public:
  enum class Strike {
    None,
    UniverseConnect,
    UniverseHandshake,
    UniverseSession,  // the first read once TLS is up: the login's answer
    WorldConnect,
    WorldHandshake,
    WorldSession,  // the world login's reply
  };

  GateNet() { davize::SelectWaiter::initNetConfig(&inner_); }
  ~GateNet() { davize::SelectWaiter::destroyNetConfig(&inner_); }

  zel_net_config table() {
    zel_net_config t{};
    t.create = create;
    t.destroy = destroy;
    t.connect = connect;
    t.send = send;
    t.recv = recv;
    t.timeout = timeout;
    t.wait = wait;
    t.context = this;
    return t;
  }

  int universePort = 0;
  int refusePort = 0;  // connects to it fail, as to a server that is down
  // Strikes the first connection made after arming at the stage.
  void arm(Strike stage) {
    strike = stage;
    armedAt_ = created();
  }
  bool struck = false;
  std::vector<std::string> violations;

  // Shuts down every live connection to port (0: all): the server drops its
  // side, the client reads the end of the stream.
  void cut(int port) {
    for (auto& h : handles_) {
      if (h->destroyed || h->port == 0 || (port != 0 && h->port != port)) continue;
      shutdown(descriptor(*h), SHUT_RDWR);
    }
  }
  int created() const { return static_cast<int>(handles_.size()); }
  int destroyed() const {
    int n = 0;
    for (auto& h : handles_) n += h->destroyed;
    return n;
  }
  int waitOnce(int ms) { return inner_.wait(inner_.context, ms); }
  // Handles that never connected: a reconnection's delay or time limit.
  int liveTimers() const {
    int n = 0;
    for (auto& h : handles_) n += !h->destroyed && h->port == 0;
    return n;
  }

 private:
  struct Handle {
    GateNet* net = nullptr;
    void* inner = nullptr;
    davize::Socket* connection = nullptr;
    int index = 0;
    int port = 0;
    bool severed = false;
    bool destroyed = false;
  };

  static int descriptor(const Handle& h) {
    return static_cast<davize::BSDSocket*>(h.inner)->descriptor;
  }
  static Handle* live(void* handle, const char* what) {
    Handle* h = static_cast<Handle*>(handle);
    if (h->destroyed) {
      h->net->violations.push_back(std::string(what) + " on a destroyed handle");
      return nullptr;
    }
    return h;
  }
  bool isUniverse(const Handle& h) const { return h.port == universePort; }
  bool strikes(const Handle& h, Strike universe, Strike world) {
    if (struck || h.index < armedAt_ || (strike != universe && strike != world)) return false;
    if ((strike == universe) != isUniverse(h)) return false;
    struck = true;
    return true;
  }

  static void* create(void* connection, void* context) {
    auto* net = static_cast<GateNet*>(context);
    net->handles_.push_back(std::unique_ptr<Handle>(new Handle()));
    Handle* h = net->handles_.back().get();
    h->net = net;
    h->index = net->created() - 1;
    h->connection = static_cast<davize::Socket*>(connection);
    h->inner = net->inner_.create(connection, net->inner_.context);
    return h;
  }
  static void destroy(void* handle) {
    Handle* h = live(handle, "destroy");
    if (h == nullptr) return;
    h->destroyed = true;
    h->net->inner_.destroy(h->inner);
  }
  static int connect(void* handle, const char* host, unsigned short port) {
    Handle* h = live(handle, "connect");
    if (h == nullptr) return -1;
    h->port = port;
    GateNet& net = *h->net;
    if (port == net.refusePort || net.strikes(*h, Strike::UniverseConnect, Strike::WorldConnect)) {
      return ECONNREFUSED;
    }
    return net.inner_.connect(h->inner, host, port);
  }
  static int send(void* handle, const char* data, unsigned int length) {
    Handle* h = live(handle, "send");
    return h == nullptr ? -1 : h->net->inner_.send(h->inner, data, length);
  }
  static int recv(void* handle, char* buffer, unsigned int size) {
    Handle* h = live(handle, "recv");
    if (h == nullptr) return -1;
    GateNet& net = *h->net;
    const davize::TlsState tls = h->connection->tlsState();
    if ((tls == davize::TlsState::Handshaking &&
         net.strikes(*h, Strike::UniverseHandshake, Strike::WorldHandshake)) ||
        (tls == davize::TlsState::Established &&
         net.strikes(*h, Strike::UniverseSession, Strike::WorldSession))) {
      shutdown(descriptor(*h), SHUT_RDWR);
      h->severed = true;
    }
    if (h->severed) {
      // What had already arrived is lost with the connection.
      char sink[4096];
      int r = 0;
      while ((r = net.inner_.recv(h->inner, sink, sizeof sink)) > 0) {
      }
      return r;
    }
    return net.inner_.recv(h->inner, buffer, size);
  }
  static int timeout(void* handle, int seconds) {
    Handle* h = live(handle, "timeout");
    return h == nullptr ? -1 : h->net->inner_.timeout(h->inner, seconds);
  }
  static int wait(void* context, int milliseconds) {
    auto* net = static_cast<GateNet*>(context);
    return net->inner_.wait(net->inner_.context, milliseconds);
  }

  zel_net_config inner_{};
  Strike strike = Strike::None;
  int armedAt_ = 0;
  std::vector<std::unique_ptr<Handle>> handles_;
};

class ReconnectTest : public ServerWithDataTest {
 protected:
  // Logged in and in world, with the policy on before the login so that it
  // knows the password. Short delays: the tests' server comes back at once.
  std::unique_ptr<Client> steadfast(const std::string& user, const std::string& world,
                                    const zel_net_config* backEnd = nullptr, int firstMs = 500,
                                    int longestMs = 2000, int attempts = 0) {
    auto c = std::make_unique<Client>(user, backEnd);
    // A handle may have the address of an earlier test's.
    reports().erase(c->h);
    EXPECT_EQ(Z(zel_reconnect_set, c->h, firstMs, longestMs, attempts, onReport), 0);
    EXPECT_EQ(c->connect(server), ZEL_RC_SUCCESS);
    EXPECT_EQ(c->login(user), ZEL_RC_SUCCESS);
    EXPECT_EQ(Z(zel_enter, c->h, world.c_str()), ZEL_RC_SUCCESS);
    return c;
  }

  // On the same port; in memory for a configuration whose accounts differ
  // from those stored.
  void restart(const std::string& config = "e2e.json", bool inMemory = false) {
    const int port = server.universePort();
    ASSERT_EQ(server.start(inMemory ? "" : dataDir(), ZEL_E2E_PKI_DIR, config, port), "");
  }

  // The events and callbacks the application itself would see.
  static int eventCount(const Client& c, zel_event_t e) {
    return static_cast<int>(c.eventsOf(e).size());
  }
};

TEST_F(ReconnectTest, KilledServerComesBackAndTheBotFindsItsObjectsAndPlace) {
  auto alice = steadfast("alice", kTlsWorld);
  Z(zel_string_set, alice->h, ZEL_OBJECT_MODEL, "beacon.rwx");
  Z(zel_double_set, alice->h, ZEL_OBJECT_X, 44.0);
  Z(zel_double_set, alice->h, ZEL_OBJECT_Z, 46.0);
  ASSERT_EQ(Z(zel_object_add, alice->h), ZEL_RC_SUCCESS);
  ASSERT_TRUE(
      pumpUntil({alice.get()}, [&] { return alice->hasCallback(ZEL_CALLBACK_OBJECT_ADD); }));
  const int objectId = alice->lastCallback(ZEL_CALLBACK_OBJECT_ADD)->i(ZEL_OBJECT_ID);
  Z(zel_double_set, alice->h, ZEL_MY_X, 12.5);
  Z(zel_double_set, alice->h, ZEL_MY_Y, 1.0);
  Z(zel_double_set, alice->h, ZEL_MY_Z, -7.25);
  Z(zel_int_set, alice->h, ZEL_MY_TYPE, 3);
  ASSERT_EQ(Z(zel_state_change, alice->h), ZEL_RC_SUCCESS);
  // Moved afterwards without telling anyone: what is restored is what was sent.
  Z(zel_double_set, alice->h, ZEL_MY_X, 99.0);
  alice->clear();

  server.kill();
  ASSERT_TRUE(pumpUntil({alice.get()}, [&] { return has(*alice, ZEL_RECONNECT_WAITING); }));
  restart();
  ASSERT_TRUE(pumpUntil(
      {alice.get()}, [&] { return has(*alice, ZEL_RECONNECT_RESTORED); }, 20000))
      << describe(*alice);

  const Report& first = of(*alice).front();
  EXPECT_EQ(first.attempt, 1);
  EXPECT_EQ(first.cause, ZEL_RC_CONNECTION_ERROR);
  EXPECT_NE(first.detail.find("lost"), std::string::npos) << first.detail;
  EXPECT_EQ(count(*alice, ZEL_RECONNECT_GAVE_UP), 0);
  // The application saw each of its connections lost once, and none of the
  // policy's own outcomes.
  EXPECT_EQ(eventCount(*alice, ZEL_EVENT_WORLD_DISCONNECT), 1);
  EXPECT_EQ(eventCount(*alice, ZEL_EVENT_UNIVERSE_DISCONNECT), 1);
  EXPECT_TRUE(alice->callbacks.empty());
  EXPECT_EQ(Z(zel_string, alice->h, ZEL_MY_NAME), std::string("alice-av"));

  // Its universe session works, and so does its world, with the object kept.
  ASSERT_EQ(Z(zel_friends_get, alice->h), ZEL_RC_SUCCESS);
  ASSERT_EQ(Z(zel_object_get, alice->h, objectId), ZEL_RC_SUCCESS);
  ASSERT_TRUE(pumpUntil({alice.get()}, [&] {
    return alice->hasCallback(ZEL_CALLBACK_OBJECT_GET) &&
           alice->hasCallback(ZEL_CALLBACK_FRIENDS_GET);
  }));
  EXPECT_EQ(alice->lastCallback(ZEL_CALLBACK_OBJECT_GET)->result, ZEL_RC_SUCCESS);
  EXPECT_EQ(alice->lastCallback(ZEL_CALLBACK_OBJECT_GET)->s(ZEL_OBJECT_MODEL), "beacon.rwx");

  // Someone arriving sees her where she last said she was.
  auto bob = inWorld("bob", kTlsWorld);
  ASSERT_TRUE(pumpUntil({bob.get(), alice.get()}, [&] {
    for (auto& e : bob->eventsOf(ZEL_EVENT_AVATAR_ADD))
      if (e.s(ZEL_AVATAR_NAME) == "alice-av") return true;
    return false;
  }));
  for (auto& e : bob->eventsOf(ZEL_EVENT_AVATAR_ADD)) {
    if (e.s(ZEL_AVATAR_NAME) != "alice-av") continue;
    EXPECT_DOUBLE_EQ(e.f(ZEL_AVATAR_X), 12.5);
    EXPECT_DOUBLE_EQ(e.f(ZEL_AVATAR_Z), -7.25);
    EXPECT_EQ(e.i(ZEL_AVATAR_TYPE), 3);
  }
}

TEST_F(ReconnectTest, RefusedForAWhileOnASharedEpollTableThenBack) {
  zel_net_config shared{};
  ASSERT_EQ(Z(zel_net_epoll_init, &shared), ZEL_RC_SUCCESS);
  {
    auto alice = steadfast("alice", kTlsWorld, &shared);
    // bob lives in his world only, as the scale benchmark's bots do.
    auto bob = steadfast("bob", kPlainWorld, &shared);
    ASSERT_EQ(Z(zel_disconnect_universe, bob->h), ZEL_RC_SUCCESS);
    alice->clear();
    bob->clear();

    ASSERT_EQ(server.stop(), 0);
    // Down long enough for several attempts to be refused.
    ASSERT_TRUE(pumpUntil(
        {alice.get()},
        [&] {
          int refused = 0;
          for (const Report& r : of(*alice))
            refused += r.what == ZEL_RECONNECT_WAITING && r.attempt >= 2;
          return refused >= 2;
        },
        15000))
        << describe(*alice);
    restart();
    ASSERT_TRUE(pumpUntil(
        {alice.get()},
        [&] { return has(*alice, ZEL_RECONNECT_RESTORED) && has(*bob, ZEL_RECONNECT_RESTORED); },
        30000))
        << describe(*alice) << describe(*bob);

    bool sawRefusal = false;
    int lastAttempt = 0;
    for (const Report& r : of(*alice)) {
      if (r.what != ZEL_RECONNECT_WAITING) continue;
      EXPECT_EQ(r.attempt, lastAttempt + 1) << describe(*alice);
      lastAttempt = r.attempt;
      EXPECT_GE(r.delayMs, 0);
      EXPECT_EQ(r.delayMs % 1000, 0);
      if (r.attempt >= 2) {
        EXPECT_EQ(r.connection, ZEL_RECONNECT_UNIVERSE);
        EXPECT_EQ(r.cause, ZEL_RC_CONNECTION_ERROR);
        sawRefusal = sawRefusal || r.detail.find("refused") != std::string::npos;
      }
    }
    EXPECT_TRUE(sawRefusal) << describe(*alice);
    // bob lost only his world; he is back in it without a universe, as before.
    EXPECT_EQ(eventCount(*bob, ZEL_EVENT_UNIVERSE_DISCONNECT), 0);
    EXPECT_EQ(Z(zel_friends_get, bob->h), ZEL_RC_NOT_IN_UNIVERSE);
    ASSERT_EQ(Z(zel_say, bob->h, "back"), ZEL_RC_SUCCESS);
    ASSERT_TRUE(pumpUntil({alice.get()}, [&] {
      for (auto& e : bob->eventsOf(ZEL_EVENT_CHAT))
        if (e.s(ZEL_CHAT_MESSAGE) == "back") return true;
      return false;
    }));
  }
  Z(zel_net_epoll_destroy, &shared);
}

TEST_F(ReconnectTest, ARefusedPasswordAfterARestartGivesUpAtOnce) {
  auto alice = steadfast("alice", kTlsWorld, nullptr, 500, 2000, 0);
  ASSERT_EQ(server.stop(), 0);
  restart("password_changed.json", true);
  ASSERT_TRUE(pumpAny(
      {alice.get()}, [&] { return has(*alice, ZEL_RECONNECT_GAVE_UP); }, 20000))
      << describe(*alice);
  const Report& last = of(*alice).back();
  EXPECT_EQ(last.what, ZEL_RECONNECT_GAVE_UP);
  EXPECT_EQ(last.connection, ZEL_RECONNECT_UNIVERSE);
  EXPECT_EQ(last.cause, ZEL_RC_INVALID_LOGIN);
  EXPECT_NE(last.detail.find("wrong user name or password"), std::string::npos) << last.detail;
  // Given up for good: nothing more is tried, and the application's own
  // login callback never ran.
  const size_t before = of(*alice).size();
  pumpAny(
      {alice.get()}, [] { return false; }, 2500);
  EXPECT_EQ(of(*alice).size(), before) << describe(*alice);
  EXPECT_FALSE(alice->hasCallback(ZEL_CALLBACK_LOGIN));
}

TEST_F(ReconnectTest, TheAttemptsRunOutWhileTheServerStaysDown) {
  auto alice = steadfast("alice", kTlsWorld, nullptr, 500, 1000, 3);
  ASSERT_EQ(server.stop(), 0);
  ASSERT_TRUE(pumpAny(
      {alice.get()}, [&] { return has(*alice, ZEL_RECONNECT_GAVE_UP); }, 20000))
      << describe(*alice);
  // The loss and two failed attempts announced the next; the third ended it.
  ASSERT_EQ(of(*alice).size(), 4u) << describe(*alice);
  for (int n = 0; n < 3; ++n) {
    const Report& r = of(*alice)[static_cast<size_t>(n)];
    EXPECT_EQ(r.what, ZEL_RECONNECT_WAITING);
    EXPECT_EQ(r.attempt, n + 1);
    // Drawn below a ceiling of 500, then 1000 ms (the longest), in whole seconds.
    EXPECT_LE(r.delayMs, 1000);
  }
  const Report& last = of(*alice).back();
  EXPECT_EQ(last.attempt, 3);
  EXPECT_EQ(last.cause, ZEL_RC_CONNECTION_ERROR);
  EXPECT_NE(last.detail.find("refused"), std::string::npos) << last.detail;
  // Nothing is left to wait for: the default back end says so.
  EXPECT_EQ(Z(zel_wait, alice->h, 10), ZEL_RC_CONNECTION_ERROR);
}

TEST_F(ReconnectTest, AWorldThatGoesAwayWhileItsUniverseStays) {
  GateNet gate;
  gate.universePort = server.universePort();
  const zel_net_config table = gate.table();
  {
    auto alice = steadfast("alice", kTlsWorld, &table);
    alice->clear();
    const int world = server.worldPort(kTlsWorld);
    gate.refusePort = world;
    gate.cut(world);
    ASSERT_TRUE(pumpUntil(
        {alice.get()}, [&] { return count(*alice, ZEL_RECONNECT_WAITING) >= 3; }, 15000))
        << describe(*alice);
    gate.refusePort = 0;
    ASSERT_TRUE(pumpUntil(
        {alice.get()}, [&] { return has(*alice, ZEL_RECONNECT_RESTORED); }, 15000))
        << describe(*alice);
    for (const Report& r : of(*alice)) {
      if (r.what != ZEL_RECONNECT_WAITING) continue;
      EXPECT_EQ(r.connection, ZEL_RECONNECT_WORLD);
      EXPECT_EQ(r.cause, ZEL_RC_CONNECTION_ERROR);
    }
    EXPECT_EQ(eventCount(*alice, ZEL_EVENT_WORLD_DISCONNECT), 1);
    EXPECT_EQ(eventCount(*alice, ZEL_EVENT_UNIVERSE_DISCONNECT), 0);
    EXPECT_EQ(Z(zel_say, alice->h, "here again"), ZEL_RC_SUCCESS);
  }
  EXPECT_EQ(gate.created(), gate.destroyed());
  EXPECT_TRUE(gate.violations.empty());
}

// A loss at each stage of a reconnection: the first attempt fails there,
// the next one restores everything.
class ReconnectStageTest : public ReconnectTest,
                           public ::testing::WithParamInterface<GateNet::Strike> {};

TEST_P(ReconnectStageTest, ALossDuringTheReconnectionIsRetried) {
  GateNet gate;
  gate.universePort = server.universePort();
  const zel_net_config table = gate.table();
  {
    auto alice = steadfast("alice", kTlsWorld, &table, 400, 1600);
    alice->clear();
    gate.arm(GetParam());
    gate.cut(0);
    ASSERT_TRUE(pumpUntil(
        {alice.get()}, [&] { return has(*alice, ZEL_RECONNECT_RESTORED); }, 20000))
        << describe(*alice);
    EXPECT_TRUE(gate.struck);
    // The loss, then the failed attempt, each announced the next one.
    ASSERT_GE(count(*alice, ZEL_RECONNECT_WAITING), 2) << describe(*alice);
    const Report& failed = of(*alice)[1];
    const bool world = GetParam() >= GateNet::Strike::WorldConnect;
    EXPECT_EQ(failed.attempt, 2);
    EXPECT_EQ(failed.connection, world ? ZEL_RECONNECT_WORLD : ZEL_RECONNECT_UNIVERSE);
    const bool handshake = GetParam() == GateNet::Strike::UniverseHandshake ||
                           GetParam() == GateNet::Strike::WorldHandshake;
    EXPECT_EQ(failed.cause, handshake ? ZEL_RC_TLS_ERROR : ZEL_RC_CONNECTION_ERROR)
        << failed.detail;
    EXPECT_FALSE(failed.detail.empty());
    // Only the application's own connections raised events.
    EXPECT_EQ(eventCount(*alice, ZEL_EVENT_WORLD_DISCONNECT), 1);
    EXPECT_EQ(eventCount(*alice, ZEL_EVENT_UNIVERSE_DISCONNECT), 1);
    ASSERT_EQ(Z(zel_query_cell, alice->h, 0, 0), ZEL_RC_SUCCESS);
    ASSERT_TRUE(pumpUntil({alice.get()}, [&] { return alice->lastEvent(ZEL_EVENT_CELL_END); }));
  }
  EXPECT_EQ(gate.created(), gate.destroyed());
  EXPECT_TRUE(gate.violations.empty());
}

std::string stageName(const ::testing::TestParamInfo<GateNet::Strike>& info) {
  static const char* const kNames[] = {"None",          "UniverseConnect", "UniverseHandshake",
                                       "UniverseLogin", "WorldConnect",    "WorldHandshake",
                                       "WorldLogin"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(
    Stages, ReconnectStageTest,
    ::testing::Values(GateNet::Strike::UniverseConnect, GateNet::Strike::UniverseHandshake,
                      GateNet::Strike::UniverseSession, GateNet::Strike::WorldConnect,
                      GateNet::Strike::WorldHandshake, GateNet::Strike::WorldSession),
    stageName);

TEST_F(ReconnectTest, LeaveConnectAndDestroyWinOverAPendingAttempt) {
  GateNet gate;
  gate.universePort = server.universePort();
  const zel_net_config table = gate.table();
  // Delays of up to a day: each attempt stays pending while the application acts.
  const int day = 86400000;
  auto leaver = steadfast("alice", kTlsWorld, &table, day, day);
  auto connecter = steadfast("bob", kTlsWorld, &table, day, day);
  auto destroyed = steadfast("carol", kPlainWorld, &table, day, day);
  const zel_instance gone = destroyed->h;
  gate.cut(server.worldPort(kTlsWorld));
  gate.cut(server.worldPort(kPlainWorld));
  ASSERT_TRUE(pumpUntil({leaver.get(), connecter.get(), destroyed.get()}, [&] {
    return has(*leaver, ZEL_RECONNECT_WAITING) && has(*connecter, ZEL_RECONNECT_WAITING) &&
           has(*destroyed, ZEL_RECONNECT_WAITING);
  })) << describe(*leaver);
  EXPECT_EQ(gate.liveTimers(), 3);

  EXPECT_EQ(Z(zel_leave, leaver->h), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(connecter->connect(server), ZEL_RC_SUCCESS);
  destroyed.reset();
  // Every pending attempt is gone with its timer, and nothing was reported.
  EXPECT_EQ(gate.liveTimers(), 0);
  EXPECT_EQ(of(*leaver).size(), 1u) << describe(*leaver);
  EXPECT_EQ(of(*connecter).size(), 1u) << describe(*connecter);
  EXPECT_EQ(reports()[gone].size(), 1u);
  // The leaver keeps its universe session; the connecter starts a new one,
  // and its old world is not entered again when it is lost again.
  EXPECT_EQ(Z(zel_friends_get, leaver->h), ZEL_RC_SUCCESS);
  EXPECT_EQ(connecter->login("bob"), ZEL_RC_SUCCESS);
  pumpFor({leaver.get(), connecter.get()}, 300);
  EXPECT_TRUE(leaver->hasCallback(ZEL_CALLBACK_FRIENDS_GET));
  leaver.reset();
  connecter.reset();
  EXPECT_EQ(gate.created(), gate.destroyed());
  EXPECT_TRUE(gate.violations.empty());
}

TEST_F(ReconnectTest, TurnedOffItForgetsTheLoginAndRefusesBadSettings) {
  auto alice = steadfast("alice", kTlsWorld);
  EXPECT_EQ(Z(zel_reconnect_set, alice->h, 0, 1000, 0, onReport), ZEL_RC_INVALID_SIZE);
  EXPECT_EQ(Z(zel_reconnect_set, alice->h, 2000, 1000, 0, onReport), ZEL_RC_INVALID_SIZE);
  EXPECT_EQ(Z(zel_reconnect_set, alice->h, 1000, 86400001, 0, onReport), ZEL_RC_INVALID_SIZE);
  EXPECT_EQ(Z(zel_reconnect_set, alice->h, 1000, 2000, -1, onReport), ZEL_RC_INVALID_SIZE);
  EXPECT_EQ(Z(zel_reconnect_set, nullptr, 1000, 2000, 0, onReport), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(Z(zel_reconnect_off, nullptr), ZEL_RC_INVALID_INDEX);

  // Off and on again: the world and the session are kept, the password is not.
  ASSERT_EQ(Z(zel_reconnect_off, alice->h), ZEL_RC_SUCCESS);
  ASSERT_EQ(Z(zel_reconnect_set, alice->h, 400, 800, 3, onReport), ZEL_RC_SUCCESS);
  ASSERT_EQ(server.stop(), 0);
  restart();
  ASSERT_TRUE(pumpAny(
      {alice.get()}, [&] { return has(*alice, ZEL_RECONNECT_GAVE_UP); }, 15000))
      << describe(*alice);
  EXPECT_NE(of(*alice).back().detail.find("no login to repeat"), std::string::npos)
      << describe(*alice);
}

}  // namespace
}  // namespace e2e
