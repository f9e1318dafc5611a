// SPDX-License-Identifier: Apache-2.0
// The universe side: TLS upgrade, login, world list, users, friends, join,
// invite and enter, seen through a raw client.
#include <gtest/gtest.h>

#include "support.hpp"

using namespace zeldev;
using namespace zeldev::test;

namespace {

// Drives a real server through a raw client and checks the messages it sends back. The fixture
// builds a fresh server for each test, seeded with the standard accounts and worlds; clients
// connect, upgrade to TLS and log in, then send requests whose transaction id comes back at the
// front of the kResult message. The relay tests extend this with two clients already logged in,
// one asking and one answering. Time limits are crossed by advancing the server's clock by
// `longer`, not by waiting.
class UniverseTest : public ::testing::Test {
 protected:
  // Relays and session keys that outlast any test in real time.
  static Options lifetimes() {
    Options o;
    o.relayTimeoutSeconds = 10;
    o.enterKeySeconds = 10;
    return o;
  }
  // lifetimes() is static, so this initializer can call it without relying on a fixture that is
  // still being built.
  DevServer server{standardSeed(), lifetimes()};
  // Has to stay above both lifetimes set in lifetimes(): 11 against 10, so a single advance
  // expires pending relays and unused keys alike.
  const std::chrono::seconds longer{11};
};

// Both clients are connected before either version is checked, so the lower version agreed for one
// connection must not carry over to the other.
TEST_F(UniverseTest, NegotiatesTls12WhenTheClientIsCappedThereAnd13Otherwise) {
  Client capped, modern;
  ASSERT_TRUE(capped.universe(server.universePort, TLS1_2_VERSION));
  ASSERT_TRUE(modern.universe(server.universePort, TLS1_3_VERSION));
  EXPECT_EQ(capped.tlsVersion(), TLS1_2_VERSION);
  EXPECT_EQ(modern.tlsVersion(), TLS1_3_VERSION);
  // Both sessions carry frames.
  EXPECT_EQ(capped.login("alice", "alice-pw"), 0);
  EXPECT_EQ(modern.login("bob", "bob-pw"), 0);
}

// Goes through the kStartTls exchange by hand instead of calling universe(), because startTls()
// has to be given the wrong certificate here. The handshake must fail when the client expects the
// world's certificate.
TEST_F(UniverseTest, PresentsTheUniverseCertificateNotTheWorldOne) {
  Client c;
  ASSERT_TRUE(c.connect(server.universePort));
  c.send(Writer(kStartTls));
  // The answer to kStartTls is still an ordinary frame and has to be read before the handshake
  // begins, or its bytes would be taken for TLS data.
  ASSERT_TRUE(c.next());
  EXPECT_FALSE(c.startTls(pki().worldCert()));
}

TEST_F(UniverseTest, RequestBeforeTlsClosesTheConnection) {
  Client c;
  ASSERT_TRUE(c.connect(server.universePort));
  // The name and password are the ones that log alice in elsewhere, so the closed connection is
  // down to the missing TLS and not to the credentials.
  c.send(Writer(kLogin).u8(1).str("alice").str("alice-pw").str("").str("").str(""));
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(UniverseTest, LoginStatuses) {
  struct Case {
    const char* user;
    const char* password;
    // 0 means logged in, 1 a known name with a wrong or empty password, and 2 a name without an
    // account; mallory's account is answered with 3.
    uint8_t status = 0;
  };
  const Case cases[] = {
      {"alice", "alice-pw", 0}, {"ALICE", "alice-pw", 0},  // names are not case-sensitive
      {"alice", "wrong", 1},    {"alice", "", 1},
      {"nobody", "x", 2},       {"mallory", "mallory-pw", 3},
  };
  for (const Case& k : cases) {
    // A new connection for each case, so that the outcome of one login cannot influence the next.
    Client c;
    ASSERT_TRUE(c.universe(server.universePort));
    // Starts at -1, so finding 0 after a refusal proves that login() set the value and did not
    // just leave it alone.
    int32_t id = -1;
    std::string name;
    EXPECT_EQ(c.login(k.user, k.password, "", &id, &name), k.status) << k.user << "/" << k.password;
    if (k.status == 0) {
      EXPECT_GT(id, 0);
      // The answer carries the account's own spelling: "ALICE" logs in and is told "alice".
      EXPECT_EQ(name, "alice");
    } else {
      EXPECT_EQ(id, 0);
    }
  }
}

// Without an avatar name the answer holds the account name, as LoginStatuses checks; with one,
// that name comes back letter for letter, spaces included.
TEST_F(UniverseTest, LoginAnswersWithTheAvatarNameWhenGiven) {
  Client c;
  ASSERT_TRUE(c.universe(server.universePort));
  std::string name;
  ASSERT_EQ(c.login("bob", "bob-pw", "Robert the Bot", nullptr, &name), 0);
  EXPECT_EQ(name, "Robert the Bot");
}

TEST_F(UniverseTest, RequestsRightBehindTheLoginAreAnsweredAfterIt) {
  Client c;
  ASSERT_TRUE(c.universe(server.universePort));
  // All three frames leave in one write, so the server can already hold the two later requests
  // while it works on the login. It must neither refuse them as coming before login nor answer
  // them ahead of it.
  c.sendRaw(Writer(kLogin).u8(1).str("carol").str("carol-pw").str("").str("").str("").frame() +
            Writer(kWorldList).i32(0).i32(61).frame() + Writer(kFriends).i32(62).frame());
  auto login = c.next(10000);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->type, kLogin);
  uint8_t status = 255;
  login->reader().u8(status);
  EXPECT_EQ(status, 0);
  std::vector<std::pair<int32_t, uint8_t>> results;
  while (results.size() < 2) {
    // expect() passes over the kWorldList entries that arrive ahead of the first result.
    auto b = c.expect(kResult);
    ASSERT_TRUE(b);
    Reader r = b->reader();
    int32_t tid = 0;
    uint8_t byte = 0;
    ASSERT_TRUE(r.i32(tid) && r.u8(byte));
    results.emplace_back(tid, byte);
  }
  // Compared as a sequence, so the results must also come in the order of the requests. If the
  // login had not counted yet, the byte for 61 would not be 0, as RequestsBeforeLoginFail shows.
  EXPECT_EQ(results, (std::vector<std::pair<int32_t, uint8_t>>{{61, 0}, {62, 0}}));
}

// With TLS but no login, a request is answered with a failing result under its own id, whereas a
// request before TLS gets the connection closed.
TEST_F(UniverseTest, RequestsBeforeLoginFail) {
  Client c;
  ASSERT_TRUE(c.universe(server.universePort));
  c.send(Writer(kWorldList).i32(0).i32(5));
  auto r = c.expect(kResult);
  ASSERT_TRUE(r);
  Reader rd = r->reader();
  int32_t tid = 0;
  uint8_t byte = 0;
  ASSERT_TRUE(rd.i32(tid) && rd.u8(byte));
  EXPECT_EQ(tid, 5);
  EXPECT_NE(byte, 0);
  EXPECT_NE(c.requestEnter("Secure").status, 0);
}

TEST_F(UniverseTest, WorldListEntriesThenResult) {
  Client c;
  ASSERT_TRUE(c.universe(server.universePort));
  ASSERT_EQ(c.login("alice", "alice-pw"), 0);
  // The second number is the transaction id, so 42 has to come back in the closing result.
  c.send(Writer(kWorldList).i32(7).i32(42));
  std::vector<std::string> names;
  // Entries arrive one per message with no count in front, so only the kResult tells that the list
  // is complete. Anything else than an entry before it fails the test.
  for (;;) {
    auto b = c.next();
    ASSERT_TRUE(b);
    if (b->type == kResult) {
      Reader r = b->reader();
      int32_t tid = 0;
      uint8_t byte = 0;
      ASSERT_TRUE(r.i32(tid) && r.u8(byte));
      EXPECT_EQ(tid, 42);
      EXPECT_EQ(byte, 0);
      break;
    }
    ASSERT_EQ(b->type, kWorldList);
    Reader r = b->reader();
    uint8_t state = 0;
    std::string name;
    int32_t users = 0;
    ASSERT_TRUE(r.u8(state) && r.str(name) && r.i32(users));
    EXPECT_EQ(state, 1);
    EXPECT_EQ(users, 0);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Secure", "Open"}));
}

TEST_F(UniverseTest, WorldListCountsAvatarsInside) {
  // `a` has to live until the list has been read, because the avatar is counted only while it is
  // in the world.
  auto a = enterAs(server, "bob", "Open");
  ASSERT_TRUE(a);
  Client c;
  ASSERT_TRUE(c.universe(server.universePort));
  ASSERT_EQ(c.login("alice", "alice-pw"), 0);
  c.send(Writer(kWorldList).i32(0).i32(1));
  std::map<std::string, int32_t> users;
  while (auto b = c.next()) {
    if (b->type != kWorldList) break;
    Reader r = b->reader();
    uint8_t state = 0;
    std::string name;
    // Starts at -1, so a message too short to hold the count cannot pass for an empty world.
    int32_t n = -1;
    r.u8(state);
    r.str(name);
    r.i32(n);
    users[name] = n;
  }
  EXPECT_EQ(users["Open"], 1);
  EXPECT_EQ(users["Secure"], 0);
}

TEST_F(UniverseTest, UserAttributesById) {
  Client alice, bob;
  int32_t bobId = 0;
  ASSERT_TRUE(alice.universe(server.universePort));
  ASSERT_TRUE(bob.universe(server.universePort));
  ASSERT_EQ(alice.login("alice", "alice-pw"), 0);
  ASSERT_EQ(bob.login("bob", "bob-pw", "", &bobId), 0);
  alice.send(Writer(kUserAttributes).i32(bobId));
  auto b = alice.expect(kUserAttributes);
  ASSERT_TRUE(b);
  Reader r = b->reader();
  int32_t id = 0, online = 0, created = 0, flags = 0;
  std::string name, where;
  // The fields must be read in exactly this order. `where` is read to prove that it is present,
  // but its content is not checked.
  ASSERT_TRUE(r.i32(id) && r.i32(online) && r.i32(created) && r.i32(flags) && r.str(name) &&
              r.str(where));
  EXPECT_EQ(id, bobId);
  EXPECT_EQ(online, 1);
  EXPECT_GT(created, 0);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(name, "bob");

  // An id that belongs to nobody still gets an answer: the id is repeated and the name is empty.
  alice.send(Writer(kUserAttributes).i32(9999));
  b = alice.expect(kUserAttributes);
  ASSERT_TRUE(b);
  r = b->reader();
  ASSERT_TRUE(r.i32(id) && r.i32(online) && r.i32(created) && r.i32(flags) && r.str(name));
  EXPECT_EQ(id, 9999);
  EXPECT_EQ(name, "");
}

struct FriendEntry {
  int32_t id = 0, userId = 0;
  std::string name;
  uint8_t online = 0;
};

// Asks for the friend list and collects rows until the kResult ends it. The result's id is not
// compared, so the client must have no other request waiting for a result when this is called.
std::vector<FriendEntry> friendsOf(Client& c) {
  int32_t tid = c.tid++;
  c.send(Writer(kFriends).i32(tid));
  std::vector<FriendEntry> out;
  while (auto b = c.next()) {
    Reader r = b->reader();
    if (b->type == kResult) break;
    FriendEntry f{};
    uint8_t unused = 0;
    r.i32(f.id);
    r.i32(f.userId);
    r.str(f.name);
    // Read only to step past it; without this, `online` would be taken from the byte before its
    // own.
    r.u8(unused);
    r.u8(f.online);
    out.push_back(f);
  }
  return out;
}

// Waits for the result of one request and returns its status byte, passing over results with other
// ids. 255 stands for no answer and matches none of the bytes the tests expect. With `extra`
// given, the 32-bit value after the status is read as well, which the delete checks use for the
// friend's id.
uint8_t resultByte(Client& c, int32_t tid, int32_t* extra = nullptr) {
  for (;;) {
    auto b = c.expect(kResult);
    if (!b) return 255;
    Reader r = b->reader();
    int32_t id = 0;
    uint8_t byte = 255;
    r.i32(id);
    r.u8(byte);
    if (id != tid) continue;
    if (extra) r.i32(*extra);
    return byte;
  }
}

TEST_F(UniverseTest, FriendsAddListWithOnlineStateAndDelete) {
  Client alice, bob;
  ASSERT_TRUE(alice.universe(server.universePort));
  ASSERT_EQ(alice.login("alice", "alice-pw"), 0);
  int32_t bobId = 0;
  ASSERT_TRUE(bob.universe(server.universePort));
  ASSERT_EQ(bob.login("bob", "bob-pw", "", &bobId), 0);

  struct Add {
    const char* name;
    uint8_t byte = 0;
  };
  // Adding bob a second time is answered 0 like the first, and the list of two below shows that it
  // made no second row. An unknown name and the asker's own name both get 1.
  for (const Add& a :
       {Add{"bob", 0}, Add{"carol", 0}, Add{"bob", 0}, Add{"nobody", 1}, Add{"alice", 1}}) {
    int32_t tid = alice.tid++;
    alice.send(Writer(kFriendAdd).i32(tid).str(a.name));
    EXPECT_EQ(resultByte(alice, tid), a.byte) << a.name;
  }
  auto list = friendsOf(alice);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "bob");
  EXPECT_EQ(list[0].id, bobId);
  EXPECT_EQ(list[0].userId, bobId);
  EXPECT_EQ(list[0].online, 1);
  EXPECT_EQ(list[1].name, "carol");
  EXPECT_EQ(list[1].online, 0);
  // One-sided: bob's own list is untouched.
  EXPECT_TRUE(friendsOf(bob).empty());

  int32_t tid = alice.tid++, extra = 0;
  alice.send(Writer(kFriendDelete).i32(tid).i32(bobId));
  EXPECT_EQ(resultByte(alice, tid, &extra), 0);
  EXPECT_EQ(extra, bobId);
  // Deleting the same friend again finds nothing to remove and is answered 1, while carol stays on
  // the list.
  tid = alice.tid++;
  alice.send(Writer(kFriendDelete).i32(tid).i32(bobId));
  EXPECT_EQ(resultByte(alice, tid, &extra), 1);
  ASSERT_EQ(friendsOf(alice).size(), 1u);

  // Online state follows the connection.
  int32_t carolId = list[1].id;
  {
    // Carol was listed as offline while she had no connection. This client exists only inside the
    // block and must still be open when alice asks.
    Client carol;
    ASSERT_TRUE(carol.universe(server.universePort));
    ASSERT_EQ(carol.login("carol", "carol-pw"), 0);
    auto now = friendsOf(alice);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].id, carolId);
    EXPECT_EQ(now[0].online, 1);
  }
}

