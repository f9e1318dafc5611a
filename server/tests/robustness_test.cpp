// SPDX-License-Identifier: Apache-2.0
// Hostile and broken clients: stalls, floods, garbage and slow readers must
// cost the server a connection at most, never its service to others.
#include <gtest/gtest.h>

#include <random>

#include "support.hpp"

using namespace zeldev;
using namespace zeldev::test;

namespace {

Options strict() {
  Options o;
  o.maxOutputBytes = 64 * 1024;
  o.maxMessagesPerSecond = 1000000;  // the flood test has its own server
  return o;
}

const Options kDefaults;
std::chrono::seconds past(int limitSeconds) { return std::chrono::seconds(limitSeconds + 1); }

class RobustnessTest : public ::testing::Test {
 protected:
  DevServer server{standardSeed(), strict()};

  // The server still logs a newcomer in and answers it.
  void stillServes() {
    Client c;
    ASSERT_TRUE(c.universe(server.universePort));
    EXPECT_EQ(c.login("carol", "carol-pw"), 0);
  }
};

TEST_F(RobustnessTest, StalledFrameIsDropped) {
  auto a = enterAs(server, "alice", "Open");
  ASSERT_TRUE(a);
  // An answered request, then 1 of 16 promised bytes, in one write: once
  // the answer is here the server holds the partial frame too.
  a->world.sendRaw(Writer(kObjectGet).i32(1).i32(0).frame() + std::string("\x00\x10\x09", 3));
  ASSERT_TRUE(a->world.expect(kResult));
  const std::chrono::seconds half(kDefaults.stallSeconds / 2);
  server.advance(half);
  EXPECT_FALSE(a->world.closedByServer(100));
  server.advance(past(kDefaults.stallSeconds) - half);
  EXPECT_TRUE(a->world.closedByServer());
  stillServes();
}

TEST_F(RobustnessTest, ConnectionThatNeverStartsTlsOrLogsInIsDropped) {
  Client silent;
  ASSERT_TRUE(silent.connect(server.universePort));
  Client world;
  ASSERT_TRUE(world.connect(server.worldPort("Open")));
  // Each ask is a round trip to the server's thread: no sleeping.
  for (int i = 0; i < 100000 && server.connections() < 2; ++i) {
  }
  ASSERT_EQ(server.connections(), 2u);
  server.advance(past(kDefaults.handshakeSeconds));
  EXPECT_TRUE(silent.closedByServer());
  EXPECT_TRUE(world.closedByServer());
}

TEST(KeepAlive, KeepAlivesBothWaysAndSilentClientsAreDropped) {
  Options o;
  o.keepAliveSeconds = 10;  // steps of it stay under the stall limit
  o.idleSeconds = 40;
  DevServer server{standardSeed(), o};
  Client talking, silent;
  ASSERT_TRUE(talking.universe(server.universePort));
  ASSERT_TRUE(silent.universe(server.universePort));
  ASSERT_EQ(talking.login("alice", "alice-pw"), 0);
  ASSERT_EQ(silent.login("bob", "bob-pw"), 0);
  // A keep-alive interval at a time, past the idle limit: the one that
  // sends keeps its connection, and both are sent keep-alives meanwhile.
  const int steps = o.idleSeconds / o.keepAliveSeconds + 1;
  // Only keep-alives from the client, so the server never has a reply in
  // flight and owes one at every step; each step is far inside the idle
  // limit, so a keep-alive read a step late still counts.
  for (int i = 0; i < steps; ++i) {
    talking.send(Writer(kHeartbeat).i32(0));
    server.advance(past(o.keepAliveSeconds));
    EXPECT_FALSE(talking.closedByServer(50));
  }
  EXPECT_GE(talking.heartbeats, 2)
      << "the server sends keep-alives when it has nothing else to send";
  EXPECT_TRUE(silent.closedByServer()) << "the one that stayed silent is gone";
  EXPECT_GE(silent.heartbeats, 2);
}

TEST_F(RobustnessTest, SlowReaderIsDroppedWhenItsBacklogIsFull) {
  auto reader = enterAs(server, "bob", "Open");
  auto talker = enterAs(server, "alice", "Open");
  ASSERT_TRUE(reader && talker);
  // Bob never reads; alice's chat piles up in his queue beyond 64 KiB
  // (and beyond what the kernel buffers hold). Alice hears her own chat, so
  // she hears each batch back before the next: by then the server has
  // queued it for bob too, however slow the build, and she is never the one
  // whose backlog fills. (Waiting for bob's end reads it, so the flood must
  // be in his queue before that.)
  std::string line(250, 'x');
  for (int batch = 0; batch < 20000 / 64; ++batch) {
    for (int i = 0; i < 64; ++i) talker->world.send(Writer(kChat).str(line));
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(talker->world.expect(kChat, 30000));
  }
  EXPECT_TRUE(reader->world.closedByServer());
  stillServes();
}

TEST_F(RobustnessTest, MalformedAndTruncatedMessagesNeverCrash) {
  auto a = enterAs(server, "alice", "Open");
  ASSERT_TRUE(a);
  Client u;
  ASSERT_TRUE(u.universe(server.universePort));
  ASSERT_EQ(u.login("bob", "bob-pw"), 0);
  std::mt19937 rng(1234);
  for (int type = 0; type < 256; ++type) {
    for (int len : {0, 1, 3, 4, 5, 9, 40, 400}) {
      std::string body(1, char(type));
      for (int i = 0; i < len; ++i) body += char(rng());
      Writer w{static_cast<uint8_t>(type)};
      w.raw(body.data() + 1, body.size() - 1);
      if (type == kStartTls || type == kLogin) continue;  // these change the connection's state
      a->world.send(w);
      u.send(w);
    }
  }
  // Short requests with a transaction id are answered with a failure.
  // (The garbage above drew answers of its own; skip them.)
  a->world.send(Writer(kObjectAdd).i32(555).u8(1));
  int32_t tid = 0;
  uint8_t byte = 0;
  while (tid != 555) {
    auto r = a->world.expect(kResult);
    ASSERT_TRUE(r);
    Reader rd = r->reader();
    ASSERT_TRUE(rd.i32(tid) && rd.u8(byte));
  }
  EXPECT_NE(byte, 0);
  // Both connections survive and still work.
  a->world.send(Writer(kChat).str("still here"));
  EXPECT_TRUE(a->world.expect(kChat));
  u.send(Writer(kWorldList).i32(0).i32(9));
  EXPECT_TRUE(u.expect(kResult));
}

TEST_F(RobustnessTest, RequestsCutShortAreAnsweredWithTheirKindsMalformedResult) {
  auto a = enterAs(server, "alice", "Open");  // the owner: no permission stands in the way
  ASSERT_TRUE(a);
  Client u;
  ASSERT_TRUE(u.universe(server.universePort));
  ASSERT_EQ(u.login("bob", "bob-pw"), 0);
  struct Case {
    uint8_t type;
    uint8_t malformed;
    bool world;
  };
  const Case cases[] = {
      {kObjectAdd, ObjectResult::kMalformed, true},
      {kObjectLoad, ObjectResult::kMalformed, true},
      {kObjectChange, ObjectResult::kMalformed, true},
      {kObjectDelete, ObjectResult::kMalformed, true},
      {kObjectGet, ObjectGetResult::kMalformed, true},
      {kTerrainQuery, TerrainResult::kMalformed, true},
      {kTerrainNodeSet, TerrainResult::kMalformed, true},
      {kWorldSetting, SettingResult::kMalformed, true},
      {kPermUserSet, PermissionResult::kMalformed, true},
      {kPermSessionSet, PermissionResult::kMalformed, true},
      {kPermGetByUser, PermissionResult::kQueryMalformed, true},
      {kFriendAdd, UserResult::kMalformed, false},
      {kFriendDelete, UserResult::kMalformed, false},
      {kJoin, RelayResult::kMalformed, false},
      {kInvite, RelayResult::kMalformed, false},
  };
  int32_t tid = 1000;
  for (const Case& k : cases) {
    Client& c = k.world ? a->world : u;
    c.send(Writer(k.type).i32(++tid));  // the transaction id and nothing else
    auto r = c.next();
    ASSERT_TRUE(r && r->type == kResult) << "type " << int(k.type);
    int32_t got = 0;
    uint8_t byte = 255;
    Reader rd = r->reader();
    ASSERT_TRUE(rd.i32(got) && rd.u8(byte));
    EXPECT_EQ(got, tid);
    EXPECT_EQ(byte, k.malformed) << "type " << int(k.type);
  }
  u.send(Writer(kLogin));
  auto login = u.next();
  ASSERT_TRUE(login && login->type == kLogin);
  uint8_t status = 255;
  login->reader().u8(status);
  EXPECT_EQ(status, LoginResult::kMalformed);

  // Without a transaction id there is nothing to answer: dropped, and the
  // connection carries on.
  a->world.send(Writer(kObjectAdd).u8(1));
  a->world.send(Writer(kChat).str("still here"));
  auto next = a->world.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, kChat);
}

