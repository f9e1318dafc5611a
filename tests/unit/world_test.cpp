// SPDX-License-Identifier: Apache-2.0
// World session through the fake back end: entering and leaving a plain
// world and what each failure leaves behind, world message dispatch and
// result translation, avatars, chat, URLs, settings and permissions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "session_fixture.h"
#include "socket.h"

using zeltest::Body;
using zeltest::Bytes;
using zeltest::CallbackCall;
using zeltest::enterReply;
using zeltest::FakeSocket;
using zeltest::framed;
using zeltest::hex;
using zeltest::result;
using zeltest::sessionKeyBytes;
using zeltest::SessionTest;
using zeltest::toHex;

// ---------------------------------------------------------------- entering

class Enter : public SessionTest {
 protected:
  // Universe ready and an enter request sent with the callback registered.
  void requestEnter(const char* name = "w") {
    connectUniverse();
    // With an enter handler registered, zel_enter returns 0 at once and the outcome arrives later
    // as a callback. Without one it would block in the fake's wait, so the handler must be set
    // before the call on the next line.
    zel_callback_set(i, ZEL_CALLBACK_ENTER, zeltest::recordCallback);
    ASSERT_EQ(zel_enter(i, name), 0);
    // Drains the enter request, so a later onlyFrame or takeFrames on the universe socket sees
    // only what the test itself causes.
    net.takeFrames(*universe);
  }

  // Filters the recorded callbacks down to enter results, in arrival order. Comparing the whole
  // list checks both the code and the number of completions: {24} passes, while {24, 24} would
  // reveal an enter that ended twice.
  std::vector<int> enterOutcomes() const {
    std::vector<int> out;
    for (const CallbackCall& c : rec.callbacks) {
      if (c.callback == ZEL_CALLBACK_ENTER) out.push_back(c.result);
    }
    return out;
  }
};

// The name travels as one length byte and its text, which is where the 255 limit comes from:
// "Alpha" gives 02 for the type, 05 for the length, then five letters. Exactly 255 bytes still
// fits as FF, and a null name is sent as an empty one rather than refused.
TEST_F(Enter, RequestCarriesTheWorldNameUpTo255Bytes) {
  connectUniverse();
  zel_callback_set(i, ZEL_CALLBACK_ENTER, zeltest::recordCallback);
  EXPECT_EQ(zel_enter(i, "Alpha"), 0);
  EXPECT_EQ(toHex(onlyFrame(*universe)), "02 05 41 6C 70 68 61");
  const std::string max(255, 'm');
  EXPECT_EQ(zel_enter(i, max.c_str()), 0);
  EXPECT_EQ(onlyFrame(*universe), hex("02 FF") + max);
  EXPECT_EQ(zel_enter(i, nullptr), 0);
  EXPECT_EQ(toHex(onlyFrame(*universe)), "02 00");
}

// 256 bytes is one more than the length byte can hold. The refusal comes after the ready flag is
// cleared but before the old connection is closed, so requests report not in world while the
// socket is still there. That is why zel_leave at the end still finds something to close and
// returns 0.
TEST_F(Enter, OverlongNameLeavesTheOldWorldOpenButNotReady) {
  enterPlainWorld();
  const std::string over(256, 'm');
  EXPECT_EQ(zel_enter(i, over.c_str()), ZEL_RC_STRING_TOO_LONG);
  EXPECT_EQ(net.takeSent(*universe), "");
  EXPECT_FALSE(world->destroyed);
  EXPECT_FALSE(self()->worldReady);
  EXPECT_EQ(zel_say(i, "x"), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_world_permissions_get_all(i), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(net.takeSent(*world), "");
  EXPECT_EQ(zel_leave(i), 0);
}

TEST_F(Enter, WithoutAUniverseReturns17AfterDroppingTheOldWorld) {
  enterPlainWorld();
  // Clears only the flag and leaves the universe socket alone, so the check inside zel_enter is
  // what fails here, not a lost connection.
  self()->universeReady = false;
  EXPECT_EQ(zel_enter(i, "w"), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_TRUE(world->destroyed);
  EXPECT_EQ(self()->world(), nullptr);
  // Dropping the old world on the caller's own request is not a loss, so no disconnect event is
  // raised. No wait slice is spent either, as the call fails before it has anything to wait for.
  EXPECT_EQ(rec.count(ZEL_EVENT_WORLD_DISCONNECT), 0);
  EXPECT_EQ(net.waitCalls, 0);

  // The rest needs an instance that was never connected, so the fixture is torn down and i is
  // replaced by a new one. A null instance is refused with its own code, before the universe check
  // can apply.
  SessionTest::TearDown();
  i = net.createInstance();
  EXPECT_EQ(zel_enter(i, "w"), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(zel_enter(nullptr, "w"), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(zel_leave(nullptr), ZEL_RC_INVALID_INDEX);
}

TEST_F(Enter, RefusedReplyChangesNothing) {
  requestEnter();
  // The key and the session number get known values first, different from those in the reply. If
  // the refused reply were read past its status byte, the key would change and the session would
  // become 9 instead of staying 55.
  std::memcpy(self()->sessionKey, sessionKeyBytes(0x10).data(), 32);
  zel_int_set(i, ZEL_MY_SESSION, 55);
  const std::size_t sockets = net.sockets.size();
  // The rest of a refused reply is never read.
  net.deliverFrame(*universe, Body(ZEL_MSG_ENTER)
                                  .u8(3)
                                  .raw(sessionKeyBytes())
                                  .raw(hex("01 02 03 04"))
                                  .u16(1)
                                  .str("h")
                                  .u8(0)
                                  .i32(9));
  EXPECT_EQ(enterOutcomes(), std::vector<int>{ZEL_RC_ENTER_REFUSED});
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(self()->sessionKey), 32), sessionKeyBytes(0x10));
  EXPECT_EQ(zel_int(i, ZEL_MY_SESSION), 55);
  // The socket count was taken before the reply, so equality here shows that a refusal opens no
  // world connection at all, not even one that is closed again.
  EXPECT_EQ(net.sockets.size(), sockets);
  EXPECT_EQ(self()->world(), nullptr);
}

TEST_F(Enter, ReplyFieldsChooseHostPortAndSession) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string connect;
    int session;  // ZEL_MY_SESSION afterwards; it starts at 55
  };
  const Bytes key = sessionKeyBytes();
  const std::vector<Case> cases = {
      {"full", enterReply("w.test", 7001, 0, 12), "w.test:7001", 12},
      {"empty host", enterReply("", 4000, 0, 13, hex("C0 A8 01 0A")), "192.168.1.10:4000", 13},
      {"ends after host",
       Body(ZEL_MSG_ENTER).u8(0).raw(key).raw(hex("0A 00 00 01")).u16(80).str(""), "10.0.0.1:80",
       55},
      {"ends after address", Body(ZEL_MSG_ENTER).u8(0).raw(key).raw(hex("FF FE 00 01")),
       "255.254.0.1:57002", 55},
      {"ends after status", Body(ZEL_MSG_ENTER).u8(0), "0.0.0.0:57002", 55},
  };
  // One request serves all five replies. Each reply opens its own world connection, replacing the
  // one before, so net.last() in the loop is the socket made for the current case.
  requestEnter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset on each pass, because the first two cases store 12 and 13. Otherwise a short reply
    // that keeps the old number could not be told from one that stores something.
    zel_int_set(i, ZEL_MY_SESSION, 55);
    net.deliverFrame(*universe, c.reply);
    FakeSocket& w = net.last();
    EXPECT_EQ(w.host + ":" + std::to_string(w.port), c.connect);
    EXPECT_EQ(zel_int(i, ZEL_MY_SESSION), c.session);
    // Missing flags give a plain world: the login follows the connect.
    net.notify(w, ZEL_NET_NOTIFY_CONNECT, 0);
    const std::vector<Bytes> frames = net.takeFrames(w);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][0], ZEL_MSG_LOGIN);
  }
  // None of the worlds answered its login, so no enter has an outcome yet: connecting and sending
  // the login are not enough to complete one.
  EXPECT_TRUE(rec.callbacks.empty());
}

// A fixed-size field that does not fit consumes nothing, so the next field is read from the same
// place. With three bytes left, the key and the address are both skipped, 1B 58 is read as port
// 7000 and 00 as an empty host. The login sent afterwards must therefore carry the key from
// before, followed by two empty application texts.
TEST_F(Enter, ShortKeyKeepsTheOldOne) {
  requestEnter();
  std::memcpy(self()->sessionKey, sessionKeyBytes(0x10).data(), 32);
  // Three bytes after the status: no key, no address, then port 7000 and an
  // empty host.
  net.deliverFrame(*universe, hex("02 00 1B 58 00"));
  EXPECT_EQ(net.last().host + ":" + std::to_string(net.last().port), "0.0.0.0:7000");
  net.notify(net.last(), ZEL_NET_NOTIFY_CONNECT, 0);
  EXPECT_EQ(onlyFrame(net.last()), hex("01") + sessionKeyBytes(0x10) + hex("00 00"));
}

// The flags value 0x02 leaves the lowest bit clear, and that bit alone selects TLS, so this is a
// plain world. Its order is connect notification, login sent, ready, and only then the login
// reply, which produces the outcome but is not needed for requests to be accepted.
TEST_F(Enter, PlainWorldLogsInAndTakesRequestsBeforeTheLoginReply) {
  zel_string_set(i, ZEL_APPLICATION_NAME, "App");
  zel_string_set(i, ZEL_APPLICATION_VERSION, "1.0");
  requestEnter();
  net.deliverFrame(*universe,
                   enterReply("w", 1, 0x02, 7, hex("7F 00 00 01"), sessionKeyBytes(0x20)));
  FakeSocket& w = net.last();
  // Opening the socket is not enough to send the login. It has to wait for the connect
  // notification below, and until then requests are refused as well.
  EXPECT_EQ(net.takeSent(w), "");
  EXPECT_FALSE(self()->worldReady);
  EXPECT_EQ(zel_say(i, "early"), ZEL_RC_NOT_IN_WORLD);

  net.notify(w, ZEL_NET_NOTIFY_CONNECT, 0);
  // The login is type 01, the 32 key bytes from the enter reply, then the application name and
  // version, each behind its length byte: 03 for "App" and 03 for "1.0".
  EXPECT_EQ(onlyFrame(w), hex("01") + sessionKeyBytes(0x20) + hex("03 41 70 70 03 31 2E 30"));
  EXPECT_TRUE(self()->worldReady);
  EXPECT_EQ(zel_say(i, "hi"), 0);
  EXPECT_EQ(toHex(onlyFrame(w)), "09 02 68 69");
  EXPECT_TRUE(rec.callbacks.empty());

  net.deliverFrame(w, Body(ZEL_MSG_LOGIN).u8(0));
  EXPECT_EQ(enterOutcomes(), std::vector<int>{0});
  EXPECT_TRUE(self()->worldReady);
}