struct Pair {
  Client asker, target;
  int32_t askerId = 0, targetId = 0;
};

class RelayTest : public UniverseTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(p.asker.universe(server.universePort));
    ASSERT_TRUE(p.target.universe(server.universePort));
    // The avatar names differ from the account names in their first letter, which lets the tests
    // tell the two apart: join and invite requests carry "Alice", while the results name the
    // account "bob".
    ASSERT_EQ(p.asker.login("alice", "alice-pw", "Alice", &p.askerId), 0);
    ASSERT_EQ(p.target.login("bob", "bob-pw", "Bob", &p.targetId), 0);
  }
  // Destroyed before the base class's server, so both clients are gone before the server is.
  Pair p;
};

TEST_F(RelayTest, JoinAcceptedCarriesThePlace) {
  p.asker.send(Writer(kJoin).i32(11).u32(uint32_t(p.targetId)));
  auto req = p.target.expect(kJoin);
  ASSERT_TRUE(req);
  Reader r = req->reader();
  int32_t joinId = 0, from = 0;
  std::string name;
  ASSERT_TRUE(r.i32(joinId) && r.i32(from) && r.str(name));
  EXPECT_EQ(from, p.askerId);
  EXPECT_EQ(name, "Alice");
  // The target answers with the join id it was sent, while the asker gets the outcome under its
  // own id, 11.
  p.target.send(Writer(kJoinReply)
                    .i32(joinId)
                    .u8(1)
                    .f64(1.5)
                    .f64(2.5)
                    .f64(-3.5)
                    .f32(90)
                    .f32(-10)
                    .str("Secure"));
  auto res = p.asker.expect(kResult);
  ASSERT_TRUE(res);
  r = res->reader();
  int32_t tid = 0;
  uint8_t byte = 0;
  double x = 0, y = 0, z = 0;
  float yaw = 0, pitch = 0;
  std::string world, who;
  ASSERT_TRUE(r.i32(tid) && r.u8(byte) && r.f64(x) && r.f64(y) && r.f64(z) && r.f32(yaw) &&
              r.f32(pitch) && r.str(world) && r.str(who));
  EXPECT_EQ(tid, 11);
  EXPECT_EQ(byte, 0);
  // 1.5, 2.5 and -3.5 have exact binary forms, so plain equality holds after the trip through the
  // frames.
  EXPECT_EQ(x, 1.5);
  EXPECT_EQ(y, 2.5);
  EXPECT_EQ(z, -3.5);
  EXPECT_EQ(yaw, 90.0f);
  EXPECT_EQ(pitch, -10.0f);
  EXPECT_EQ(world, "Secure");
  EXPECT_EQ(who, "bob");
}

