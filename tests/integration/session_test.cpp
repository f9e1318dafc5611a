// SPDX-License-Identifier: Apache-2.0
// The universe and world sessions over real sockets and TLS, against scripted
// peers: blocking connect, login and enter, and every way an enter can fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "instance.h"
#include "scripted_peer.h"
#include "zel.h"

using namespace std::chrono_literals;
using zeltest::BodyBuilder;
using zeltest::PeerOptions;
using zeltest::ScriptedPeer;
using Bytes = std::vector<uint8_t>;

namespace {

// Answers requests from another thread while the test thread blocks inside
// the library; records the bodies it saw for the test to check afterwards.
class Responder {
 public:
  ~Responder() { join(); }
  void answerLater(ScriptedPeer& peer, std::function<Bytes(const Bytes&)> reply) {
    threads_.emplace_back([this, &peer, reply] {
      auto body = peer.nextBody(8s);
      if (!body) {
        missed_ = true;
        return;
      }
      seen_.push_back(*body);
      Bytes out = reply(*body);
      if (!out.empty()) peer.send(out);
    });
  }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  const std::vector<Bytes>& seen() const { return seen_; }
  bool missed() const { return missed_; }

 private:
  std::vector<std::thread> threads_;
  std::vector<Bytes> seen_;
  std::atomic<bool> missed_{false};
};

Bytes enterReply(uint16_t port, const std::string& host, uint8_t flags, int session,
                 uint8_t keyByte = 0x5A) {
  BodyBuilder b(ZEL_MSG_ENTER);
  b.u8(0);
  for (int i = 0; i < 32; ++i) b.u8(keyByte);
  b.u8(127).u8(0).u8(0).u8(1).u16(port).str(host).u8(flags).i32(session);
  return b;
}

Bytes loginAnswer(uint8_t status, int userId, const std::string& name) {
  BodyBuilder b(ZEL_MSG_LOGIN);
  b.u8(status).i32(userId);
  if (status == 0) b.str(name);
  return b;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    instance = zel_create(nullptr);
    zel_string_set(instance, ZEL_APPLICATION_NAME, "tester");
    zel_string_set(instance, ZEL_APPLICATION_VERSION, "1.0");
  }
  void TearDown() override { zel_destroy(instance); }

  // Blocking connect and login against the universe peer.
  void connectAndLogin() {
    ASSERT_EQ(zel_connect_universe(instance, "localhost", universe.port()), ZEL_RC_SUCCESS);
    ASSERT_EQ(universe.nextBody(), Bytes({ZEL_MSG_START_TLS}));
    responder.answerLater(universe, [](const Bytes&) { return loginAnswer(0, 7, "Avatar"); });
    ASSERT_EQ(zel_login(instance, "user", "secret", "Avatar"), ZEL_RC_SUCCESS);
    responder.join();
    ASSERT_FALSE(responder.missed());
    EXPECT_EQ(responder.seen().back(), Bytes(BodyBuilder(ZEL_MSG_LOGIN)
                                                 .u8(1)
                                                 .str("user")
                                                 .str("secret")
                                                 .str("Avatar")
                                                 .str("tester")
                                                 .str("1.0")));
    EXPECT_EQ(zel_int(instance, ZEL_MY_USER_ID), 7);
    EXPECT_STREQ(zel_string(instance, ZEL_MY_NAME), "Avatar");
  }

  // A blocking enter whose universe answer points at a world peer.
  int enter(const std::string& world, const Bytes& reply) {
    responder.answerLater(universe, [reply](const Bytes&) { return reply; });
    const int rc = zel_enter(instance, world.c_str());
    responder.join();
    return rc;
  }

  ScriptedPeer universe{PeerOptions::universe()};
  Responder responder;
  zel_instance instance = nullptr;
};

Bytes worldLoginBody(uint8_t keyByte) {
  BodyBuilder b(ZEL_MSG_LOGIN);
  for (int i = 0; i < 32; ++i) b.u8(keyByte);
  b.str("tester").str("1.0");
  return b;
}

}  // namespace