// Flags 0x03 set the lowest bit, so the first thing sent after the connect is the one-byte message
// 27, shown here with its two-byte length prefix 00 01. No login goes out and the world is not
// ready, in contrast to a plain world at the same point.
TEST_F(Enter, TlsWorldAsksForTlsAndRefusesRequestsUntilLoggedIn) {
  requestEnter();
  net.deliverFrame(*universe, enterReply("w", 1, 0x03, 7));
  FakeSocket& w = net.last();
  net.notify(w, ZEL_NET_NOTIFY_CONNECT, 0);
  EXPECT_EQ(toHex(net.takeSent(w)), "00 01 27");
  EXPECT_FALSE(self()->worldReady);
  EXPECT_EQ(zel_say(i, "early"), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(net.takeSent(w), "");

  // A refused go-ahead ends the enter and the connection: a world that was
  // to be reached over TLS is never used in plain, so a login reply that
  // follows completes nothing.
  net.deliverFrame(w, hex("27 01"));
  EXPECT_EQ(enterOutcomes(), std::vector<int>{ZEL_RC_TLS_ERROR});
  EXPECT_TRUE(w.destroyed);
  // The socket is gone but the session's world object remains and remembers the failure in its TLS
  // state. That state is what lets the late login reply on the next line be ignored.
  EXPECT_EQ(self()->world()->tlsState(), davize::TlsState::Failed);
  net.deliverFrame(w, Body(ZEL_MSG_LOGIN).u8(0));
  EXPECT_EQ(enterOutcomes(), std::vector<int>{ZEL_RC_TLS_ERROR});
  EXPECT_FALSE(self()->worldReady);
  EXPECT_EQ(net.takeSent(w), "");
}

// Two ways for a handshake to fail must look the same to the caller. In one pass the first
// handshake bytes cannot be sent, so the failure happens while the go-ahead is still being
// handled. In the other the hello goes out and the server answers with an alert.
TEST_F(Enter, FailedWorldHandshakeEndsTheEnterOnceWithTlsError) {
  for (bool failInside : {false, true}) {
    SCOPED_TRACE(failInside);
    requestEnter();
    // Both passes use the same recorder, so the outcome of the first must be removed, or the
    // single-element comparison below would fail in the second.
    rec.clear();
    net.deliverFrame(*universe, enterReply("w", 1, 1, 7));
    FakeSocket& w = net.last();
    net.notify(w, ZEL_NET_NOTIFY_CONNECT, 0);
    net.takeSent(w);
    // Captures whatever the failing handshake prints, to keep it out of the test log. The text is
    // discarded on purpose, as only the outcome matters here.
    testing::internal::CaptureStdout();
    if (failInside) {
      net.sendScript = {-1};
      net.deliverFrame(w, hex("27 00"));
    } else {
      net.deliverFrame(w, hex("27"));  // a missing status reads as 0
      EXPECT_EQ(net.takeSent(w).substr(0, 1), hex("16"));
      // A TLS alert record: type 15, version 03 03, length 2, then level 2 for fatal and
      // description 28 hex, which is 40, handshake failure.
      net.deliver(w, hex("15 03 03 00 02 02 28"));
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(enterOutcomes(), std::vector<int>{ZEL_RC_TLS_ERROR});
    EXPECT_TRUE(w.destroyed);
    EXPECT_FALSE(self()->worldReady);
    EXPECT_EQ(zel_say(i, "x"), ZEL_RC_NOT_IN_WORLD);
    // A framed plain login reply with status 0. After the failed handshake it must not add a
    // second outcome, so the list still has one element.
    net.deliver(w, hex("00 02 01 00"));
    EXPECT_EQ(enterOutcomes().size(), 1u);
    EXPECT_EQ(zel_leave(i), 0);  // the Socket itself stays until then
  }
}

// A world login reply slipped in plain right behind the go-ahead must not
// complete the enter: the handshake fails instead, once.
TEST_F(Enter, PlainBytesBehindTheGoAheadFailTheHandshake) {
  requestEnter();
  net.deliverFrame(*universe, enterReply("w", 1, 0x01, 7));
  FakeSocket& w = net.last();
  net.notify(w, ZEL_NET_NOTIFY_CONNECT, 0);
  net.takeSent(w);
  // Both frames go in with one deliver call, so the login reply is in the same read as the
  // go-ahead. Delivering them separately would not test what happens to bytes left over when the
  // handshake starts.
  net.deliver(w, framed(hex("27 00")) + framed(Body(ZEL_MSG_LOGIN).u8(0)));
  EXPECT_EQ(net.takeSent(w).substr(0, 1), hex("16"));  // the client hello went out
  EXPECT_EQ(enterOutcomes(), std::vector<int>{ZEL_RC_TLS_ERROR});
  EXPECT_FALSE(self()->worldReady);
  EXPECT_TRUE(w.destroyed);
  EXPECT_EQ(zel_say(i, "x"), ZEL_RC_NOT_IN_WORLD);
}

// On a TLS world only the go-ahead may come before the handshake: a world
// login reply sent in plain would complete the enter without TLS and let
// every later request go out in the clear. The enter fails with 24 instead,
// once, nothing of it is handled, and nothing more is sent.
TEST_F(Enter, PlainMessagesBeforeTheGoAheadFailTheEnter) {
  // A complete avatar message, so that if it were handled it would certainly raise an event. The
  // check for empty events below relies on this.
  const Bytes avatar = framed(
      Body(ZEL_MSG_AVATAR_ADD).i32(4).f32(1).f32(2).f32(3).f32(0).f32(0).i32(1).str("Mallory"));
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"login reply and an avatar", framed(Body(ZEL_MSG_LOGIN).u8(0)) + avatar},
      {"an avatar, then the go-ahead", avatar + framed(hex("27 00"))},
      {"keep-alive", framed(Body(ZEL_MSG_HEARTBEAT).i32(0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    requestEnter();
    // requestEnter runs again on the same instance in each pass, so the outcome recorded for the
    // previous case has to go first.
    rec.clear();
    net.deliverFrame(*universe, enterReply("w", 1, 0x01, 7));
    FakeSocket& w = net.last();
    net.notify(w, ZEL_NET_NOTIFY_CONNECT, 0);
    // takeFrames strips the length prefix, so the TLS request appears as the single byte 27.
    // Taking it here also empties the send buffer, which makes the final check cover only what
    // follows the plain bytes.
    ASSERT_EQ(net.takeFrames(w), std::vector<Bytes>{hex("27")});
    net.deliver(w, c.second);
    EXPECT_EQ(enterOutcomes(), std::vector<int>{ZEL_RC_TLS_ERROR});
    EXPECT_TRUE(rec.events.empty());
    EXPECT_TRUE(w.destroyed);
    EXPECT_FALSE(self()->worldReady);
    EXPECT_EQ(zel_say(i, "secret"), ZEL_RC_NOT_IN_WORLD);
    EXPECT_EQ(net.takeSent(w), "");
  }
}

// Port 0 cannot be connected to: the enter fails as a failed connect would.
TEST_F(Enter, ReplyWithPortZeroFailsWithoutConnecting) {
  requestEnter();
  // Counted after the universe socket exists, so any socket opened for the world would make the
  // count differ. The enter must fail from the port value alone.
  const std::size_t sockets = net.sockets.size();
  net.deliverFrame(*universe, enterReply("w", 0, 0, 7));
  EXPECT_EQ(enterOutcomes(), std::vector<int>{ZEL_RC_CONNECTION_ERROR});
  EXPECT_EQ(net.sockets.size(), sockets);
  EXPECT_EQ(self()->world(), nullptr);
}

// Refused, the bot is not in the world: its connection goes, and a second
// answer (anyone's, on a plain world) changes nothing.
TEST_F(Enter, RefusedWorldLoginReleasesTheWorld) {
  requestEnter();
  net.deliverFrame(*universe, enterReply("w", 1, 0, 7));
  FakeSocket& w = net.last();
  net.notify(w, ZEL_NET_NOTIFY_CONNECT, 0);
  // Login reply with status 5. A nonzero status is a refusal, and the caller sees the same result
  // code whatever the value; the blocking test below uses 9 for the same case.
  net.deliverFrame(w, hex("01 05"));
  EXPECT_EQ(enterOutcomes(), std::vector<int>{ZEL_RC_WORLD_LOGIN_REFUSED});
  EXPECT_FALSE(self()->worldReady);
  EXPECT_TRUE(w.destroyed);
  // Here the world object goes too, so zel_leave reports not in world. After a failed TLS
  // handshake it stays until zel_leave, which then returns 0.
  EXPECT_EQ(self()->world(), nullptr);
  EXPECT_EQ(zel_say(i, "hello"), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_leave(i), ZEL_RC_NOT_IN_WORLD);
}

// With no enter handler registered, zel_enter waits in slices and the fake runs one queued step
// per slice. The number of slices used must equal the number of steps: fewer would mean the call
// returned before its outcome, more that it went on waiting after it.
TEST_F(Enter, BlockingEnterReturnsTheOutcomeOfEachStage) {
  struct Case {
    const char* name;
    std::vector<std::function<void()>> steps;  // one per wait slice
    int expected;
    bool worldReady;
  };
  connectUniverse();
  FakeSocket* u = universe;
  // Builds a step that runs later, inside the wait. The flags are captured by value because the
  // parameter no longer exists by then, while net and u outlive the steps and can be captured by
  // reference.
  auto reply = [&](unsigned flags) {
    return [&, flags] { net.deliverFrame(*u, enterReply("w", 1, flags, 7)); };
  };
  // net.last() is looked up when the step runs, not when it is made. At that time the reply step
  // has already opened the world socket, so the notification reaches that one.
  auto connect = [&](int status) {
    return [&, status] { net.notify(net.last(), ZEL_NET_NOTIFY_CONNECT, status); };
  };
  auto login = [&](unsigned status) {
    return [&, status] { net.deliverFrame(net.last(), Body(ZEL_MSG_LOGIN).u8(status)); };
  };
  const std::vector<Case> cases = {
      {"in world", {reply(0), connect(0), login(0)}, ZEL_RC_SUCCESS, true},
      {"refused", {[&] { net.deliverFrame(*u, hex("02 01")); }}, ZEL_RC_ENTER_REFUSED, false},
      {"connect refused", {reply(0), connect(111)}, ZEL_RC_CONNECTION_ERROR, false},
      {"login refused", {reply(0), connect(0), login(9)}, ZEL_RC_WORLD_LOGIN_REFUSED, false},
      {"tls connect refused", {reply(1), connect(111)}, ZEL_RC_CONNECTION_ERROR, false},
      {"tls go-ahead refused",
       {reply(1), connect(0), [&] { net.deliverFrame(net.last(), hex("27 02")); }},
       ZEL_RC_TLS_ERROR,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The steps must be queued before the call, as zel_enter does not return until they have run.
    for (const auto& step : c.steps) net.duringWait.push_back(step);
    const int waits = net.waitCalls;
    EXPECT_EQ(zel_enter(i, "w"), c.expected);
    EXPECT_EQ(net.waitCalls - waits, static_cast<int>(c.steps.size()));
    EXPECT_EQ(self()->worldReady, c.worldReady);
    // The outcome passes through a queue on its way to the blocking call. It must be empty again
    // afterwards, or the next case would pick up this one's result without waiting.
    EXPECT_EQ(self()->queuedResponseCount(), 0u);
  }
}

TEST_F(Enter, UnansweredBlockingEnterTimesOutAfterTwentySeconds) {
  connectUniverse();
  // The clock is the fake's own, so the 20 seconds pass inside the wait calls and the test does
  // not really sleep.
  const std::time_t start = net.now;
  EXPECT_EQ(zel_enter(i, "w"), ZEL_RC_TIMEOUT);
  EXPECT_EQ(net.now - start, 20);
  // The late outcome is dropped: the next blocking enter waits for its own.
  net.deliverFrame(*universe, hex("02 01"));
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
  const int waits = net.waitCalls;
  net.duringWait.push_back([&] { net.deliverFrame(*universe, hex("02 02")); });
  EXPECT_EQ(zel_enter(i, "w"), ZEL_RC_ENTER_REFUSED);
  // Both replies are refusals, so the return code cannot tell them apart. The wait count can: if
  // the late reply had been kept, this enter would have taken it with no wait, whereas one slice
  // shows that it waited for its own.
  EXPECT_EQ(net.waitCalls, waits + 1);
}

// A loss of a session that is up has no outcome of its own: a blocking
// call keeps waiting. A universe closed before it was ready fails its
// connect at once instead, with no loss event: no session was lost.
TEST_F(Enter, LossDuringABlockingCallOnlyRaisesItsEvent) {
  connectUniverse();
  // These steps bring the world up to the point where it is ready and its login is unanswered,
  // then close it. Since no login reply comes, the enter can end only by its time limit, although
  // the disconnect event was raised on the way.
  net.duringWait.push_back([&] { net.deliverFrame(*universe, enterReply("w", 1, 0, 7)); });
  net.duringWait.push_back([&] { net.notify(net.last(), ZEL_NET_NOTIFY_CONNECT, 0); });
  net.duringWait.push_back([&] { net.notify(net.last(), ZEL_NET_NOTIFY_DISCONNECT, 0); });
  EXPECT_EQ(zel_enter(i, "w"), ZEL_RC_TIMEOUT);
  EXPECT_EQ(rec.events, std::vector<int>{ZEL_EVENT_WORLD_DISCONNECT});
  EXPECT_EQ(self()->queuedResponseCount(), 0u);

  rec.clear();
  const int waits = net.waitCalls;
  // Resolved when the steps run, net.last() is now the new universe socket opened by
  // zel_connect_universe. The close comes after the connect but before any answer, so the session
  // was not up yet and two slices are enough.
  net.duringWait.push_back([&] { net.notify(net.last(), ZEL_NET_NOTIFY_CONNECT, 0); });
  net.duringWait.push_back([&] { net.notify(net.last(), ZEL_NET_NOTIFY_DISCONNECT, 0); });
  EXPECT_EQ(zel_connect_universe(i, "u", 1), ZEL_RC_CONNECTION_ERROR);
  EXPECT_EQ(net.waitCalls - waits, 2);
  EXPECT_TRUE(rec.events.empty());
  EXPECT_STREQ(zel_error_detail(i),
               "the universe server u port 1 closed the connection before its TLS go-ahead");
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
}

// A nonzero result from starting the connect is a failure whatever its sign, hence -1, -2 and 1.
// It is reported as the enter's outcome from within the handling of the reply, and the world
// object is removed, so zel_leave has nothing to close.
TEST_F(Enter, FailedConnectStartDestroysTheWorldConnection) {
  for (int connectResult : {-1, -2, 1}) {
    SCOPED_TRACE(connectResult);
    requestEnter();
    rec.clear();
    // Set after requestEnter and put back right after the reply, so that only the world connect
    // fails. The universe connect of the next pass needs the normal result.
    net.connectResult = connectResult;
    net.deliverFrame(*universe, enterReply("w", 1, 0, 7));
    net.connectResult = 0;
    EXPECT_EQ(enterOutcomes(), std::vector<int>{ZEL_RC_CONNECTION_ERROR});
    EXPECT_TRUE(net.last().destroyed);
    EXPECT_EQ(self()->world(), nullptr);
    EXPECT_EQ(zel_leave(i), ZEL_RC_NOT_IN_WORLD);
  }
  // Through a proxy with no port set the connect fails the same way.
  requestEnter();
  rec.clear();
  // Set only now, when the universe connection is already up, so the incomplete proxy settings
  // affect the world connection alone.
  zel_int_set(i, ZEL_PROXY_TYPE, 1);
  net.deliverFrame(*universe, enterReply("w", 1, 0, 7));
  EXPECT_EQ(enterOutcomes(), std::vector<int>{ZEL_RC_CONNECTION_ERROR});
  EXPECT_EQ(self()->world(), nullptr);
}

// A connect that starts well but is refused by a later notification differs from one that fails to
// start: the notified value is stored as the disconnect code and the socket is kept. The caller
// still has to call zel_leave, which returns 0 here.
TEST_F(Enter, RefusedConnectNotificationOnAPlainWorldSetsTheCodeAndKeepsTheConnection) {
  requestEnter();
  // Starts from 1, so that the 111 found below must come from the notification.
  zel_int_set(i, ZEL_DISCONNECT_ERROR_CODE, 1);
  net.deliverFrame(*universe, enterReply("w", 1, 0, 7));
  net.notify(net.last(), ZEL_NET_NOTIFY_CONNECT, 111);
  EXPECT_EQ(enterOutcomes(), std::vector<int>{ZEL_RC_CONNECTION_ERROR});
  EXPECT_EQ(zel_int(i, ZEL_DISCONNECT_ERROR_CODE), 111);
  EXPECT_FALSE(self()->worldReady);
  EXPECT_FALSE(net.last().destroyed);
  EXPECT_EQ(net.takeSent(net.last()), "");
  EXPECT_EQ(zel_leave(i), 0);
}

// On a TLS world the same refusal treats the disconnect code in two ways. A blocking enter returns
// the error and leaves the code at 1, while with a handler registered the code becomes 111. Both
// halves start from the value 1 and differ only in the handler.
TEST_F(Enter, RefusedConnectNotificationOnATlsWorldSetsTheCodeOnlyForTheHandler) {
  connectUniverse();
  zel_int_set(i, ZEL_DISCONNECT_ERROR_CODE, 1);
  net.duringWait.push_back([&] { net.deliverFrame(*universe, enterReply("w", 1, 3, 7)); });
  net.duringWait.push_back([&] { net.notify(net.last(), ZEL_NET_NOTIFY_CONNECT, 111); });
  EXPECT_EQ(zel_enter(i, "w"), ZEL_RC_CONNECTION_ERROR);
  // Still the value set at the start, although the notification carried 111. The second half
  // depends on this, as it shows the later change was made by the handler path.
  EXPECT_EQ(zel_int(i, ZEL_DISCONNECT_ERROR_CODE), 1);

  zel_callback_set(i, ZEL_CALLBACK_ENTER, zeltest::recordCallback);
  ASSERT_EQ(zel_enter(i, "w"), 0);
  net.deliverFrame(*universe, enterReply("w", 1, 3, 7));
  net.notify(net.last(), ZEL_NET_NOTIFY_CONNECT, 111);
  EXPECT_EQ(enterOutcomes(), std::vector<int>{ZEL_RC_CONNECTION_ERROR});
  EXPECT_EQ(zel_int(i, ZEL_DISCONNECT_ERROR_CODE), 111);
  EXPECT_FALSE(self()->worldReady);
}

// The back end may report one failed connect twice: by a notification raised inside the connect
// call and again by the result of that call. The enter must complete once, for plain and TLS
// worlds alike.
TEST_F(Enter, FailureReportedBothWaysCompletesTheEnterOnce) {
  for (unsigned flags : {0u, 1u}) {
    SCOPED_TRACE(flags);
    requestEnter();
    rec.clear();
    net.connectResult = -1;
    net.notifyConnectInside = true;
    net.connectNotifyValue = -1;
    net.deliverFrame(*universe, enterReply("w", 1, flags, 7));
    EXPECT_EQ(enterOutcomes(), std::vector<int>{ZEL_RC_CONNECTION_ERROR});
    EXPECT_EQ(self()->world(), nullptr);
    net.connectResult = 0;
    net.notifyConnectInside = false;
  }
  // And without the handler, one queued outcome only.
  zel_callback_set(i, ZEL_CALLBACK_ENTER, nullptr);
  // Repeats the double report for a blocking enter. The call takes one outcome from the queue, so
  // a second one would still be there for the count below to find.
  net.connectResult = -1;
  net.notifyConnectInside = true;
  net.connectNotifyValue = -1;
  net.duringWait.push_back([&] { net.deliverFrame(*universe, enterReply("w", 1, 0, 7)); });
  EXPECT_EQ(zel_enter(i, "w"), ZEL_RC_CONNECTION_ERROR);
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
}

// The failure remembered for one world connection must not swallow the
// outcome of a later one, wherever the allocator puts it.
TEST_F(Enter, EveryLaterFailedConnectIsStillReported) {
  requestEnter();
  net.connectResult = -1;
  net.notifyConnectInside = true;
  net.connectNotifyValue = -1;
  net.deliverFrame(*universe, enterReply("w", 1, 0, 7));
  ASSERT_EQ(enterOutcomes(), std::vector<int>{ZEL_RC_CONNECTION_ERROR});

  // From here the failure is reported by the connect result only. If the session still remembered
  // the notification of the first connection, it would take this result for the second half of the
  // old report and stay silent.
  net.notifyConnectInside = false;
  for (int n = 2; n <= 4; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(zel_enter(i, "w"), 0);
    net.deliverFrame(*universe, enterReply("w", 1, 0, 7));
    // The recorder is not cleared between passes, so the list grows by one failure each time: two
    // entries for n = 2, up to four for n = 4. A swallowed outcome would leave it short.
    EXPECT_EQ(enterOutcomes(),
              std::vector<int>(static_cast<std::size_t>(n), ZEL_RC_CONNECTION_ERROR));
  }
}

// The second reply opens a new connection and closes the first, whose login was still unanswered.
// The list therefore holds one outcome, from the second world's login, and the session number is
// the 2 from the second reply.
TEST_F(Enter, TwoOutstandingEntersEachCompleteAndOnlyTheLastConnectionStays) {
  requestEnter();
  ASSERT_EQ(zel_enter(i, "w2"), 0);
  net.deliverFrame(*universe, enterReply("one", 1, 0, 1));
  FakeSocket& first = net.last();
  net.notify(first, ZEL_NET_NOTIFY_CONNECT, 0);
  net.deliverFrame(*universe, enterReply("two", 2, 0, 2));
  FakeSocket& second = net.last();
  EXPECT_TRUE(first.destroyed);
  EXPECT_FALSE(second.destroyed);
  net.notify(second, ZEL_NET_NOTIFY_CONNECT, 0);
  net.deliverFrame(second, hex("01 00"));
  EXPECT_EQ(enterOutcomes(), std::vector<int>{0});
  EXPECT_EQ(zel_int(i, ZEL_MY_SESSION), 2);
}

TEST_F(Enter, ReplyReplacingAReadyWorldRefusesRequestsUntilTheNewOneIsReady) {
  requestEnter();
  ASSERT_EQ(zel_enter(i, "w2"), 0);
  net.deliverFrame(*universe, enterReply("one", 1, 0, 1));
  FakeSocket& first = net.last();
  net.notify(first, ZEL_NET_NOTIFY_CONNECT, 0);
  // The first world is plain, so it is ready as soon as its connect completes. This success
  // matters, because it proves the ready flag was set and that the second reply has to clear it.
  ASSERT_EQ(zel_say(i, "in one"), 0);
  // The second reply names a TLS world: nothing may reach it in the clear,
  // neither before its connect completes nor before its handshake.
  net.deliverFrame(*universe, enterReply("two", 2, 0x01, 2));
  FakeSocket& second = net.last();
  EXPECT_FALSE(self()->worldReady);
  EXPECT_EQ(zel_say(i, "early"), ZEL_RC_NOT_IN_WORLD);
  net.notify(second, ZEL_NET_NOTIFY_CONNECT, 0);
  EXPECT_EQ(zel_say(i, "still early"), ZEL_RC_NOT_IN_WORLD);
  // The only bytes on the new socket are the TLS request, so neither of the two refused messages
  // was held back and sent later.
  EXPECT_EQ(toHex(net.takeSent(second)), "00 01 27");
}

// Leaving closes the socket without a farewell message and raises no event. The record of the
// unanswered request stays in the session, since leaving does not cancel it, and a second leave
// has nothing to close.
TEST_F(Enter, LeaveClosesSilentlyOnceAndKeepsRecords) {
  enterPlainWorld();
  ASSERT_EQ(zel_world_permissions_get_all(i), 0);
  net.takeSent(*world);
  EXPECT_EQ(zel_leave(i), 0);
  EXPECT_TRUE(world->destroyed);
  EXPECT_EQ(net.takeSent(*world), "");
  EXPECT_EQ(zel_leave(i), ZEL_RC_NOT_IN_WORLD);
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(self()->worldRecordCount(), 1u);
  EXPECT_EQ(zel_say(i, "x"), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_avatar_click(i, 1), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(net.takeSent(*universe), "");
}

// The same event is raised for each kind of loss, and the disconnect code tells them apart: -1
// when the back end reports the close, the connection error after a failed send, the timeout code
// after a stall. The connection object stays until zel_leave.
TEST_F(Enter, LossIsReportedWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(FakeSocket&)> lose;
    int reason;
  };
  const std::vector<Case> cases = {
      {"back end", [&](FakeSocket& w) { net.notify(w, ZEL_NET_NOTIFY_DISCONNECT, 0); }, -1},
      {"send failed",
       [&](FakeSocket&) {
         net.sendScript = {-1};
         // The request itself returns 0 even though the send fails. The caller learns of the loss
         // from the event, not from this return value.
         EXPECT_EQ(zel_say(i, "x"), 0);
       },
       ZEL_RC_CONNECTION_ERROR},
      {"stalled",
       [&](FakeSocket& w) {
         // The prefix announces a body of five bytes but only one arrives. The message stays
         // incomplete while the clock moves on 11 seconds, so the next timeout notification finds
         // a stalled read.
         net.deliver(w, hex("00 05 09"));
         net.now += 11;
         net.notify(w, ZEL_NET_NOTIFY_TIMEOUT, 0);
       },
       ZEL_RC_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enterPlainWorld();
    c.lose(*world);
    EXPECT_EQ(rec.events, std::vector<int>{ZEL_EVENT_WORLD_DISCONNECT});
    EXPECT_EQ(zel_int(i, ZEL_DISCONNECT_ERROR_CODE), c.reason);
    // A loss does not clear the ready flag. Code that needs to know whether the connection still
    // works cannot rely on this flag alone.
    EXPECT_TRUE(self()->worldReady);
    EXPECT_EQ(zel_leave(i), 0);
    // A fresh fixture for the next case. The lambdas capture by reference, so they use the new i
    // and net state rather than what existed when the table was built.
    SessionTest::TearDown();
    SetUp();
  }
}

// A blocking enter from inside a handler cannot wait: it sends, returns 21,
// and its outcome is queued for the next blocking enter.
TEST_F(Enter, BlockingEnterFromAHandlerReturnsRecursiveWait) {
  enterPlainWorld();
  // A value that the handler overwrites, so the check below also fails if the chat event was never
  // raised.
  int nested = -1;
  rec.onEvent = [&](zel_instance inst, int event) {
    if (event == ZEL_EVENT_CHAT) nested = zel_enter(inst, "next");
  };
  net.duringWait.push_back(
      [&] { net.deliverFrame(*world, Body(ZEL_MSG_CHAT).str("a").str("b").i32(1).u8(0)); });
  EXPECT_EQ(zel_wait(i, 0), 0);
  EXPECT_EQ(nested, ZEL_RC_RECURSIVE_WAIT);
  EXPECT_TRUE(world->destroyed);
  // The nested enter did its work before giving up on waiting: the old world is closed and the
  // request for "next", 6E 65 78 74, is on the wire. The code it returns means only that it could
  // not wait.
  EXPECT_EQ(toHex(onlyFrame(*universe)), "02 04 6E 65 78 74");
  net.deliverFrame(*universe, hex("02 01"));
  EXPECT_EQ(self()->queuedResponseCount(), 0u);  // no later call may take it
}

// Handlers raised by the world connection that drop that very connection.
// The rest of the chunk being read belonged to it and is not handled.
TEST_F(Enter, HandlersMayLeaveOrReenterFromWorldEvents) {
  struct Case {
    const char* name;
    int (*drop)(zel_instance);
  };
  const Case cases[] = {
      {"leave", [](zel_instance inst) { return zel_leave(inst); }},
      {"enter", [](zel_instance inst) { return zel_enter(inst, "again"); }},
      {"reconnect", [](zel_instance inst) { return zel_connect_universe(inst, "again.test", 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enterPlainWorld();
    // Both handlers are registered so that the enter and the reconnect made inside the event
    // return 0 at once. Without them the calls would have to wait inside a running handler and
    // could not return 0.
    zel_callback_set(i, ZEL_CALLBACK_ENTER, zeltest::recordCallback);
    zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, zeltest::recordCallback);
    rec.onEvent = [&](zel_instance inst, int event) {
      if (event != ZEL_EVENT_CHAT) return;
      EXPECT_EQ(c.drop(inst), 0);
    };
    const Bytes chat = Body(ZEL_MSG_CHAT).str("n").str("m").i32(1).u8(0);
    // Three frames in one read. The first chat drops the connection, so the second chat and the
    // login reply are still in the buffer at that moment. One chat event and no callbacks show
    // that reading stopped there.
    net.deliver(*world, framed(chat) + framed(chat) + framed(hex("01 00")));
    EXPECT_EQ(rec.count(ZEL_EVENT_CHAT), 1);
    EXPECT_TRUE(world->destroyed);
    EXPECT_EQ(self()->world(), nullptr);
    EXPECT_TRUE(rec.callbacks.empty());  // the login reply after it was not read
    // The chat text is emptied after the event even though the handler has removed the connection
    // that delivered it, so that clean-up cannot depend on the connection object still existing.
    EXPECT_EQ(str(ZEL_CHAT_MESSAGE), "");
    SessionTest::TearDown();
    SetUp();
  }
}

// The disconnect event can be raised from three places: a back end notification, a failed send
// inside zel_say, and a stalled read. In each the handler removes the very connection whose code
// is still running, and the event must still come once and leave no world behind.
TEST_F(Enter, HandlersMayLeaveOrReenterFromTheDisconnectEvent) {
  for (bool reenter : {false, true}) {
    SCOPED_TRACE(reenter);
    for (int way = 0; way < 3; ++way) {
      SCOPED_TRACE(way);
      enterPlainWorld();
      zel_callback_set(i, ZEL_CALLBACK_ENTER, zeltest::recordCallback);
      rec.onEvent = [&](zel_instance inst, int event) {
        if (event == ZEL_EVENT_WORLD_DISCONNECT) {
          EXPECT_EQ(reenter ? zel_enter(inst, "again") : zel_leave(inst), 0);
        }
      };
      if (way == 0) {
        net.notify(*world, ZEL_NET_NOTIFY_DISCONNECT, 0);
      } else if (way == 1) {
        net.sendScript = {-1};
        // Here the handler runs inside the request, so the connection disappears while zel_say is
        // still on the stack. The call must nevertheless finish and return 0.
        EXPECT_EQ(zel_say(i, "x"), 0);
      } else {
        net.deliver(*world, hex("00 05 09"));
        net.now += 11;
        net.notify(*world, ZEL_NET_NOTIFY_TIMEOUT, 0);
      }
      EXPECT_EQ(rec.count(ZEL_EVENT_WORLD_DISCONNECT), 1);
      EXPECT_TRUE(world->destroyed);
      EXPECT_EQ(self()->world(), nullptr);
      SessionTest::TearDown();
      SetUp();
    }
  }
}

TEST_F(Enter, HandlersMayLeaveOrReenterFromTheEnterOutcome) {
  for (bool reenter : {false, true}) {
    for (int stage = 0; stage < 3; ++stage) {
      SCOPED_TRACE(std::to_string(reenter) + " stage " + std::to_string(stage));
      requestEnter();
      int calls = 0;
      rec.onCallback = [&](zel_instance inst, const CallbackCall& c) {
        // The counter goes up for each enter outcome, but only the first one acts. That way a
        // wrong second outcome would show up in the count instead of setting off another leave or
        // enter.
        if (c.callback == ZEL_CALLBACK_ENTER && calls++ == 0) {
          EXPECT_EQ(reenter ? zel_enter(inst, "again") : zel_leave(inst), 0);
        }
      };
      if (stage == 0) {  // world login reply, followed by more bytes of the same read
        net.deliverFrame(*universe, enterReply("w", 1, 0, 7));
        net.notify(net.last(), ZEL_NET_NOTIFY_CONNECT, 0);
        // The second login reply is there to tempt the reader: once the handler has dropped the
        // world on the first, the rest of the chunk must not be handled, so calls stays at 1.
        net.deliver(net.last(), framed(hex("01 00")) + framed(hex("01 00")));
      } else if (stage == 1) {  // refused connect notification
        net.deliverFrame(*universe, enterReply("w", 1, 0, 7));
        net.notify(net.last(), ZEL_NET_NOTIFY_CONNECT, 111);
      } else {  // failure reported from inside connect and by its result
        net.connectResult = -1;
        net.notifyConnectInside = true;
        net.connectNotifyValue = 111;
        // The handler runs while the connect call is still in progress and removes the world that
        // is being connected. When the call then returns -1, that result must neither be reported
        // again nor touch the removed connection.
        net.deliverFrame(*universe, enterReply("w", 1, 0, 7));
        net.connectResult = 0;
        net.notifyConnectInside = false;
      }
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(self()->world(), nullptr);
      SessionTest::TearDown();
      SetUp();
    }
  }
}

// ---------------------------------------------------------------- dispatch

class WorldDispatch : public SessionTest {};

// Each listed type prints one line and is otherwise ignored, so the expected text is built from
// the same list in the same order; the two lists have to be changed together. Type 1C, which is
// 28, is left out of them because it is accepted silently, with or without a payload.
TEST_F(WorldDispatch, UnknownTypesArePrintedAndTheConnectionStays) {
  enterPlainWorld();
  std::string expected;
  for (int type : {0,  2,  3,  4,  5,  8,  10, 18, 19, 21, 22, 23, 24,  27,
                   29, 35, 37, 38, 40, 41, 42, 43, 45, 46, 47, 48, 200, 255}) {
    expected += "Unknown message type: " + std::to_string(type) + "\n";
  }
  testing::internal::CaptureStdout();
  for (int type : {0,  2,  3,  4,  5,  8,  10, 18, 19, 21, 22, 23, 24,  27,
                   29, 35, 37, 38, 40, 41, 42, 43, 45, 46, 47, 48, 200, 255}) {
    net.deliverFrame(*world, Body(static_cast<unsigned char>(type)).i32(1));
  }
  net.deliverFrame(*world, hex("1C 00 00 00 00"));
  net.deliverFrame(*world, hex("1C"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  EXPECT_TRUE(rec.events.empty());
  EXPECT_FALSE(world->destroyed);
  EXPECT_TRUE(self()->worldReady);
  EXPECT_EQ(net.takeSent(*world), "");
}

// A body holding only its type: the lenient messages still raise their
// event, the five that check their fields raise nothing.
TEST_F(WorldDispatch, TypeOnlyBodiesFollowEachMessagesRule) {
  enterPlainWorld();
  // Pairs of message type and the event it raises even with no fields. The event list is compared
  // as a whole, so each type must raise its event once and nothing else.
  const std::vector<std::pair<int, int>> fires = {
      {ZEL_MSG_CELL, ZEL_EVENT_CELL_END},
      {ZEL_MSG_OBJECT, ZEL_EVENT_OBJECT},
      {ZEL_MSG_CHAT, ZEL_EVENT_CHAT},
      {ZEL_MSG_OBJECT_CHANGE, ZEL_EVENT_OBJECT_CHANGE},
      {ZEL_MSG_OBJECT_DELETE, ZEL_EVENT_OBJECT_DELETE},
      {ZEL_MSG_AVATAR_ADD, ZEL_EVENT_AVATAR_ADD},
      {ZEL_MSG_AVATAR_CHANGE, ZEL_EVENT_AVATAR_CHANGE},
      {ZEL_MSG_AVATAR_DELETE, ZEL_EVENT_AVATAR_DELETE},
      {ZEL_MSG_OBJECT_CLICK, ZEL_EVENT_OBJECT_CLICK},
      {ZEL_MSG_WORLD_SETTING, ZEL_EVENT_WORLD_SETTING},
      {ZEL_MSG_WORLD_SETTINGS_CHANGED, ZEL_EVENT_WORLD_SETTINGS_CHANGED},
      {ZEL_MSG_TELEPORT, ZEL_EVENT_TELEPORT},
  };
  for (const auto& f : fires) {
    SCOPED_TRACE(f.first);
    rec.clear();
    net.deliverFrame(*world, Body(static_cast<unsigned char>(f.first)));
    EXPECT_EQ(rec.events, std::vector<int>{f.second});
  }
  rec.clear();
  testing::internal::CaptureStdout();
  for (int type :
       {ZEL_MSG_AVATAR_CLICK, ZEL_MSG_URL, ZEL_MSG_OBJECT_BUMP_BEGIN, ZEL_MSG_OBJECT_BUMP_END,
        ZEL_MSG_TERRAIN_NODE_CHANGED, ZEL_MSG_WORLD_PERMISSION_LIST, ZEL_MSG_TERRAIN_QUERY,
        ZEL_MSG_TRANSACTION_RESULT, ZEL_MSG_HEARTBEAT}) {
    net.deliverFrame(*world, Body(static_cast<unsigned char>(type)));
  }
  // These types are known, so they do not print the unknown type line, yet with their fields
  // missing they raise no event and complete no request.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(rec.events.empty());
  EXPECT_TRUE(rec.callbacks.empty());
}

// Every row of the world translation, with the reference of each request
// and the object id that goes with it.
TEST_F(WorldDispatch, ResultBytesTranslatePerRequestKind) {
  // For each request kind the test sends the request, answers it with every listed result byte and
  // checks the code the callback gets. The tables differ on purpose: byte 1 becomes 14 for an
  // object change but 13 for a setting, and terrain results pass through unchanged, so 200 stays
  // 200.
  enterPlainWorld();
  zel_terrain_cell_t cells[64] = {};
  struct Row {
    const char* name;
    int callback;
    std::function<int()> request;
    std::vector<std::pair<unsigned, int>> bytes;
  };
  const std::vector<std::pair<unsigned, int>> objectBytes = {{0, 0},  {1, 14}, {2, 13},  {3, 29},
                                                             {4, 20}, {9, 20}, {255, 20}};
  const std::vector<std::pair<unsigned, int>> setterBytes = {{0, 0},  {1, 13}, {2, 14},
                                                             {3, 26}, {4, 20}, {77, 20}};
  const std::vector<std::pair<unsigned, int>> queryBytes = {
      {0, 0}, {1, 13}, {2, 20}, {3, 20}, {255, 20}};
  const std::vector<std::pair<unsigned, int>> rawBytes = {
      {0, 0}, {1, 1}, {29, 29}, {200, 200}, {255, 255}};
  const std::vector<Row> rows = {
      {"add", ZEL_CALLBACK_OBJECT_ADD, [&] { return zel_object_add(i); }, objectBytes},
      {"change", ZEL_CALLBACK_OBJECT_CHANGE, [&] { return zel_object_change(i); }, objectBytes},
      {"delete", ZEL_CALLBACK_OBJECT_DELETE, [&] { return zel_object_delete(i, 5); }, objectBytes},
      {"get",
       ZEL_CALLBACK_OBJECT_GET,
       [&] { return zel_object_get(i, 5); },
       {{0, 0}, {1, 19}, {2, 14}, {3, 20}, {4, 20}, {255, 20}}},
      {"load",
       ZEL_CALLBACK_OBJECT_LOAD,
       [&] { return zel_object_load(i); },
       {{0, 0}, {1, 14}, {2, 13}, {3, 29}, {4, 29}, {9, 29}, {255, 29}}},
      {"user set", ZEL_CALLBACK_WORLD_PERMISSION_USER_SET,
       [&] { return zel_world_permission_user_set(i, "p", 1, 1); }, setterBytes},
      {"session set", ZEL_CALLBACK_WORLD_PERMISSION_SESSION_SET,
       [&] { return zel_world_permission_session_set(i, "p", 1, 1); }, setterBytes},
      {"setting set", ZEL_CALLBACK_WORLD_SETTING_SET,
       [&] { return zel_world_setting_set(i, "k", "v", 0); }, setterBytes},
      {"get my", ZEL_CALLBACK_WORLD_PERMISSIONS_GET_MY,
       [&] { return zel_world_permissions_get_my(i); }, queryBytes},
      {"get by user", ZEL_CALLBACK_WORLD_PERMISSIONS_GET_BY_USER,
       [&] { return zel_world_permissions_get_by_user(i, 3); }, queryBytes},
      {"get all", ZEL_CALLBACK_WORLD_PERMISSIONS_GET_ALL,
       [&] { return zel_world_permissions_get_all(i); }, queryBytes},
      {"terrain query", ZEL_CALLBACK_TERRAIN_QUERY,
       [&] { return zel_terrain_query(i, 0, 0, nullptr); }, rawBytes},
      {"node set", ZEL_CALLBACK_TERRAIN_NODE_SET,
       [&] { return zel_terrain_node_set(i, 0, 0, 0, 0, cells); }, rawBytes},
  };
  int reference = 500;
  for (const Row& row : rows) {
    for (const auto& b : row.bytes) {
      SCOPED_TRACE(std::string(row.name) + " byte " + std::to_string(b.first));
      // The reference is different for every request and is set to 0 again before the answer. The
      // callback can therefore report the right number only if it was stored with the request.
      zel_int_set(i, ZEL_REFERENCE_NUMBER, ++reference);
      zel_int_set(i, ZEL_OBJECT_ID, 6);
      // Peeked before the request, this is the id the request is about to take. The result must
      // carry the same id to find its record.
      const int id = self()->peekWorldTransactionID();
      ASSERT_EQ(row.request(), 0);
      zel_int_set(i, ZEL_REFERENCE_NUMBER, 0);
      // The value -1 marks the object id as untouched. After the answer 42 must come from the
      // result, 6 or 5 from the request's record, and -1 means nothing was written.
      zel_int_set(i, ZEL_OBJECT_ID, -1);
      rec.clear();
      testing::internal::CaptureStdout();
      // The 42 follows the result byte in every answer, even for kinds that have no object id, to
      // show that only the kinds that use it read it.
      net.deliverFrame(*world, result(id, b.first).i32(42));
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      ASSERT_EQ(rec.callbacks.size(), 1u);
      EXPECT_EQ(rec.callbacks[0].callback, row.callback);
      EXPECT_EQ(rec.callbacks[0].result, b.second);
      EXPECT_EQ(rec.callbacks[0].reference, reference);
      EXPECT_EQ(self()->worldRecordCount(), 0u);
      // Add and load read the id from the result; change and delete take it
      // from their record; a failed get reads nothing.
      const int objectId =
          row.callback == ZEL_CALLBACK_OBJECT_ADD || row.callback == ZEL_CALLBACK_OBJECT_LOAD ? 42
          : row.callback == ZEL_CALLBACK_OBJECT_CHANGE                                        ? 6
          : row.callback == ZEL_CALLBACK_OBJECT_DELETE                                        ? 5
          : row.callback == ZEL_CALLBACK_OBJECT_GET && b.second == 0                          ? 42
                                                                                              : -1;
      EXPECT_EQ(zel_int(i, ZEL_OBJECT_ID), objectId);
    }
  }
}

// The first request of an instance has id 0, so the first result completes it and removes its
// record. The same result again finds nothing and is printed, as is the unknown id -7, and neither
// makes a callback.
TEST_F(WorldDispatch, ResultsForNoRecordAreReportedOnce) {
  enterPlainWorld();
  ASSERT_EQ(zel_world_permissions_get_my(i), 0);
  testing::internal::CaptureStdout();
  net.deliverFrame(*world, result(0, 1));
  net.deliverFrame(*world, result(0, 1));
  net.deliverFrame(*world, result(-7, 255));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Unknown transaction ID 0 with result 1\nUnknown transaction ID -7 with result 255\n");
  EXPECT_EQ(rec.callbacks.size(), 1u);

  // No handler: the record is removed and nothing is called.
  zel_callback_set(i, ZEL_CALLBACK_WORLD_PERMISSIONS_GET_MY, nullptr);
  ASSERT_EQ(zel_world_permissions_get_my(i), 0);
  net.deliverFrame(*world, result(1, 0));
  EXPECT_EQ(self()->worldRecordCount(), 0u);
  EXPECT_EQ(rec.callbacks.size(), 1u);
}

// A result needs a four-byte id and a result byte after its type. The three bodies stop before the
// id, inside it and right after it. They are dropped without a message, and the record stays so
// that a complete result can still finish it.
TEST_F(WorldDispatch, TruncatedResultsAreDropped) {
  enterPlainWorld();
  ASSERT_EQ(zel_world_permissions_get_my(i), 0);
  testing::internal::CaptureStdout();
  net.deliverFrame(*world, hex("11"));
  net.deliverFrame(*world, hex("11 00 00 00"));
  net.deliverFrame(*world, hex("11 00 00 00 00"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(rec.callbacks.empty());
  EXPECT_EQ(self()->worldRecordCount(), 1u);
}

// The callback adds a record while the result for another is being handled. The finished one must
// be gone and the new one, with id 1, kept, hence a count of 1. The second result then proves that
// the new record is still usable.
TEST_F(WorldDispatch, RequestFromACallbackSurvivesTheCompletedRecord) {
  enterPlainWorld();
  ASSERT_EQ(zel_world_permissions_get_all(i), 0);
  rec.onCallback = [&](zel_instance inst, const CallbackCall& c) {
    if (c.callback == ZEL_CALLBACK_WORLD_PERMISSIONS_GET_ALL) {
      EXPECT_EQ(zel_world_permissions_get_my(inst), 0);
    }
  };
  net.deliverFrame(*world, result(0, 0));
  EXPECT_EQ(self()->worldRecordCount(), 1u);
  rec.onCallback = nullptr;
  net.deliverFrame(*world, result(1, 0));
  ASSERT_EQ(rec.callbacks.size(), 2u);
  EXPECT_EQ(rec.callbacks[1].callback, ZEL_CALLBACK_WORLD_PERMISSIONS_GET_MY);
}

// ---------------------------------------------------------------- avatars

class Avatars : public SessionTest {};

// The stored doubles are sent as 32-bit floats, high byte first: 1.0 is 3F 80 00 00, 90 is 42 B4
// 00 00 and -45 is C2 34 00 00. After the position comes yaw, then pitch, then the type as a
// four-byte integer.
TEST_F(Avatars, StateChangeSendsPositionYawPitchAndType) {
  enterPlainWorld();
  zel_double_set(i, ZEL_MY_X, 1.0);
  zel_double_set(i, ZEL_MY_Y, 2.0);
  zel_double_set(i, ZEL_MY_Z, 3.0);
  zel_double_set(i, ZEL_MY_YAW, 90.0);
  zel_double_set(i, ZEL_MY_PITCH, -45.0);
  zel_int_set(i, ZEL_MY_TYPE, 5);
  EXPECT_EQ(zel_state_change(i), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)),
            "0E 3F 80 00 00 40 00 00 00 40 40 00 00 42 B4 00 00 C2 34 00 00 00 00 00 05");
}

TEST_F(Avatars, ClickAndTeleportRequests) {
  enterPlainWorld();
  zel_double_set(i, ZEL_CLICK_HIT_X, 1.0);
  zel_double_set(i, ZEL_CLICK_HIT_Y, 2.0);
  zel_double_set(i, ZEL_CLICK_HIT_Z, -2.0);
  EXPECT_EQ(zel_avatar_click(i, 7), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), "1E 00 00 00 07 3F 80 00 00 40 00 00 00 C0 00 00 00");
  EXPECT_EQ(zel_teleport_avatar(i, 3, "Wo", 1.0f, 2.0f, 3.0f, 90.0f, -45.0f), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)),
            "1F 00 00 00 03 02 57 6F 3F 80 00 00 40 00 00 00 40 40 00 00 42 B4 00 00 C2 34 00 00");
  // A world name that is too long is cut to 255 bytes here, whereas zel_enter refuses it. The
  // frame holds FF as the length, 255 letters and five zero floats, which make up the 20 zero
  // bytes.
  EXPECT_EQ(zel_teleport_avatar(i, 3, std::string(300, 'w').c_str(), 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(onlyFrame(*world), hex("1F 00 00 00 03 FF") + std::string(255, 'w') + Bytes(20, '\0'));

  EXPECT_EQ(zel_leave(i), 0);
  EXPECT_EQ(zel_avatar_click(i, 7), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_teleport_avatar(i, 3, "w", 0, 0, 0, 0, 0), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_state_change(i), ZEL_RC_NOT_IN_WORLD);
}

TEST_F(Avatars, AddStoresEverythingAndEmptiesItsTextsAfterTheEvent) {
  enterPlainWorld();
  // The texts can be checked only inside the handler, because they are emptied as soon as it
  // returns. The numeric fields keep their values and are checked afterwards.
  rec.onEvent = [&](zel_instance inst, int) {
    EXPECT_STREQ(zel_string(inst, ZEL_AVATAR_NAME), "Ann");
    EXPECT_STREQ(zel_string(inst, ZEL_AVATAR_APPLICATION_NAME), "bot");
    EXPECT_STREQ(zel_string(inst, ZEL_AVATAR_APPLICATION_VERSION), "2");
  };
  net.deliverFrame(*world, Body(ZEL_MSG_AVATAR_ADD)
                               .i32(4)
                               .f32(1.0f)
                               .f32(2.0f)
                               .f32(3.0f)
                               .f32(90.0f)
                               .f32(-45.0f)
                               .i32(6)
                               .str("Ann")
                               .i32(99)
                               .str("bot")
                               .str("2"));
  EXPECT_EQ(rec.events, std::vector<int>{ZEL_EVENT_AVATAR_ADD});
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 4);
  EXPECT_EQ(zel_double(i, ZEL_AVATAR_X), 1.0);
  EXPECT_EQ(zel_double(i, ZEL_AVATAR_Y), 2.0);
  EXPECT_EQ(zel_double(i, ZEL_AVATAR_Z), 3.0);
  // In this incoming message the first angle is stored as pitch and the second as yaw, so 90 ends
  // up in pitch. The state change that the client sends has yaw first, so the two layouts must not
  // be shared.
  EXPECT_EQ(zel_double(i, ZEL_AVATAR_PITCH), 90.0);
  EXPECT_EQ(zel_double(i, ZEL_AVATAR_YAW), -45.0);
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_TYPE), 6);
  EXPECT_EQ(zel_int(i, ZEL_USER_ID), 99);
  for (int s : {ZEL_AVATAR_NAME, ZEL_AVATAR_APPLICATION_NAME, ZEL_AVATAR_APPLICATION_VERSION}) {
    EXPECT_EQ(str(s), "") << s;
  }
}

// The body ends after Y. Numbers that are missing keep what was stored before, so Z stays 8, the
// type 3 and the user id 21, but missing texts are read as empty.
TEST_F(Avatars, ShortAddKeepsAttributeFieldsAndEmptiesTexts) {
  enterPlainWorld();
  zel_double_set(i, ZEL_AVATAR_Z, 8.0);
  zel_int_set(i, ZEL_AVATAR_TYPE, 3);
  zel_int_set(i, ZEL_USER_ID, 21);
  // Starts as "unset", so an empty string afterwards shows that the handler ran and really saw an
  // empty name.
  std::string nameInside = "unset";
  rec.onEvent = [&](zel_instance inst, int) { nameInside = zel_string(inst, ZEL_AVATAR_NAME); };
  net.deliverFrame(*world, Body(ZEL_MSG_AVATAR_ADD).i32(4).f32(1.0f).f32(2.0f));
  EXPECT_EQ(rec.events, std::vector<int>{ZEL_EVENT_AVATAR_ADD});
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 4);
  EXPECT_EQ(zel_double(i, ZEL_AVATAR_Y), 2.0);
  EXPECT_EQ(zel_double(i, ZEL_AVATAR_Z), 8.0);
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_TYPE), 3);
  EXPECT_EQ(zel_int(i, ZEL_USER_ID), 21);
  EXPECT_EQ(nameInside, "");
}

// A change message ends with the name. The number and text appended here are ignored, so the user
// id stays 21 and the application name stays "keep", although an add message would read those same
// bytes into these fields.
TEST_F(Avatars, ChangeTouchesOnlyItsOwnFields) {
  enterPlainWorld();
  zel_int_set(i, ZEL_USER_ID, 21);
  zel_string_set(i, ZEL_AVATAR_APPLICATION_NAME, "keep");
  std::string nameInside;
  rec.onEvent = [&](zel_instance inst, int) { nameInside = zel_string(inst, ZEL_AVATAR_NAME); };
  net.deliverFrame(*world, Body(ZEL_MSG_AVATAR_CHANGE)
                               .i32(4)
                               .f32(1.0f)
                               .f32(2.0f)
                               .f32(3.0f)
                               .f32(4.0f)
                               .f32(5.0f)
                               .i32(6)
                               .str("Bo")
                               .i32(99)
                               .str("x"));
  EXPECT_EQ(rec.events, std::vector<int>{ZEL_EVENT_AVATAR_CHANGE});
  EXPECT_EQ(nameInside, "Bo");
  EXPECT_EQ(str(ZEL_AVATAR_NAME), "");
  EXPECT_EQ(zel_double(i, ZEL_AVATAR_PITCH), 4.0);
  EXPECT_EQ(zel_double(i, ZEL_AVATAR_YAW), 5.0);
  EXPECT_EQ(zel_int(i, ZEL_USER_ID), 21);
  EXPECT_EQ(str(ZEL_AVATAR_APPLICATION_NAME), "keep");

  net.deliverFrame(*world, Body(ZEL_MSG_AVATAR_DELETE).i32(8).str("Cy"));
  EXPECT_EQ(rec.events.back(), ZEL_EVENT_AVATAR_DELETE);
  EXPECT_EQ(nameInside, "Cy");
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 8);
  EXPECT_EQ(str(ZEL_AVATAR_NAME), "");
}

// Both session numbers are required, which is four bytes each after the type. The first frame has
// seven and changes nothing; the second has eight and raises the event. The hit position is
// optional, and a coordinate that is missing keeps its old value.
TEST_F(Avatars, ClickNeedsEightBytesAndLeavesMissingHitsAlone) {
  enterPlainWorld();
  zel_int_set(i, ZEL_AVATAR_SESSION, 70);
  zel_double_set(i, ZEL_CLICK_HIT_X, 7.0);
  zel_double_set(i, ZEL_CLICK_HIT_Z, 9.0);
  net.deliverFrame(*world, hex("1E 00 00 00 01 00 00 00"));
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 70);

  net.deliverFrame(*world, hex("1E 00 00 00 01 00 00 00 02"));
  EXPECT_EQ(rec.events, std::vector<int>{ZEL_EVENT_AVATAR_CLICK});
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 1);
  EXPECT_EQ(zel_int(i, ZEL_CLICKED_SESSION), 2);
  EXPECT_EQ(zel_double(i, ZEL_CLICK_HIT_X), 7.0);

  net.deliverFrame(*world, Body(ZEL_MSG_AVATAR_CLICK).i32(3).i32(4).f32(0.5f).f32(1.5f));
  EXPECT_EQ(rec.count(ZEL_EVENT_AVATAR_CLICK), 2);
  EXPECT_EQ(zel_double(i, ZEL_CLICK_HIT_X), 0.5);
  EXPECT_EQ(zel_double(i, ZEL_CLICK_HIT_Y), 1.5);
  EXPECT_EQ(zel_double(i, ZEL_CLICK_HIT_Z), 9.0);
}