TEST_F(RelayTest, JoinDeclinedTimedOutAndUnavailable) {
  // Reads the asker's next result, checks that it belongs to tid and returns its status and name.
  // An unsuccessful join carries no place, so the name follows the status byte directly.
  auto outcome = [&](int32_t tid) {
    auto res = p.asker.expect(kResult, 5000);
    EXPECT_TRUE(res);
    // ASSERT_TRUE cannot be used in a lambda that returns a value, so a missing result is reported
    // by EXPECT_TRUE and returned as 255.
    if (!res) return std::pair<uint8_t, std::string>{255, ""};
    Reader r = res->reader();
    int32_t id = 0;
    uint8_t byte = 0;
    std::string who;
    r.i32(id);
    r.u8(byte);
    r.str(who);
    EXPECT_EQ(id, tid);
    return std::pair<uint8_t, std::string>{byte, who};
  };
  // Declined.
  p.asker.send(Writer(kJoin).i32(1).u32(uint32_t(p.targetId)));
  auto req = p.target.expect(kJoin);
  ASSERT_TRUE(req);
  int32_t joinId = 0;
  req->reader().i32(joinId);
  p.target.send(Writer(kJoinReply).i32(joinId).u8(0));
  EXPECT_EQ(outcome(1), std::make_pair(uint8_t(1), std::string("bob")));
  // A second answer to the same request is ignored.
  p.target.send(
      Writer(kJoinReply).i32(joinId).u8(1).f64(0).f64(0).f64(0).f32(0).f32(0).str("Secure"));
  // Not answered: the relay times out.
  p.asker.send(Writer(kJoin).i32(2).u32(uint32_t(p.targetId)));
  ASSERT_TRUE(p.target.expect(kJoin));
  // The silence also covers the second answer to the first request: had it been relayed, its
  // result would turn up here.
  EXPECT_FALSE(p.asker.next(100)) << "no answer before the time is up";
  server.advance(longer);
  EXPECT_EQ(outcome(2).first, 2);
  // Nobody online under that id, or an unknown id.
  int32_t carolId = 3;  // seeded third, not logged in
  p.asker.send(Writer(kJoin).i32(3).u32(uint32_t(carolId)));
  EXPECT_EQ(outcome(3), std::make_pair(uint8_t(3), std::string("carol")));
  p.asker.send(Writer(kJoin).i32(4).u32(12345));
  EXPECT_EQ(outcome(4).first, 3);
}