TEST_F(Session, BlockingEnterIntoAPlainWorld) {
  connectAndLogin();
  ScriptedPeer world(PeerOptions::plain());
  Responder worldSide;
  worldSide.answerLater(world, [](const Bytes&) { return Bytes({ZEL_MSG_LOGIN, 0}); });
  EXPECT_EQ(enter("plainland", enterReply(world.port(), "", 0, 42)), ZEL_RC_SUCCESS);
  worldSide.join();
  ASSERT_EQ(worldSide.seen().size(), 1u);
  EXPECT_EQ(worldSide.seen()[0], worldLoginBody(0x5A));
  EXPECT_EQ(responder.seen().back(), Bytes(BodyBuilder(ZEL_MSG_ENTER).str("plainland")));
  EXPECT_EQ(zel_int(instance, ZEL_MY_SESSION), 42);

  // The world takes requests now.
  EXPECT_EQ(zel_say(instance, "hi"), ZEL_RC_SUCCESS);
  EXPECT_EQ(world.nextBody(), Bytes({ZEL_MSG_CHAT, 2, 'h', 'i'}));
}

// An on-path peer answers a TLS world's start-TLS request with a plain world
// login reply and an avatar. Taken, they would complete the enter without a
// handshake and every request after it would go out in the clear. The enter
// fails as a TLS failure, the avatar is never seen, and nothing more leaves
// the client on that connection.
TEST_F(Session, TlsWorldAnsweredInPlainIsNeverEntered) {
  connectAndLogin();
  ScriptedPeer world(PeerOptions::plain());
  static int avatars;
  avatars = 0;
  zel_event_set(instance, ZEL_EVENT_AVATAR_ADD, [](zel_instance, zel_event_t) { ++avatars; });
  Bytes start;
  std::thread forger([&] {
    if (auto b = world.nextBody(8s)) start = *b;
    Bytes out = zeltest::frame({ZEL_MSG_LOGIN, 0});
    const Bytes avatar = zeltest::frame(BodyBuilder(ZEL_MSG_AVATAR_ADD)
                                            .i32(4)
                                            .f32(1)
                                            .f32(2)
                                            .f32(3)
                                            .f32(0)
                                            .f32(0)
                                            .i32(1)
                                            .str("Mallory"));
    out.insert(out.end(), avatar.begin(), avatar.end());
    world.sendRaw(out);
  });
  EXPECT_EQ(enter("tlsland", enterReply(world.port(), "localhost", 1, 5)), ZEL_RC_TLS_ERROR);
  forger.join();
  EXPECT_THAT(zel_error_detail(instance),
              ::testing::HasSubstr("arrived in plain on the world connection before its TLS"));
  EXPECT_EQ(start, Bytes({ZEL_MSG_START_TLS}));
  EXPECT_EQ(zel_say(instance, "secret"), ZEL_RC_NOT_IN_WORLD);
  const auto end = std::chrono::steady_clock::now() + 200ms;
  while (std::chrono::steady_clock::now() < end) zel_wait(instance, 10);
  EXPECT_EQ(avatars, 0);
  EXPECT_FALSE(world.nextBody(100ms).has_value());
  EXPECT_TRUE(world.waitDisconnected());
}