TEST_F(Avatars, TeleportKeepsItsWorldAfterTheEvent) {
  enterPlainWorld();
  net.deliverFrame(
      *world,
      Body(ZEL_MSG_TELEPORT).i32(5).str("There").f32(1.0f).f32(2.0f).f32(3.0f).f32(4.0f).f32(5.0f));
  EXPECT_EQ(rec.events, std::vector<int>{ZEL_EVENT_TELEPORT});
  EXPECT_EQ(str(ZEL_TELEPORT_WORLD), "There");
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 5);
  // Walks the five fields by adding to the first attribute number, so the teleport attributes must
  // keep consecutive numbers in the order in which they are sent.
  for (int n = 0; n < 5; ++n) EXPECT_EQ(zel_double(i, ZEL_TELEPORT_X + n), 1.0 + n) << n;

  net.deliverFrame(*world, Body(ZEL_MSG_TELEPORT).i32(6).str("Short").f32(9.0f));
  EXPECT_EQ(rec.count(ZEL_EVENT_TELEPORT), 2);
  EXPECT_EQ(str(ZEL_TELEPORT_WORLD), "Short");
  EXPECT_EQ(zel_double(i, ZEL_TELEPORT_X), 9.0);
  // Missing teleport numbers are read as 0, replacing the 2 and 5 stored by the message before.
  // This differs from the avatar messages, where a missing number leaves the old value.
  EXPECT_EQ(zel_double(i, ZEL_TELEPORT_Y), 0.0);
  EXPECT_EQ(zel_double(i, ZEL_TELEPORT_PITCH), 0.0);
}

