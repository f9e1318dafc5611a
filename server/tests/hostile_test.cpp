// SPDX-License-Identifier: Apache-2.0
// Attacks a hostile client can make on its own, each bounded in time. The
// attacks on memory and on other users' service run against the program
// itself, so that its resident memory is the server's alone; an honest
// client from another address must be served meanwhile.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "log.hpp"
#include "support.hpp"
#include "tickets.hpp"

using namespace zeldev;
using namespace zeldev::test;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

namespace {

// Bounds for every attack below: the server grows by less than this while
// under attack, and an honest client is served within this.
constexpr long kMaxGrowthKb = 48 * 1024;
#if defined(__SANITIZE_ADDRESS__)
// The sanitized server takes about four times as long over each real
// password hash (1.1 s for a login behind five guesses, 0.2 s without).
constexpr double kHonestMs = 4000;
#else
constexpr double kHonestMs = 2000;
#endif

const char* const kAttacker = "127.0.0.2";

json config(json limits = json::object(), json worldSettings = json::object()) {
  return json{{"limits", limits},
              {"accounts",
               {{{"name", "alice"}, {"password", "alice-pw"}},
                {{"name", "bob"}, {"password", "bob-pw"}},
                {{"name", "carol"}, {"password", "carol-pw"}}}},
              {"worlds",
               {{{"name", "Open"}, {"tls", false}, {"owner", "alice"}, {"settings", worldSettings}},
                {{"name", "Secure"}, {"tls", true}, {"owner", "alice"}}}}};
}

// The honest user: TLS, login, enter and world login, timed from the
// first connect to the world's settings.
double honestVisit(const ServerProcess& s, const std::string& user, const std::string& world) {
  auto t0 = Steady::now();
  Client u, w;
  EXPECT_TRUE(u.universe(s.universePort));
  EXPECT_EQ(u.login(user, user + "-pw"), 0);
  EnterReply e = u.requestEnter(world);
  EXPECT_TRUE(w.world(e));
  return msSince(t0);
}

void report(const char* attack, long growthKb, double honestMs) {
  std::printf("[ attack   ] %s: server grew %ld KiB, honest client served in %.0f ms\n", attack,
              growthKb, honestMs);
  ::testing::Test::RecordProperty("growth_kb", std::to_string(growthKb));
  ::testing::Test::RecordProperty("honest_ms", std::to_string(long(honestMs)));
}

Writer objectAdd(int32_t tid, float x, float z, const std::string& data) {
  Writer w(kObjectAdd);
  w.i32(tid).u8(1).f32(x).f32(0).f32(z).f32(0).f32(0).f32(0);
  w.str("").str("").str("").lstr(data).f32(0).f64(x).f64(0).f64(z);
  return w;
}

uint8_t resultOf(Client& c, int32_t tid) {
  for (;;) {
    auto b = c.expect(kResult, 5000);
    if (!b) return 255;
    Reader r = b->reader();
    int32_t got = 0;
    uint8_t byte = 255;
    if (r.i32(got) && got == tid && r.u8(byte)) return byte;
  }
}

// Item: frames behind a login that is being checked stay in the socket.
TEST(Hostile, FramesBehindALoginAreNotBufferedWhileItIsChecked) {
  ServerProcess s(config());  // the real password hash: logins take a while
  ASSERT_TRUE(s.running());
  const long base = s.rssKb();
  // Every login first, so that all of them are being checked while the
  // frames behind them arrive.
  std::string login =
      Writer(kLogin).u8(1).str("alice").str("wrong").str("").str("").str("").frame();
  std::string flood, filler(kMaxBody - 1, 'x');
  for (int i = 0; i < 256; ++i) flood += Writer(200).raw(filler.data(), filler.size()).frame();
  std::vector<std::unique_ptr<Client>> attackers;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<Client>();
    c->source = kAttacker;
    ASSERT_TRUE(c->universe(s.universePort));
    c->sendRaw(login);
    attackers.push_back(std::move(c));
  }
  // All at once, as many hosts would: 16 MiB each, of which the server is
  // not to take more than its socket buffers hold.
  std::vector<std::thread> senders;
  for (auto& c : attackers) {
    c->sendTimeout(300);
    senders.emplace_back([&c, &flood] { c->sendRaw(flood); });
  }
  for (auto& t : senders) t.join();
  double honest = honestVisit(s, "carol", "Open");
  long growth = s.peakRssKb() - base;
  report("256 frames of 64 KiB behind a wrong login, 40 connections", growth, honest);
  EXPECT_LT(growth, kMaxGrowthKb);
  EXPECT_LT(honest, kHonestMs);
}