// A chat handler destroys its own instance, on the default back end, whose
// select loop (owned by the instance) is running the handler: the release
// waits until zel_wait has left that loop. A second chat that arrived with
// the first is never delivered.
TEST_F(Session, ChatHandlerDestroysItsOwnInstance) {
  connectAndLogin();
  ScriptedPeer world(PeerOptions::plain());
  Responder worldSide;
  worldSide.answerLater(world, [](const Bytes&) { return Bytes({ZEL_MSG_LOGIN, 0}); });
  ASSERT_EQ(enter("plainland", enterReply(world.port(), "", 0, 42)), ZEL_RC_SUCCESS);
  worldSide.join();
  static int chats;
  static int refused;
  chats = 0;
  refused = 0;
  zel_event_set(instance, ZEL_EVENT_CHAT, [](zel_instance i, zel_event_t) {
    ++chats;
    EXPECT_STREQ(zel_string(i, ZEL_CHAT_MESSAGE), "bye");
    EXPECT_EQ(zel_destroy(i), ZEL_RC_SUCCESS);
    refused = zel_say(i, "after");
  });
  const Bytes line = zeltest::frame(BodyBuilder(ZEL_MSG_CHAT).str("Bob").str("bye").i32(1).u8(0));
  Bytes two = line;
  two.insert(two.end(), line.begin(), line.end());
  ASSERT_TRUE(world.sendRaw(two));
  int rc = ZEL_RC_SUCCESS;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (chats == 0 && std::chrono::steady_clock::now() < deadline) rc = zel_wait(instance, 10);
  ASSERT_EQ(chats, 1);
  instance = nullptr;  // released by the library; the fixture must not destroy it
  EXPECT_EQ(rc, ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(refused, ZEL_RC_INVALID_INDEX);
  EXPECT_TRUE(world.waitDisconnected());
  EXPECT_TRUE(universe.waitDisconnected());
}

TEST_F(Session, BlockingEnterIntoATlsWorld) {
  connectAndLogin();
  ScriptedPeer world(PeerOptions::world());
  // The world peer answers start-TLS itself; the login then comes inside TLS.
  Bytes start, login;
  std::thread loginAnswerer([&] {
    if (auto b = world.nextBody(8s)) start = *b;
    if (auto b = world.nextBody(8s)) login = *b;
    if (!login.empty()) world.send({ZEL_MSG_LOGIN, 0});
  });
  EXPECT_EQ(enter("tlsland", enterReply(world.port(), "localhost", 1, 5)), ZEL_RC_SUCCESS);
  loginAnswerer.join();
  EXPECT_EQ(start, Bytes({ZEL_MSG_START_TLS}));
  EXPECT_EQ(login, worldLoginBody(0x5A));
  EXPECT_EQ(world.tlsVersion(), "TLSv1.2");
  EXPECT_EQ(zel_int(instance, ZEL_MY_SESSION), 5);
  EXPECT_EQ(zel_say(instance, "x"), ZEL_RC_SUCCESS);
  EXPECT_EQ(world.nextBody(), Bytes({ZEL_MSG_CHAT, 1, 'x'}));
}

TEST_F(Session, EnterFailures) {
  connectAndLogin();

  // Refused by the universe.
  EXPECT_EQ(enter("nowhere", {ZEL_MSG_ENTER, 3}), ZEL_RC_ENTER_REFUSED);
  EXPECT_EQ(davize::ZELInstance_::from(instance)->world(), nullptr);

  // Nobody listens at the world's port.
  uint16_t closedPort;
  {
    ScriptedPeer gone(PeerOptions::plain());
    closedPort = gone.port();
  }
  EXPECT_EQ(enter("closed", enterReply(closedPort, "", 0, 1)), ZEL_RC_CONNECTION_ERROR);
  // Refused asynchronously on loopback: the back end reports -1.
  EXPECT_EQ(zel_int(instance, ZEL_DISCONNECT_ERROR_CODE), -1);
  EXPECT_EQ(
      std::string(zel_error_detail(instance)),
      "connection to 127.0.0.1 port " + std::to_string(closedPort) + " failed: Connection refused");
  EXPECT_EQ(zel_say(instance, "x"), ZEL_RC_NOT_IN_WORLD);
  EXPECT_STREQ(zel_error_detail(instance),
               "not in a world (no world connection, or its enter has not completed)");

  // The world refuses TLS.
  {
    ScriptedPeer world(PeerOptions::world(1));
    EXPECT_EQ(enter("notls", enterReply(world.port(), "localhost", 1, 1)), ZEL_RC_TLS_ERROR);
    EXPECT_STREQ(zel_error_detail(instance), "the world server refused to start TLS (status 1)");
    EXPECT_EQ(zel_say(instance, "x"), ZEL_RC_NOT_IN_WORLD);
  }

  // A world whose certificate comes from the universe authorities.
  {
    PeerOptions o = PeerOptions::world();
    o.certChainFile = zeltest::pkiFile("universe-server-chain.pem");
    o.keyFile = zeltest::pkiFile("universe-server.key");
    ScriptedPeer world(o);
    EXPECT_EQ(enter("wrongca", enterReply(world.port(), "localhost", 1, 1)), ZEL_RC_TLS_ERROR);
    EXPECT_STREQ(zel_error_detail(instance),
                 "TLS handshake with localhost failed: certificate not trusted (not issued by an "
                 "authority of the world trust bundle)");
  }

  // The world refuses the login: the bot is not in it, nothing more goes there.
  {
    ScriptedPeer world(PeerOptions::plain());
    Responder worldSide;
    worldSide.answerLater(world, [](const Bytes&) { return Bytes({ZEL_MSG_LOGIN, 5}); });
    EXPECT_EQ(enter("refusing", enterReply(world.port(), "", 0, 1)), ZEL_RC_WORLD_LOGIN_REFUSED);
    EXPECT_STREQ(zel_error_detail(instance), "the world server refused the world login (status 5)");
    worldSide.join();
    EXPECT_EQ(zel_say(instance, "x"), ZEL_RC_NOT_IN_WORLD);
  }
}

TEST_F(Session, EnterTimesOutWhenTheWorldNeverAnswers) {
  connectAndLogin();
  ScriptedPeer world(PeerOptions::plain());
  // Time runs a second per read of the clock, so the 20 seconds pass at once.
  struct Ticker {
    static std::time_t tick(void* p) { return ++*static_cast<std::time_t*>(p); }
  };
  std::time_t fake = std::time(nullptr);
  davize::ZELInstance_::from(instance)->clock = davize::Clock{Ticker::tick, &fake};
  EXPECT_EQ(enter("silent", enterReply(world.port(), "", 0, 1)), ZEL_RC_TIMEOUT);
  // The late answer is nobody's: it is not kept for the next blocking enter.
  ASSERT_TRUE(world.nextBody().has_value());
  world.send({ZEL_MSG_LOGIN, 0});
  const std::size_t before = davize::ZELInstance_::from(instance)->outcomeCount();
  for (int i = 0; i < 40 && davize::ZELInstance_::from(instance)->outcomeCount() == before; ++i) {
    zel_wait(instance, 50);
  }
  EXPECT_EQ(davize::ZELInstance_::from(instance)->outcomeCount(), before + 1);
  EXPECT_EQ(davize::ZELInstance_::from(instance)->queuedResponseCount(), 0u);
}

TEST_F(Session, LoginOutcomesByCallback) {
  ASSERT_EQ(zel_connect_universe(instance, "localhost", universe.port()), ZEL_RC_SUCCESS);
  ASSERT_EQ(universe.nextBody(), Bytes({ZEL_MSG_START_TLS}));
  static int result;
  static int calls;
  result = -1;
  calls = 0;
  zel_callback_set(instance, ZEL_CALLBACK_LOGIN, [](zel_instance, int rc, int reference) {
    result = rc;
    calls++;
    EXPECT_EQ(reference, 0);
  });
  struct Case {
    uint8_t status;
    int expected;
  } cases[] = {{1, ZEL_RC_INVALID_LOGIN},
               {2, ZEL_RC_NOT_FOUND},
               {3, ZEL_RC_LOGIN_REFUSED},
               {9, ZEL_RC_FAILED},
               {0, ZEL_RC_SUCCESS}};
  for (const Case& c : cases) {
    ASSERT_EQ(zel_login(instance, "u", "p", "a"), ZEL_RC_SUCCESS);
    ASSERT_TRUE(universe.nextBody().has_value());
    universe.send(loginAnswer(c.status, 3, "Name"));
    const int before = calls;
    for (int i = 0; i < 100 && calls == before; ++i) zel_wait(instance, 50);
    EXPECT_EQ(result, c.expected) << int(c.status);
  }
}

TEST_F(Session, UniverseLossIsReported) {
  connectAndLogin();
  static int events;
  events = 0;
  zel_event_set(instance, ZEL_EVENT_UNIVERSE_DISCONNECT,
                [](zel_instance, zel_event_t) { events++; });
  universe.closeConnection();
  // A lost stream shows when writing fails or the back end sees it; the peer
  // lingers up to two seconds before it resets.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (events == 0 && std::chrono::steady_clock::now() < deadline) zel_wait(instance, 20);
  // The end of the stream is reported once, as a loss seen by the back end.
  EXPECT_EQ(events, 1);
  EXPECT_EQ(zel_int(instance, ZEL_DISCONNECT_ERROR_CODE), -1);
  // Its socket is gone: requests are refused at once, not queued for nobody.
  EXPECT_EQ(zel_world_list(instance, 0), ZEL_RC_NOT_IN_UNIVERSE);
}