// ---------------------------------------------------------------- chat, console, URL

class Chat : public SessionTest {};

TEST_F(Chat, SayAndConsoleMessageBodies) {
  EXPECT_EQ(zel_say(i, "hi"), ZEL_RC_NOT_IN_WORLD);
  enterPlainWorld();
  EXPECT_EQ(zel_say(i, "hi"), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), "09 02 68 69");
  EXPECT_EQ(zel_say(i, std::string(255, 's').c_str()), 0);
  EXPECT_EQ(onlyFrame(*world), hex("09 FF") + std::string(255, 's'));
  EXPECT_EQ(zel_say(i, std::string(256, 's').c_str()), ZEL_RC_STRING_TOO_LONG);

  // Null texts are sent as empty ones, a length byte of 0 for each. The numbers after them take
  // one byte each.
  EXPECT_EQ(zel_console_message(i, 0, nullptr, nullptr, 1, 255, 0, 0), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), "04 00 00 00 00 00 00 01 FF 00 00");
  // Values too large for their byte keep only the low eight bits: 0x101 becomes 01, 300 becomes
  // 2C, -1 becomes FF and 256 becomes 00. The session number is sent as four bytes, so -2 is FF FF
  // FF FE.
  EXPECT_EQ(zel_console_message(i, -2, "N", "m", 0x101, 300, -1, 256), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), "04 FF FF FF FE 01 4E 01 6D 01 2C FF 00");
  EXPECT_EQ(zel_console_message(i, 0, std::string(300, 'n').c_str(), std::string(10, 'm').c_str(),
                                0, 0, 0, 0),
            ZEL_RC_STRING_TOO_LONG);
  EXPECT_EQ(zel_console_message(i, 0, "n", std::string(256, 'm').c_str(), 0, 0, 0, 0),
            ZEL_RC_STRING_TOO_LONG);
  // onlyFrame took the last accepted message, so an empty buffer here shows that the refused texts
  // were not sent in a shortened form.
  EXPECT_EQ(net.takeSent(*world), "");
}