// Item: connections that never log in neither stay nor crowd others out.
TEST(Hostile, ConnectionsThatNeverLogInAreCappedAndDropped) {
  ServerProcess s(
      config({{"handshake_seconds", 2}, {"max_connections", 40}, {"max_pending_per_address", 8}}),
      {"--fast-hash"});
  ASSERT_TRUE(s.running());
  const long base = s.rssKb();
  auto t0 = Steady::now();
  std::vector<std::unique_ptr<Client>> tls, world;
  for (int i = 0; i < 30; ++i) {
    auto u = std::make_unique<Client>();
    u->source = kAttacker;
    // Those over the cap are closed at once, so their handshake fails.
    if (u->universe(s.universePort)) tls.push_back(std::move(u));
    auto w = std::make_unique<Client>();
    w->source = kAttacker;
    ASSERT_TRUE(w->connect(s.worldPort("Open")));
    world.push_back(std::move(w));
  }
  EXPECT_EQ(tls.size(), 8u);
  size_t refused = 0;
  for (size_t i = 0; i < world.size(); ++i) refused += world[i]->closedByServer(i < 8 ? 0 : 1000);
  EXPECT_EQ(refused, 22u);

  double honest = honestVisit(s, "alice", "Open");
  // Frames do not buy time: the deadline counts from the connect.
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    for (auto& c : tls) c->send(Writer(kHeartbeat).i32(0));
    for (size_t i = 0; i < 8; ++i) world[i]->send(Writer(kHeartbeat).i32(0));
  }
  for (auto& c : tls) EXPECT_TRUE(c->closedByServer(4000));
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(world[i]->closedByServer(4000));
  EXPECT_LT(msSince(t0), 6000);
  long growth = s.peakRssKb() - base;
  report("60 connections that never log in, from one address", growth, honest);
  EXPECT_LT(growth, kMaxGrowthKb);
  EXPECT_LT(honest, kHonestMs);
}