TEST_F(RelayTest, JoinTargetLeavingAnswersUnavailable) {
  // Held by pointer so that the test can drop this client's connection halfway through.
  auto carol = std::make_unique<Client>();
  int32_t carolId = 0;
  ASSERT_TRUE(carol->universe(server.universePort));
  ASSERT_EQ(carol->login("carol", "carol-pw", "", &carolId), 0);
  p.asker.send(Writer(kJoin).i32(9).u32(uint32_t(carolId)));
  ASSERT_TRUE(carol->expect(kJoin));
  // Carol leaves only after the join has reached her, so the request is certain to be pending. The
  // answer must come without the clock being advanced.
  carol.reset();
  auto res = p.asker.expect(kResult);
  ASSERT_TRUE(res);
  Reader r = res->reader();
  int32_t tid = 0;
  uint8_t byte = 0;
  ASSERT_TRUE(r.i32(tid) && r.u8(byte));
  EXPECT_EQ(tid, 9);
  EXPECT_EQ(byte, 3);
}

TEST_F(RelayTest, InviteCarriesPlaceAndAnswers) {
  for (uint8_t accept : {uint8_t(1), uint8_t(0)}) {
    // Gives 21 for the accepted round and 20 for the declined one, so a result from one round
    // cannot pass for the other's.
    int32_t tid = 20 + accept;
    p.asker.send(
        Writer(kInvite).i32(tid).i32(p.targetId).f64(4).f64(5).f64(6).f32(45).f32(5).str("Open"));
    auto inv = p.target.expect(kInvite);
    ASSERT_TRUE(inv);
    Reader r = inv->reader();
    int32_t inviteId = 0, from = 0;
    double x = 0, y = 0, z = 0;
    float yaw = 0, pitch = 0;
    std::string world, name;
    ASSERT_TRUE(r.i32(inviteId) && r.i32(from) && r.f64(x) && r.f64(y) && r.f64(z) && r.f32(yaw) &&
                r.f32(pitch) && r.str(world) && r.str(name));
    EXPECT_EQ(from, p.askerId);
    EXPECT_EQ(x, 4);
    EXPECT_EQ(y, 5);
    EXPECT_EQ(z, 6);
    EXPECT_EQ(yaw, 45);
    EXPECT_EQ(pitch, 5);
    EXPECT_EQ(world, "Open");
    EXPECT_EQ(name, "Alice");
    p.target.send(Writer(kInviteReply).i32(inviteId).u8(accept));
    auto res = p.asker.expect(kResult);
    ASSERT_TRUE(res);
    r = res->reader();
    int32_t id = 0;
    uint8_t byte = 0;
    std::string who;
    ASSERT_TRUE(r.i32(id) && r.u8(byte) && r.str(who));
    EXPECT_EQ(id, tid);
    // The two bytes run opposite ways: an accepting reply is 1 and its result is 0, a declining
    // reply is 0 and its result is 1.
    EXPECT_EQ(byte, accept ? 0 : 1);
    EXPECT_EQ(who, "bob");
  }
}