TEST_F(Chat, UrlLengthLimitAndEncoding) {
  // At 3000 bytes the text is also too long, so this shows the order of the checks: being outside
  // a world is reported before the length is.
  EXPECT_EQ(zel_url_send(i, 1, std::string(3000, 'u').c_str(), 0), ZEL_RC_NOT_IN_WORLD);
  enterPlainWorld();
  // The target keeps only its low byte, so 0x102 is sent as 02. Unlike the one-byte lengths
  // elsewhere, a URL has a two-byte length, 00 02 here and 08 00 for the limit of 2048.
  EXPECT_EQ(zel_url_send(i, 1, "ab", 0x102), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), "20 00 00 00 01 02 00 02 61 62");
  const std::string max(2048, 'u');
  EXPECT_EQ(zel_url_send(i, 1, max.c_str(), 0), 0);
  EXPECT_EQ(onlyFrame(*world), hex("20 00 00 00 01 00 08 00") + max);
  EXPECT_EQ(zel_url_send(i, 1, std::string(2049, 'u').c_str(), 0), ZEL_RC_STRING_TOO_LONG);
  EXPECT_EQ(net.takeSent(*world), "");
}

// Effects and colours are read only when the chat type is 1. The first message has type 0 and its
// four extra bytes are ignored, which leaves the 50s in place. With type 1 the fields are read,
// and those missing from the message become 0.
TEST_F(Chat, IncomingChatColoursOnlyForTypeOne) {
  enterPlainWorld();
  for (int n : {ZEL_CHAT_EFFECTS, ZEL_CHAT_COLOR_RED, ZEL_CHAT_COLOR_GREEN, ZEL_CHAT_COLOR_BLUE})
    zel_int_set(i, n, 50);
  std::vector<std::string> inside;
  rec.onEvent = [&](zel_instance inst, int) {
    inside.push_back(std::string(zel_string(inst, ZEL_AVATAR_NAME)) + ":" +
                     zel_string(inst, ZEL_CHAT_MESSAGE));
  };
  net.deliverFrame(*world,
                   Body(ZEL_MSG_CHAT).str("Al").str("yo").i32(3).u8(0).u8(1).u8(2).u8(3).u8(4));
  EXPECT_EQ(zel_int(i, ZEL_CHAT_TYPE), 0);
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 3);
  for (int n : {ZEL_CHAT_EFFECTS, ZEL_CHAT_COLOR_RED, ZEL_CHAT_COLOR_GREEN, ZEL_CHAT_COLOR_BLUE}) {
    EXPECT_EQ(zel_int(i, n), 50) << n;
  }
  net.deliverFrame(*world,
                   Body(ZEL_MSG_CHAT).str("Bo").str("hey").i32(4).u8(1).u8(2).u8(200).u8(3).u8(4));
  EXPECT_EQ(zel_int(i, ZEL_CHAT_TYPE), 1);
  EXPECT_EQ(zel_int(i, ZEL_CHAT_EFFECTS), 2);
  EXPECT_EQ(zel_int(i, ZEL_CHAT_COLOR_RED), 200);
  EXPECT_EQ(zel_int(i, ZEL_CHAT_COLOR_GREEN), 3);
  EXPECT_EQ(zel_int(i, ZEL_CHAT_COLOR_BLUE), 4);
  net.deliverFrame(*world, Body(ZEL_MSG_CHAT).str("Cy").str("x").i32(5).u8(1));
  for (int n : {ZEL_CHAT_EFFECTS, ZEL_CHAT_COLOR_RED, ZEL_CHAT_COLOR_GREEN, ZEL_CHAT_COLOR_BLUE}) {
    EXPECT_EQ(zel_int(i, n), 0) << n;
  }
  // This body ends after its two texts. The session number and the type are then read as 0 instead
  // of keeping the 5 and 1 of the message before.
  net.deliverFrame(*world, Body(ZEL_MSG_CHAT).str("Di").str("end"));
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 0);
  EXPECT_EQ(zel_int(i, ZEL_CHAT_TYPE), 0);

  EXPECT_EQ(inside, (std::vector<std::string>{"Al:yo", "Bo:hey", "Cy:x", "Di:end"}));
  EXPECT_EQ(str(ZEL_AVATAR_NAME), "");
  EXPECT_EQ(str(ZEL_CHAT_MESSAGE), "");
}