// Item: failed logins are throttled per address and per account, and an
// honest login is not queued behind them.
TEST(Hostile, GuessingIsSlowAndAnHonestLoginGoesFirst) {
  ServerProcess s(config({{"failed_login_burst", 5}, {"failed_login_interval_seconds", 5}}));
  ASSERT_TRUE(s.running());
  const long base = s.rssKb();
  std::string guesses;
  for (int i = 0; i < 10; ++i)
    guesses += Writer(kLogin).u8(1).str("bob").str("guess").str("").str("").str("").frame();
  auto t0 = Steady::now();
  std::vector<std::unique_ptr<Client>> attackers;
  for (int i = 0; i < 30; ++i) {
    auto c = std::make_unique<Client>();
    c->source = kAttacker;
    ASSERT_TRUE(c->universe(s.universePort));
    c->sendRaw(guesses);
    attackers.push_back(std::move(c));
  }
  double honest = honestVisit(s, "alice", "Open");
  // Guesses from further addresses at the same account meet its bucket.
  std::vector<std::unique_ptr<Client>> spread;
  for (int i = 3; i < 11; ++i) {
    auto c = std::make_unique<Client>();
    c->source = "127.0.0." + std::to_string(i);
    ASSERT_TRUE(c->universe(s.universePort));
    c->sendRaw(guesses);
    spread.push_back(std::move(c));
  }
  // The account's owner, from an address that has not failed, is not held.
  auto t1 = Steady::now();
  Client owner;
  ASSERT_TRUE(owner.universe(s.universePort));
  EXPECT_EQ(owner.login("bob", "bob-pw"), 0);
  double ownerMs = msSince(t1);

  std::this_thread::sleep_for(std::chrono::milliseconds(3000) - (Steady::now() - t0));
  auto answered = [](std::vector<std::unique_ptr<Client>>& cs) {
    int n = 0;
    for (auto& c : cs)
      while (c->next(10)) ++n;
    return n;
  };
  int fromOne = answered(attackers), fromMany = answered(spread);
  long growth = s.peakRssKb() - base;
  report("300 wrong logins from one address, 80 from eight more", growth, honest);
  // Five at once and one more per five seconds, per address and account.
  EXPECT_LE(fromOne, 7) << "of 300 guesses from one address";
  EXPECT_LE(fromMany, 8 + 6) << "of 80 guesses from eight addresses";
  EXPECT_LT(honest, kHonestMs);
  EXPECT_LT(ownerMs, kHonestMs);
  EXPECT_LT(growth, kMaxGrowthKb);
}