TEST_F(RobustnessTest, GarbageInsteadOfTlsOrAHandshakeIsDroppedCleanly) {
  Client c;
  ASSERT_TRUE(c.connect(server.universePort));
  c.send(Writer(kStartTls));
  ASSERT_TRUE(c.next());
  c.sendRaw(std::string(300, '\x17'));  // not a ClientHello
  EXPECT_TRUE(c.closedByServer());
  Client d;
  ASSERT_TRUE(d.connect(server.universePort));
  d.sendRaw(std::string("\x00\x01\x27", 3) + "trailing");  // bytes behind the request
  EXPECT_TRUE(d.closedByServer());
  stillServes();
}

TEST(Flood, ClientSendingTooFastIsDroppedAndOthersStay) {
  Options o;
  o.maxMessagesPerSecond = 50;
  DevServer server{standardSeed(), o};
  auto flooder = enterAs(server, "bob", "Open");
  auto bystander = enterAs(server, "alice", "Open");
  ASSERT_TRUE(flooder && bystander);
  std::string burst;
  for (int i = 0; i < 500; ++i)
    burst += Writer(kAvatarChange).f32(float(i)).f32(0).f32(0).f32(0).f32(0).i32(0).frame();
  flooder->world.sendRaw(burst);
  EXPECT_TRUE(flooder->world.closedByServer());
  auto gone = bystander->world.expect(kAvatarDelete);
  ASSERT_TRUE(gone);
  int32_t session = 0;
  gone->reader().i32(session);
  EXPECT_EQ(session, flooder->session);
  bystander->world.send(Writer(kChat).str("calm again"));
  EXPECT_TRUE(bystander->world.expect(kChat));
}

TEST(Capacity, ManyConnectionsAtOnce) {
  // Far fewer than the benchmark's thousands, enough to show that one loop
  // carries many sockets and logins at the same time. Default limits: the
  // handshakes here are made one after the other; only the cap on
  // connections not yet logged in from one address is raised, as a load
  // test's configuration would.
  Options o;
  o.maxPendingPerAddress = 256;
  DevServer server{standardSeed(), o};
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(clients.back()->connect(server.universePort));
    clients.back()->send(Writer(kStartTls));
  }
  for (auto& c : clients) {
    ASSERT_TRUE(c->next());
    ASSERT_TRUE(c->startTls(pki().universeCert()));
    c->send(Writer(kLogin).u8(1).str("bob").str("bob-pw").str("").str("").str(""));
  }
  int ok = 0;
  for (auto& c : clients) {
    auto b = c->expect(kLogin, 20000);
    uint8_t status = 255;
    if (b && b->reader().u8(status) && status == 0) ++ok;
  }
  EXPECT_EQ(ok, 200);
}

}  // namespace