TEST_F(Chat, IncomingUrlNeedsAllFieldsAndIsEmptiedAfterTheEvent) {
  enterPlainWorld();
  zel_int_set(i, ZEL_URL_TARGET, 9);
  zel_int_set(i, ZEL_AVATAR_SESSION, 70);
  // The bodies are cut inside the text, inside the length, before the target and inside the
  // session number. The attributes keep 9 and 70 in every case, so nothing may be stored until the
  // whole message has been read.
  for (const char* cut :
       {"20 00 00 00 01 02 00 03 61 62", "20 00 00 00 01 02 00", "20 00 00 00 01", "20 00"}) {
    SCOPED_TRACE(cut);
    net.deliverFrame(*world, hex(cut));
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(zel_int(i, ZEL_URL_TARGET), 9);
    EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 70);
  }
  std::string inside;
  rec.onEvent = [&](zel_instance inst, int) { inside = zel_string(inst, ZEL_URL); };
  net.deliverFrame(*world, hex("20 00 00 00 01 02 00 03 61 62 63"));
  EXPECT_EQ(rec.events, std::vector<int>{ZEL_EVENT_URL});
  EXPECT_EQ(inside, "abc");
  EXPECT_EQ(str(ZEL_URL), "");
  EXPECT_EQ(zel_int(i, ZEL_URL_TARGET), 2);
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 1);
}