// Item: a cell full of large objects is answered as the client reads, to
// any number of slow readers.
TEST(Hostile, ACellOfLargeObjectsIsStreamedToSlowReaders) {
  ServerProcess s(config({{"max_output_bytes", 1 << 20}}), {"--fast-hash"});
  ASSERT_TRUE(s.running());
  auto builder = enterAs(s.universePort, "alice", "Open");
  ASSERT_TRUE(builder);
  std::string data(60000, 'd');
  const int kObjects = 40;  // 2.4 MB, over the output limit
  for (int i = 0; i < kObjects; ++i) {
    builder->world.send(objectAdd(i, 1 + 0.1f * float(i), 1, data));
    ASSERT_EQ(resultOf(builder->world, i), ObjectResult::kOk);
  }
  const long base = s.rssKb();
  std::vector<std::unique_ptr<Avatar>> readers;
  for (int i = 0; i < 6; ++i) {
    auto r = enterAs(s.universePort, i % 2 ? "bob" : "carol", "Open");
    ASSERT_TRUE(r);
    r->world.send(Writer(kCell).i32(0).i32(0).i32(0));
    readers.push_back(std::move(r));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // none reads yet
  double honest = honestVisit(s, "alice", "Secure");
  for (auto& r : readers) {
    int objects = 0;
    for (;;) {
      auto b = r->world.next(5000);
      ASSERT_TRUE(b) << "after " << objects << " objects";
      if (b->type == kObject) ++objects;
      if (b->type == kCell) break;
    }
    EXPECT_EQ(objects, kObjects);
  }
  long growth = s.peakRssKb() - base;
  report("six slow readers of a 2.4 MB cell", growth, honest);
  EXPECT_LT(growth, kMaxGrowthKb);
  EXPECT_LT(honest, kHonestMs);
}

// Item: URLs over the client's limit are dropped, and messages aimed at one
// session or user come at a bounded rate, so nobody can flood another off.
TEST(Hostile, MessagesAimedAtOneSessionAreCappedAndLimited) {
  ServerProcess s(config({{"max_directed_per_second", 50},
                          {"max_output_bytes", 1 << 20},
                          {"max_messages_per_second", 100000}}),
                  {"--fast-hash"});
  ASSERT_TRUE(s.running());
  auto attacker = enterAs(s.universePort, "alice", "Open");
  auto victim = enterAs(s.universePort, "bob", "Open");
  ASSERT_TRUE(attacker && victim);

  attacker->world.send(Writer(kUrl).i32(victim->session).u8(0).lstr(std::string(2049, 'x')));
  attacker->world.send(Writer(kUrl).i32(victim->session).u8(0).lstr(std::string(2048, 'u')));
  auto url = victim->world.expect(kUrl);
  ASSERT_TRUE(url);
  int32_t from = 0;
  uint8_t frame = 0;
  std::string u;
  Reader r = url->reader();
  ASSERT_TRUE(r.i32(from) && r.u8(frame) && r.lstr(u));
  EXPECT_EQ(u, std::string(2048, 'u'));

  const long base = s.rssKb();
  auto t0 = Steady::now();
  std::string flood;
  for (int i = 0; i < 3000; ++i)  // 6 MB, over the victim's output limit
    flood += Writer(kUrl).i32(victim->session).u8(0).lstr(std::string(2048, 'u')).frame();
  attacker->world.sendRaw(flood);
  std::string asks;
  for (int i = 0; i < 500; ++i) asks += Writer(kJoin).i32(i).i32(victim->userId).frame();
  attacker->universe.sendRaw(asks);
  double honest = honestVisit(s, "carol", "Open");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double seconds = msSince(t0) / 1000;

  int urls = 0, joins = 0, refusedJoins = 0;
  while (auto b = victim->world.next(300)) urls += b->type == kUrl;
  while (auto b = victim->universe.next(300)) joins += b->type == kJoin;
  for (int i = 0; i < 500 - joins; ++i) {
    auto b = attacker->universe.expect(kResult, 1000);
    uint8_t byte = 255;
    Reader rr = b ? b->reader() : Reader(nullptr, 0);
    int32_t tid = 0;
    if (b && rr.i32(tid) && rr.u8(byte) && byte == RelayResult::kUnavailable) ++refusedJoins;
  }
  // Twice the rate at once, then the rate.
  int bound = int(100 + 50 * seconds) + 5;
  EXPECT_LE(urls, bound);
  EXPECT_GE(urls, 90);
  EXPECT_LE(joins, bound);
  EXPECT_EQ(refusedJoins, 500 - joins);
  // The victim is still there and served.
  victim->world.send(Writer(kChat).str("still here"));
  EXPECT_TRUE(victim->world.expect(kChat));
  long growth = s.peakRssKb() - base;
  report("3,000 URLs and 500 join requests at one user", growth, honest);
  EXPECT_LT(growth, kMaxGrowthKb);
  EXPECT_LT(honest, kHonestMs);
}

// Item: a client's string never forges or hides in a log line.
TEST(Hostile, ClientStringsCannotForgeLogLines) {
  ServerProcess s(config(), {"--fast-hash"});
  ASSERT_TRUE(s.running());
  Client c;
  ASSERT_TRUE(c.universe(s.universePort));
  const std::string forged = "2026-01-01 00:00:00 zel-devserver: login ok: user alice (1) as root";
  EXPECT_EQ(c.login("eve\n" + forged + "\r\x1b[2J", "x"), 2);
  auto t0 = Steady::now();
  std::string log;
  while ((log = s.log()).find("unknown user") == std::string::npos && msSince(t0) < 3000)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(log.find("unknown user 'eve\\x0a2026-01-01 00:00:00 zel-devserver: login ok"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("root\\x0d\\x1b[2J'"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
}

TEST(LogEscape, ControlAndNonPrintableBytesAreEscapedAndUtf8Kept) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[31m del\x7f", "esc\\x1b[31m del\\x7f"},
      {"back\\x0a", "back\\x5cx0a"},  // a literal escape cannot pass for one
      {"caf\xc3\xa9 \xf0\x9f\x99\x82", "caf\xc3\xa9 \xf0\x9f\x99\x82"},  // UTF-8 stays
      {"c1\xc2\x85 ls\xe2\x80\xa8", "c1\\xc2\\x85 ls\\xe2\\x80\\xa8"},   // NEL, line separator
      {"bad\xff\xc3", "bad\\xff\\xc3"},                                  // not UTF-8, cut short
      {"over\xc0\xaf long\xed\xa0\x80",
       "over\\xc0\\xaf long\\xed\\xa0\\x80"},  // overlong, surrogate
  };
  for (auto& c : cases) EXPECT_EQ(escapeForLog(c.in), c.out) << c.in;
}

// Item: TLS 1.2 only with ECDHE and authenticated encryption.
TEST(Hostile, WeakTls12SuitesAreRefused) {
  DevServer server{standardSeed()};
  struct Case {
    const char* ciphers;
    bool accepted;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-SHA", false},                                  // CBC with SHA-1
      {"ECDHE-ECDSA-AES256-SHA384", false},                               // CBC
      {"AES128-SHA:AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256", false},  // no forward secrecy
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
  };
  for (auto& c : cases) {
    Client cl;
    ASSERT_TRUE(cl.connect(server.universePort));
    cl.send(Writer(kStartTls));
    ASSERT_TRUE(cl.next());
    EXPECT_EQ(cl.startTls(pki().universeCert(), TLS1_2_VERSION, "localhost", c.ciphers), c.accepted)
        << c.ciphers;
  }
  Client modern;
  ASSERT_TRUE(modern.universe(server.universePort));
  EXPECT_EQ(modern.tlsVersion(), TLS1_3_VERSION);
}

// Item: every reply that carries an object fits one frame whole.
TEST(Hostile, AnObjectWhoseGetReplyWouldNotFitIsRefused) {
  DevServer server{standardSeed()};
  auto a = enterAs(server, "alice", "Open");
  ASSERT_TRUE(a);
  // With empty strings the object record is 75 bytes and the get reply 76
  // besides the data: at 65,460 bytes the record fits and the reply not.
  a->world.send(objectAdd(1, 1, 1, std::string(65460, 'd')));
  EXPECT_EQ(resultOf(a->world, 1), ObjectResult::kInvalid);
  a->world.send(objectAdd(2, 1, 1, std::string(65459, 'e')));
  auto b = a->world.expect(kResult);
  ASSERT_TRUE(b);
  Reader r = b->reader();
  int32_t tid = 0, id = 0;
  uint8_t byte = 255;
  ASSERT_TRUE(r.i32(tid) && r.u8(byte) && r.i32(id));
  ASSERT_EQ(byte, ObjectResult::kOk);
  a->world.send(Writer(kObjectGet).i32(3).i32(id));
  auto got = a->world.expect(kResult);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes.size() + 1, kMaxBody);
  Reader g = got->reader();
  g.i32(tid);
  ASSERT_EQ(tid, 3);
  uint8_t type = 0;
  int32_t gid = 0, time = 0, owner = 0;
  float f = 0;
  std::string model, action, description, data;
  double x = 0, y = 0, z = -1;
  ASSERT_TRUE(g.u8(byte) && g.i32(gid) && g.u8(type));
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(g.f32(f));
  ASSERT_TRUE(g.i32(time) && g.i32(owner) && g.str(model) && g.str(action) && g.str(description) &&
              g.lstr(data) && g.f64(x) && g.f64(y) && g.f64(z));
  EXPECT_EQ(data.size(), 65459u);
  EXPECT_EQ(z, 1.0);  // the last field is there
}

TEST(Quotas, ObjectsOverTheirQuotasAreRefused) {
  Options o;
  o.maxObjectDataBytes = 1000;
  o.maxStoragePerUser = 2500;
  o.maxStoragePerWorld = 4000;
  DevServer server{standardSeed(), o};
  auto alice = enterAs(server, "alice", "Open");
  auto bob = enterAs(server, "bob", "Open");
  ASSERT_TRUE(alice && bob);
  struct Case {
    Avatar* who;
    size_t bytes;
    uint8_t expected;
    const char* why;
  } cases[] = {
      {alice.get(), 1001, ObjectResult::kInvalid, "data over its limit"},
      {alice.get(), 1000, ObjectResult::kOk, "data at its limit"},
      {alice.get(), 1000, ObjectResult::kOk, "2,000 of alice's 2,500"},
      {alice.get(), 600, ObjectResult::kInvalid, "over alice's 2,500"},
      {bob.get(), 1000, ObjectResult::kOk, "3,000 of the world's 4,000"},
      {bob.get(), 1000, ObjectResult::kOk, "the world's 4,000"},
      {bob.get(), 1, ObjectResult::kInvalid, "over the world's 4,000"},
  };
  int32_t tid = 10;
  for (auto& c : cases) {
    c.who->world.send(objectAdd(++tid, 1, 1, std::string(c.bytes, 'q')));
    EXPECT_EQ(resultOf(c.who->world, tid), c.expected) << c.why;
  }
}

TEST(Quotas, TerrainNodesOverTheWorldsQuotaAreRefused) {
  Options o;
  o.maxTerrainNodesPerWorld = 20;
  DevServer server{standardSeed(), o};
  auto open = enterAs(server, "alice", "Open");  // the owner may set terrain
  auto secure = enterAs(server, "alice", "Secure");
  ASSERT_TRUE(open && secure);
  auto set = [](Avatar& a, int32_t tid, int node) {
    a.world.send(Writer(kTerrainNodeSet)
                     .i32(tid)
                     .i32(node / 16)
                     .i32(0)
                     .u8(uint8_t(node % 4))
                     .u8(uint8_t(node / 4 % 4))
                     .i32(0)
                     .raw(std::string(384, '\1').data(), 384));
    return resultOf(a.world, tid);
  };
  for (int node = 0; node < 20; ++node)
    ASSERT_EQ(set(*open, 100 + node, node), TerrainResult::kOk) << "node " << node;
  struct Case {
    Avatar* who;
    int node;
    uint8_t expected;
    const char* why;
  } cases[] = {
      {open.get(), 20, TerrainResult::kFull, "a 21st node"},
      {open.get(), 5, TerrainResult::kOk, "a node set again takes no more room"},
      {secure.get(), 0, TerrainResult::kOk, "another world's quota"},
      {open.get(), 21, TerrainResult::kFull, "still full"},
  };
  int32_t tid = 200;
  for (auto& c : cases) EXPECT_EQ(set(*c.who, ++tid, c.node), c.expected) << c.why;
  // The refused node was not stored: tile (1, 0) holds nodes 16 to 19 (its
  // first row) and answers -1 for node 20, the first of its second row.
  open->world.send(Writer(kTerrainQuery).i32(300).i32(1).i32(0));
  auto answer = open->world.expect(kTerrainQuery);
  ASSERT_TRUE(answer);
  Reader r = answer->reader();
  int32_t t = 0, status = -1, tx = 0, tz = 0, revision = 0;
  ASSERT_TRUE(r.i32(t) && r.i32(status) && r.i32(tx) && r.i32(tz));
  char cells[384];
  for (int node = 16; node < 20; ++node) {
    ASSERT_TRUE(r.i32(revision) && revision == 1 && r.raw(cells, sizeof cells)) << node;
  }
  ASSERT_TRUE(r.i32(revision));
  EXPECT_EQ(revision, -1);
}

// The totals behind the quotas are counted once when a database from
// before them is opened, then kept by every write.
TEST(Quotas, TotalsAreCountedForADatabaseThatLackedThem) {
  std::string dir =
      std::filesystem::temp_directory_path() / ("zel-totals-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string db = dir + "/store.sqlite3";
  auto add = [](Store& s, int world, int owner, size_t bytes) {
    Object o;
    o.world = world;
    o.owner = owner;
    o.model = "m";
    o.data = std::string(bytes, 'd');
    return s.addObject(o);
  };
  {
    Store s(db);
    add(s, 1, 7, 99);
    add(s, 1, 8, 9);
    add(s, 2, 7, 49);
    for (int nx = 0; nx < 3; ++nx) s.setTerrainNode(1, 0, 0, nx, 0, std::string(384, '\0'));
    s.setTerrainNode(1, 0, 0, 0, 0, std::string(384, '\1'));  // again: still 3
  }
  sqlite3* side = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &side), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(side,
                         "DROP TABLE totals; DROP TRIGGER objects_added; DROP TRIGGER "
                         "objects_removed; DROP TRIGGER objects_changed; DROP TRIGGER "
                         "terrain_added; DROP TRIGGER terrain_removed;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(side);
  {
    Store s(db);
    EXPECT_EQ(s.storageOfOwner(7), 150);
    EXPECT_EQ(s.storageOfOwner(8), 10);
    EXPECT_EQ(s.storageOfWorld(1), 110);
    EXPECT_EQ(s.storageOfWorld(2), 50);
    EXPECT_EQ(s.terrainNodeCount(1), 3);
    // And kept from then on: a change that grows an object, a delete.
    int id = add(s, 2, 8, 0);
    auto o = s.object(id);
    o->data = std::string(20, 'e');
    s.updateObject(*o);
    EXPECT_EQ(s.storageOfOwner(8), 31);
    EXPECT_EQ(s.storageOfWorld(2), 71);
    s.deleteObject(id);
    EXPECT_EQ(s.storageOfOwner(8), 10);
    EXPECT_EQ(s.storageOfWorld(2), 50);
  }
  std::filesystem::remove_all(dir);
}

// Item: an object and its cell's revision are written together or not at
// all.
TEST(Atomicity, AnObjectIsNotStoredWhenItsCellRevisionCannotBe) {
  std::string dir =
      std::filesystem::temp_directory_path() / ("zel-atomic-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string db = dir + "/store.sqlite3";
  {
    DevServer server{standardSeed(), Options{}, db};
    auto a = enterAs(server, "alice", "Open");
    ASSERT_TRUE(a);
    sqlite3* side = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &side), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(side,
                           "CREATE TRIGGER no_insert BEFORE INSERT ON cells BEGIN SELECT "
                           "RAISE(ABORT, 'disk full'); END;"
                           "CREATE TRIGGER no_update BEFORE UPDATE ON cells BEGIN SELECT "
                           "RAISE(ABORT, 'disk full'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    a->world.send(objectAdd(1, 1, 1, "x"));
    EXPECT_FALSE(a->world.expect(kResult, 500));  // the request failed
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(side, "SELECT count(*) FROM objects", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 0);
    sqlite3_finalize(st);
    sqlite3_close(side);
  }
  std::filesystem::remove_all(dir);
}

TEST(Sessions, IdsNeverRepeatWhileHeldEvenPastTheWireLimit) {
  Tickets t;
  auto far = Clock::time_point::max();
  int first = t.issue("k1", {1, "a", 1, 0, far});
  EXPECT_EQ(first, 1);
  EXPECT_EQ(t.issue("k2", {2, "b", 1, 0, far}), 2);
  t.skipTo(int64_t(INT32_MAX) - 1);
  EXPECT_EQ(t.issue("k3", {3, "c", 1, 0, far}), INT32_MAX);
  // Past the last 32-bit id: 1 and 2 are still held, so 3 comes next.
  EXPECT_EQ(t.issue("k4", {4, "d", 1, 0, far}), 3);
  t.release(1);
  t.skipTo(int64_t(INT32_MAX));
  EXPECT_EQ(t.issue("k5", {5, "e", 1, 0, far}), 1);
  // An expired ticket frees its id as well.
  auto soon = Clock::time_point{} + std::chrono::seconds(1);
  EXPECT_EQ(t.issue("k6", {6, "f", 1, 0, soon}), 4);
  t.expire(soon + std::chrono::seconds(1));
  t.skipTo(int64_t(INT32_MAX) + 3);
  EXPECT_EQ(t.issue("k7", {7, "g", 1, 0, far}), 4);
}

}  // namespace