TEST_F(RelayTest, OnlyTheInvitedUserMayAnswer) {
  p.asker.send(
      Writer(kInvite).i32(30).i32(p.targetId).f64(0).f64(0).f64(0).f32(0).f32(0).str("Open"));
  auto inv = p.target.expect(kInvite);
  ASSERT_TRUE(inv);
  int32_t inviteId = 0;
  inv->reader().i32(inviteId);
  p.asker.send(Writer(kInviteReply).i32(inviteId).u8(1));  // not the invited user
  p.asker.send(Writer(kWorldList).i32(0).i32(77));         // answered once both are read
  // Takes the result for 77, which shows that the asker's own reply was read before the clock
  // moves. If that reply had counted, its result would be taken here, and the next one, for 77,
  // would carry 0 instead of 2.
  ASSERT_TRUE(p.asker.expect(kResult));
  server.advance(longer);
  auto res = p.asker.expect(kResult);
  ASSERT_TRUE(res);
  Reader r = res->reader();
  int32_t tid = 0;
  uint8_t byte = 0;
  r.i32(tid);
  r.u8(byte);
  EXPECT_EQ(byte, 2);  // timed out, the impostor's answer did not count
}

TEST_F(UniverseTest, EnterReplyLayout) {
  Client c;
  ASSERT_TRUE(c.universe(server.universePort));
  ASSERT_EQ(c.login("alice", "alice-pw"), 0);
  // "open" must find the world named "Open", since world names are matched without regard to case.
  EnterReply tls = c.requestEnter("Secure"), plain = c.requestEnter("open");
  ASSERT_EQ(tls.status, 0);
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(tls.key.size(), 32u);
  EXPECT_NE(tls.key, plain.key);
  EXPECT_EQ(std::vector<uint8_t>(tls.address, tls.address + 4),
            (std::vector<uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(tls.port, server.worldPort("Secure"));
  EXPECT_EQ(plain.port, server.worldPort("Open"));
  EXPECT_EQ(tls.host, "localhost");
  EXPECT_EQ(plain.host, "");
  // The flag tells the client whether to upgrade: the TLS world has 1 and a host name, the plain
  // world 0 and an empty one.
  EXPECT_EQ(tls.flags, 1);
  EXPECT_EQ(plain.flags, 0);
  EXPECT_NE(tls.session, plain.session);
  EXPECT_NE(c.requestEnter("Nowhere").status, 0);
}

TEST_F(UniverseTest, SessionKeyIsAcceptedOnceAndOnlyForAShortTime) {
  Client u;
  ASSERT_TRUE(u.universe(server.universePort));
  ASSERT_EQ(u.login("alice", "alice-pw"), 0);
  EnterReply e = u.requestEnter("Open");
  Client first, second;
  ASSERT_TRUE(first.world(e));
  uint8_t status = 0;
  // The same reply is used twice, and the first client is still inside, so the refusal shows that
  // the key was spent by the first login.
  EXPECT_FALSE(second.world(e, &status));
  EXPECT_NE(status, 0);

  // A key for one world does not open another.
  EnterReply other = u.requestEnter("Open");
  // The port, flag and host now match a reply for Secure, so the client connects and upgrades as
  // that world requires, and what is left to refuse is the key made for Open.
  other.port = server.worldPort("Secure");
  other.flags = 1;
  other.host = "localhost";
  Client wrong;
  status = 0;
  EXPECT_FALSE(wrong.world(other, &status));
  EXPECT_NE(status, 0);

  // Expired.
  EnterReply late = u.requestEnter("Open");
  // The key is unused and meant for this world; only its age, 11 seconds against 10, rules it out.
  server.advance(longer);
  Client tooLate;
  status = 0;
  EXPECT_FALSE(tooLate.world(late, &status));
  EXPECT_NE(status, 0);
}

TEST_F(UniverseTest, TlsWorldRefusesPlainLoginAndPlainWorldRefusesTls) {
  Client u;
  ASSERT_TRUE(u.universe(server.universePort));
  ASSERT_EQ(u.login("alice", "alice-pw"), 0);
  EnterReply e = u.requestEnter("Secure");
  Client w;
  ASSERT_TRUE(w.connect(e.port));
  // The key is fresh and belongs to this world, so the refusal comes from logging in without TLS.
  // It arrives as a login answer with a status.
  w.send(Writer(kLogin).raw(e.key.data(), 32).str("a").str("b"));
  auto b = w.expect(kLogin);
  ASSERT_TRUE(b);
  uint8_t status = 0;
  b->reader().u8(status);
  EXPECT_NE(status, 0);

  EnterReply p = u.requestEnter("Open");
  Client pw;
  ASSERT_TRUE(pw.connect(p.port));
  pw.send(Writer(kStartTls));
  b = pw.expect(kStartTls);
  ASSERT_TRUE(b);
  status = 0;
  ASSERT_TRUE(b->reader().u8(status));
  EXPECT_NE(status, 0);
}

TEST_F(UniverseTest, WorldPresentsTheWorldCertificate) {
  Client u;
  ASSERT_TRUE(u.universe(server.universePort));
  ASSERT_EQ(u.login("alice", "alice-pw"), 0);
  EnterReply e = u.requestEnter("Secure");
  Client w;
  ASSERT_TRUE(w.connect(e.port));
  w.send(Writer(kStartTls));
  ASSERT_TRUE(w.expect(kStartTls));
  // The mirror image of PresentsTheUniverseCertificateNotTheWorldOne: here the handshake must fail
  // when the client expects the universe's certificate.
  EXPECT_FALSE(w.startTls(pki().universeCert()));
}

}  // namespace