// ---------------------------------------------------------------- settings and permissions

class Permissions : public SessionTest {};

// Each request takes the next transaction id, whatever its kind, so the ids here run from 0 to 5
// and six records are waiting at the end. The tests that answer with a fixed id rely on this
// numbering.
TEST_F(Permissions, FirstRequestsOfAnInstanceCarryIdsFromZero) {
  enterPlainWorld();
  EXPECT_EQ(zel_world_permissions_get_my(i), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), "2D 00 00 00 00");
  EXPECT_EQ(zel_world_permissions_get_by_user(i, 42), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), "2E 00 00 00 01 00 00 00 2A");
  EXPECT_EQ(zel_world_permissions_get_all(i), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), "2F 00 00 00 02");
  // The last argument is sent as a single flag byte ahead of the name, so 7 becomes 01 and 0 stays
  // 00. The name and the user id follow, and a null name becomes an empty one.
  EXPECT_EQ(zel_world_permission_user_set(i, "p", 9, 7), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), "28 00 00 00 03 01 01 70 00 00 00 09");
  EXPECT_EQ(zel_world_permission_user_set(i, nullptr, 9, 0), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), "28 00 00 00 04 00 00 00 00 00 09");
  EXPECT_EQ(zel_world_setting_set(i, "k", "vv", -1), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), "14 00 00 00 05 FF FF FF FF 01 6B 02 76 76");
  EXPECT_EQ(self()->worldRecordCount(), 6u);
}

TEST_F(Permissions, SessionSetAsTheFirstRequest) {
  enterPlainWorld();
  EXPECT_EQ(zel_world_permission_session_set(i, "build", 12, 1), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), "29 00 00 00 00 01 05 62 75 69 6C 64 00 00 00 0C");
}

TEST_F(Permissions, RefusedTextsUseNoTransactionId) {
  enterPlainWorld();
  const std::string max(255, 'n');
  const std::string over(256, 'v');
  EXPECT_EQ(zel_world_setting_set(i, max.c_str(), over.c_str(), 0), ZEL_RC_STRING_TOO_LONG);
  EXPECT_EQ(zel_world_setting_set(i, over.c_str(), "v", 0), ZEL_RC_STRING_TOO_LONG);
  EXPECT_EQ(zel_world_permission_user_set(i, over.c_str(), 1, 1), ZEL_RC_STRING_TOO_LONG);
  EXPECT_EQ(zel_world_permission_session_set(i, over.c_str(), 1, 1), ZEL_RC_STRING_TOO_LONG);
  EXPECT_EQ(net.takeSent(*world), "");
  EXPECT_EQ(self()->worldRecordCount(), 0u);
  // Key and value may both be 255 bytes long. The id in this frame is 0, so the four refusals
  // above used up none: the texts are checked before an id is taken and a record is made.
  EXPECT_EQ(zel_world_setting_set(i, max.c_str(), max.c_str(), 0), 0);
  EXPECT_EQ(onlyFrame(*world).substr(0, 5), hex("14 00 00 00 00"));
}

// Being outside a world is noticed later than an overlong text. By then the request has taken its
// id and left a record, so ids 0 and 1 are gone and the first request that is really sent has id
// 2.
TEST_F(Permissions, RequestsWithoutAWorldUseUpTheirIdAndKeepTheRecord) {
  EXPECT_EQ(zel_world_permissions_get_all(i), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_world_setting_set(i, "k", "v", 0), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(self()->worldRecordCount(), 2u);
  enterPlainWorld();
  EXPECT_EQ(zel_world_permissions_get_my(i), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), "2D 00 00 00 02");
  EXPECT_EQ(self()->worldRecordCount(), 3u);
}

TEST_F(Permissions, ListFiresOnceForEachEntry) {
  enterPlainWorld();
  std::vector<std::string> seen;
  rec.onEvent = [&](zel_instance inst, int) {
    seen.push_back(std::to_string(zel_int(inst, ZEL_PERMISSION_ID)) + ":" +
                   zel_string(inst, ZEL_PERMISSION_NAME));
  };
  // The body is an id, a count and then that many pairs of number and name. The event is raised
  // once per pair with the attributes set to that pair, so a handler sees one entry at a time.
  net.deliverFrame(
      *world,
      Body(ZEL_MSG_WORLD_PERMISSION_LIST).i32(99).u8(2).i32(5).str("build").i32(6).str("eject"));
  EXPECT_EQ(seen, (std::vector<std::string>{"5:build", "6:eject"}));
  EXPECT_EQ(rec.events, std::vector<int>(2, ZEL_EVENT_WORLD_PERMISSION));
  // The last entry remains readable after the events, including its name, unlike the avatar and
  // chat texts.
  EXPECT_EQ(zel_int(i, ZEL_PERMISSION_ID), 6);
  EXPECT_EQ(str(ZEL_PERMISSION_NAME), "eject");

  seen.clear();
  // A count of 0 raises nothing, even though an entry follows it, and the next body, which has no
  // count at all, is treated the same way.
  net.deliverFrame(*world, Body(ZEL_MSG_WORLD_PERMISSION_LIST).i32(99).u8(0).i32(5).str("x"));
  net.deliverFrame(*world, Body(ZEL_MSG_WORLD_PERMISSION_LIST).i32(99));
  EXPECT_TRUE(seen.empty());
  // The count is the sender's word: the list ends with the last entry held.
  net.deliverFrame(*world, Body(ZEL_MSG_WORLD_PERMISSION_LIST).i32(99).u8(3).i32(8).str("a"));
  EXPECT_EQ(seen, (std::vector<std::string>{"8:a"}));
  seen.clear();
  net.deliverFrame(*world, Body(ZEL_MSG_WORLD_PERMISSION_LIST).i32(99).u8(1));
  EXPECT_TRUE(seen.empty());
}

TEST_F(Permissions, SettingsAreReadableOnlyInsideTheirEvent) {
  enterPlainWorld();
  std::string inside;
  rec.onEvent = [&](zel_instance inst, int event) {
    if (event == ZEL_EVENT_WORLD_SETTING) {
      inside = std::string(zel_string(inst, ZEL_WORLD_SETTING_KEY)) + "=" +
               zel_string(inst, ZEL_WORLD_SETTING_VALUE);
    }
  };
  net.deliverFrame(*world, Body(ZEL_MSG_WORLD_SETTING).str("sky").str("blue"));
  EXPECT_EQ(inside, "sky=blue");
  EXPECT_EQ(str(ZEL_WORLD_SETTING_KEY), "");
  EXPECT_EQ(str(ZEL_WORLD_SETTING_VALUE), "");
  // A missing value is read as empty, so the event is still raised and the handler cannot tell it
  // from a value that was sent empty.
  net.deliverFrame(*world, Body(ZEL_MSG_WORLD_SETTING).str("only"));
  EXPECT_EQ(inside, "only=");
  // The settings changed message has no fields that are read. The three bytes after its type are
  // ignored and the event is raised as usual.
  net.deliverFrame(*world, hex("19 01 02 03"));
  EXPECT_EQ(rec.events, (std::vector<int>{ZEL_EVENT_WORLD_SETTING, ZEL_EVENT_WORLD_SETTING,
                                          ZEL_EVENT_WORLD_SETTINGS_CHANGED}));
}
