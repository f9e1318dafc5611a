// SPDX-License-Identifier: Apache-2.0
// Universe session through the fake back end: connecting, login, message
// dispatch and result translation, world list, user attributes, friends,
// join and invite.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_fixture.h"

using zeltest::Body;
using zeltest::Bytes;
using zeltest::CallbackCall;
using zeltest::framed;
using zeltest::hex;
using zeltest::result;
using zeltest::SessionTest;
using zeltest::toHex;

// ---------------------------------------------------------------- connecting

class UniverseConnect : public SessionTest {};

// With a handler set, the connect call only starts the connection. Nothing is written until the
// back end notifies success, and then a single frame goes out: the two length bytes 00 01 and the
// one-byte body 27.
TEST_F(UniverseConnect, WithHandlerReturnsAtOnceAndAsksForTlsWhenConnected) {
  zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, zeltest::recordCallback);
  ASSERT_EQ(zel_connect_universe(i, "u.test", 6670), 0);
  EXPECT_EQ(net.waitCalls, 0);
  ASSERT_EQ(net.sockets.size(), 1u);
  EXPECT_EQ(net.calls.back(), "connect 0 u.test:6670");
  EXPECT_EQ(net.takeSent(net.socket(0)), "");

  net.notify(net.socket(0), ZEL_NET_NOTIFY_CONNECT, 0);
  EXPECT_EQ(toHex(net.takeSent(net.socket(0))), "00 01 27");
  EXPECT_TRUE(rec.callbacks.empty());  // only the handshake completes the connect
  // Being connected is not being ready. Until the handshake is over, requests are turned away at
  // the call and put no bytes on the plain connection.
  EXPECT_EQ(zel_login(i, "a", "b", "c"), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(zel_world_list(i, 0), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(net.takeSent(net.socket(0)), "");
}

TEST_F(UniverseConnect, ConnectResultDecidesBetweenWaitingAndFailingAtOnce) {
  zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, zeltest::recordCallback);
  // A back-end result of -2 counts as a connect still under way, so the call succeeds although
  // nothing has been notified. A result of -1 counts as a failure and is returned at once.
  net.connectResult = -2;
  EXPECT_EQ(zel_connect_universe(i, "u.test", 1), ZEL_RC_SUCCESS);

  net.connectResult = -1;
  EXPECT_EQ(zel_connect_universe(i, "u.test", 1), ZEL_RC_CONNECTION_ERROR);
  // The failure is the call's result only: nothing delivered or queued, and
  // the new connection stays in place.
  EXPECT_TRUE(rec.callbacks.empty());
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
  // Socket 0 belongs to the first connect and was released when the second one replaced it. Socket
  // 1 is the one whose connect failed.
  EXPECT_TRUE(net.socket(0).destroyed);
  EXPECT_FALSE(net.socket(1).destroyed);
  EXPECT_NE(self()->universe(), nullptr);

  // Without the handler too, it fails without waiting.
  zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, nullptr);
  EXPECT_EQ(zel_connect_universe(i, "u.test", 1), ZEL_RC_CONNECTION_ERROR);
  EXPECT_EQ(net.waitCalls, 0);

  // A proxy selected without its host fails before the back end is asked.
  net.connectResult = 0;
  zel_int_set(i, ZEL_PROXY_TYPE, 1);
  // The size is noted first so that the loop looks only at what this last call adds. Other
  // back-end calls may appear there; rfind with position 0 gives 0 just for entries that start
  // with "connect".
  const std::size_t calls = net.calls.size();
  EXPECT_EQ(zel_connect_universe(i, "u.test", 1), ZEL_RC_CONNECTION_ERROR);
  for (std::size_t n = calls; n < net.calls.size(); ++n)
    EXPECT_NE(net.calls[n].rfind("connect", 0), 0u) << net.calls[n];
  EXPECT_EQ(net.waitCalls, 0);
}

// The two numbers travel separately: the handler gets the library's own connection error, while
// the back end's 111 can be read only from the disconnect error attribute. With a handler the
// outcome is delivered, not queued, and the request for TLS is not sent after a refusal.
TEST_F(UniverseConnect, RefusedConnectDeliversNineAndKeepsTheBackEndValue) {
  zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, zeltest::recordCallback);
  ASSERT_EQ(zel_connect_universe(i, "u.test", 1), 0);
  net.notify(net.socket(0), ZEL_NET_NOTIFY_CONNECT, 111);
  ASSERT_EQ(rec.callbacks.size(), 1u);
  EXPECT_EQ(rec.callbacks[0].callback, ZEL_CALLBACK_CONNECT_UNIVERSE);
  EXPECT_EQ(rec.callbacks[0].result, ZEL_RC_CONNECTION_ERROR);
  EXPECT_EQ(rec.callbacks[0].reference, 0);
  EXPECT_EQ(zel_int(i, ZEL_DISCONNECT_ERROR_CODE), 111);
  EXPECT_EQ(net.takeSent(net.socket(0)), "");
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
}

TEST_F(UniverseConnect, BlockingConnectReturnsTheRefusal) {
  // Functions in duringWait run while the library waits, so this stands for a refusal arriving
  // during a blocking call. One wait is enough, because the outcome ends the loop.
  net.duringWait.push_back([&] { net.notify(net.socket(0), ZEL_NET_NOTIFY_CONNECT, 111); });
  EXPECT_EQ(zel_connect_universe(i, "u.test", 1), ZEL_RC_CONNECTION_ERROR);
  EXPECT_EQ(net.waitCalls, 1);
  EXPECT_EQ(zel_int(i, ZEL_DISCONNECT_ERROR_CODE), 111);
  EXPECT_EQ(self()->queuedResponseCount(), 0u);  // taken by the call
}

// The time is the fake's own clock, so the fifteen seconds cost no real time: fifteen waits
// advance it by one second each. The timeout ends the call but not the connection, which still
// reacts when the back end reports success later.
TEST_F(UniverseConnect, NoGoAheadTimesOutAfterFifteenSecondsAndTheLateOutcomeIsQueued) {
  const std::time_t start = net.now;
  EXPECT_EQ(zel_connect_universe(i, "u.test", 1), ZEL_RC_TIMEOUT);
  EXPECT_EQ(net.now - start, 15);
  EXPECT_EQ(net.waitCalls, 15);
  // The go-ahead request went out; the connection carries on.
  net.notify(net.socket(0), ZEL_NET_NOTIFY_CONNECT, 0);
  EXPECT_EQ(toHex(net.takeSent(net.socket(0))), "00 01 27");
  EXPECT_FALSE(net.socket(0).destroyed);
}

TEST_F(UniverseConnect, FailureReportedInsideConnectIsAlsoDelivered) {
  net.connectResult = -1;
  // The fake now reports the failure from inside its connect function, before that function has
  // returned -1. The library thus learns of the same failure twice and must leave no second copy
  // in the queue.
  net.notifyConnectInside = true;
  net.connectNotifyValue = -1;
  EXPECT_EQ(zel_connect_universe(i, "u.test", 1), ZEL_RC_CONNECTION_ERROR);
  EXPECT_EQ(net.waitCalls, 0);
  EXPECT_EQ(zel_int(i, ZEL_DISCONNECT_ERROR_CODE), -1);
  EXPECT_EQ(self()->queuedResponseCount(), 0u);

  // That failure is not the next connect's: it waits for its own outcome.
  net.connectResult = 0;
  net.notifyConnectInside = false;
  net.secondsPerWait = 1;
  // A leftover outcome would be taken here at once, giving a connection error with no wait. The
  // timeout after fifteen waits of one second shows that the queue held nothing from the first
  // attempt.
  EXPECT_EQ(zel_connect_universe(i, "u.test", 1), ZEL_RC_TIMEOUT);
  EXPECT_EQ(net.waitCalls, 15);
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
}

// Compare the plain -1 result, which produces no callback: here the notification made inside the
// connect function reaches the handler, and the call itself returns the error as well. The handler
// must still run just once.
TEST_F(UniverseConnect, FailureReportedInsideConnectReachesTheHandler) {
  zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, zeltest::recordCallback);
  net.connectResult = -1;
  net.notifyConnectInside = true;
  net.connectNotifyValue = -1;
  EXPECT_EQ(zel_connect_universe(i, "u.test", 1), ZEL_RC_CONNECTION_ERROR);
  ASSERT_EQ(rec.callbacks.size(), 1u);
  EXPECT_EQ(rec.callbacks[0].result, ZEL_RC_CONNECTION_ERROR);
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
}

// Losing the universe connection raises the event and otherwise leaves the session's state alone:
// the ready flag stays set and the unanswered friends request keeps its record. Code that needs a
// live universe therefore cannot go by universeReady alone.
TEST_F(UniverseConnect, LossAfterLoginIsOnlyReported) {
  enterPlainWorld();
  ASSERT_EQ(zel_friends_get(i), 0);
  // Clears the friends request from the sent bytes, so that the later check for no frames covers
  // just the refused world list.
  net.takeFrames(*universe);
  net.notify(*universe, ZEL_NET_NOTIFY_DISCONNECT, 0);
  EXPECT_EQ(rec.events, std::vector<int>{ZEL_EVENT_UNIVERSE_DISCONNECT});
  EXPECT_EQ(zel_int(i, ZEL_DISCONNECT_ERROR_CODE), -1);
  EXPECT_TRUE(self()->universeReady);
  EXPECT_EQ(self()->universeRecordCount(), 1u);
  // Universe requests are refused at once; the world is untouched.
  EXPECT_EQ(zel_world_list(i, 0), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_TRUE(net.takeFrames(*universe).empty());
  EXPECT_FALSE(world->destroyed);
  EXPECT_EQ(zel_say(i, "still here"), 0);
}

// Connecting again replaces the whole session, the world included, yet raises neither disconnect
// event, since the program asked for it. Nothing is written to the old sockets either, and both
// ready flags are down when the call returns.
TEST_F(UniverseConnect, ReconnectingDropsTheWorldSilently) {
  enterPlainWorld();
  zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, zeltest::recordCallback);
  const std::size_t before = net.calls.size();
  ASSERT_EQ(zel_connect_universe(i, "u2.test", 1), 0);
  EXPECT_TRUE(universe->destroyed);
  EXPECT_TRUE(world->destroyed);
  // The universe goes first, the world second, then the new connection.
  const std::vector<std::string> calls(net.calls.begin() + static_cast<std::ptrdiff_t>(before),
                                       net.calls.end());
  // The exact list fixes the order of the back-end calls. Each old socket has its timeout set to
  // -1 before it is destroyed, and the new socket takes the next index after the world's, the last
  // one created before.
  const std::vector<std::string> expected = {
      "timeout " + std::to_string(universe->index) + " -1",
      "destroy " + std::to_string(universe->index),
      "timeout " + std::to_string(world->index) + " -1",
      "destroy " + std::to_string(world->index),
      "create " + std::to_string(world->index + 1),
      "connect " + std::to_string(world->index + 1) + " u2.test:1"};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(rec.count(ZEL_EVENT_WORLD_DISCONNECT), 0);
  EXPECT_EQ(rec.count(ZEL_EVENT_UNIVERSE_DISCONNECT), 0);
  EXPECT_EQ(net.takeSent(*world), "");
  EXPECT_EQ(net.takeSent(*universe), "");
  EXPECT_FALSE(self()->universeReady);
  EXPECT_FALSE(self()->worldReady);
  EXPECT_EQ(zel_say(i, "gone"), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_leave(i), ZEL_RC_NOT_IN_WORLD);
}

// The handshake itself needs a real peer; its failures can be provoked here.
TEST_F(UniverseConnect, FailedHandshakeIsReportedOnceAsTlsError) {
  // Two rounds cover the two places where a handshake can fail: inside its start, while the
  // message that triggers it is still being handled, and later, when the peer answers. The visible
  // outcome must be the same in both.
  for (bool failInside : {false, true}) {
    SCOPED_TRACE(failInside);
    zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, zeltest::recordCallback);
    ASSERT_EQ(zel_connect_universe(i, "u.test", 1), 0);
    zeltest::FakeSocket& u = net.last();
    net.notify(u, ZEL_NET_NOTIFY_CONNECT, 0);
    net.takeSent(u);
    // A marker value: a TLS failure is not a back-end error, so the 3 must still be there after
    // the failure has been reported.
    zel_int_set(i, ZEL_DISCONNECT_ERROR_CODE, 3);
    // The failing handshake step prints to standard output, so the text is captured in both rounds
    // and checked in the one that fails inside the start.
    testing::internal::CaptureStdout();
    if (failInside) {
      // The client hello cannot be sent: the first step fails inside the start.
      net.sendScript = {-1};
      net.deliverFrame(u, hex("27"));
    } else {
      net.deliverFrame(u, hex("27 FF FF"));                // further bytes are not read
      // Hex 16 is the TLS record type for handshake messages. The reply delivered next is an alert
      // record: type 15, version 03 03, length 00 02, level 02 for fatal and description 28, which
      // is 40, handshake failure.
      EXPECT_EQ(net.takeSent(u).substr(0, 1), hex("16"));  // the client hello went out
      EXPECT_TRUE(rec.callbacks.empty());
      // A fatal alert instead of the server hello.
      net.deliver(u, hex("15 03 03 00 02 02 28"));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    if (failInside) {
      EXPECT_EQ(out.rfind("mbedtls handshake failed", 0), 0u) << out;
    }
    ASSERT_EQ(rec.callbacks.size(), 1u);
    EXPECT_EQ(rec.callbacks[0].callback, ZEL_CALLBACK_CONNECT_UNIVERSE);
    EXPECT_EQ(rec.callbacks[0].result, ZEL_RC_TLS_ERROR);
    EXPECT_EQ(zel_int(i, ZEL_DISCONNECT_ERROR_CODE), 3);
    EXPECT_TRUE(u.destroyed);  // the back-end socket is released
    EXPECT_FALSE(self()->universeReady);
    // Bytes arriving for the released socket must not bring a second callback.
    net.deliver(u, hex("00 01 27"));
    EXPECT_EQ(rec.callbacks.size(), 1u);
    EXPECT_EQ(zel_login(i, "a", "b", "c"), ZEL_RC_NOT_IN_UNIVERSE);
    // Each round expects exactly one callback, so the recorder is emptied before the next.
    rec.clear();
  }
}

// TLS starts with the client, so nothing may follow the go-ahead in plain.
// A login answer slipped in right behind it is no message: the handshake
// fails instead, once.
TEST_F(UniverseConnect, PlainBytesBehindTheGoAheadFailTheHandshake) {
  zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, zeltest::recordCallback);
  zel_callback_set(i, ZEL_CALLBACK_LOGIN, zeltest::recordCallback);
  ASSERT_EQ(zel_connect_universe(i, "u.test", 1), 0);
  zeltest::FakeSocket& u = net.last();
  net.notify(u, ZEL_NET_NOTIFY_CONNECT, 0);
  net.takeSent(u);
  // Both frames arrive in one delivery. Once 27 is handled, the remaining bytes are input for TLS
  // and no longer frames. The login frame has a 14-byte body and so begins 00 0E; 00 is no TLS
  // record type, and the handshake fails on it.
  net.deliver(u, framed(hex("27")) + framed(Body(ZEL_MSG_LOGIN).u8(0).i32(7).str("Mallory")));
  EXPECT_EQ(net.takeSent(u).substr(0, 1), hex("16"));  // the client hello went out
  ASSERT_EQ(rec.callbacks.size(), 1u);
  EXPECT_EQ(rec.callbacks[0].callback, ZEL_CALLBACK_CONNECT_UNIVERSE);
  EXPECT_EQ(rec.callbacks[0].result, ZEL_RC_TLS_ERROR);
  // The forged answer carries id 7 and a name. That both attributes are still at their empty
  // values shows that it was never decoded as a login.
  EXPECT_EQ(zel_int(i, ZEL_MY_USER_ID), 0);
  EXPECT_STREQ(zel_string(i, ZEL_MY_NAME), "");
  EXPECT_TRUE(u.destroyed);
  EXPECT_FALSE(self()->universeReady);
}

// Before the go-ahead only the go-ahead may come: anything else arrived in
// plain, where whoever is on the path could have put it (a forged login
// answer would become the next login's outcome). It fails the connect as a
// TLS failure, once, is never handled, and nothing more leaves the client.
TEST_F(UniverseConnect, PlainMessagesBeforeTheGoAheadFailTheConnect) {
  const Bytes forgedLogin = framed(Body(ZEL_MSG_LOGIN).u8(0).i32(7).str("Mallory"));
  // The second case puts a valid go-ahead behind the forged message. It must not rescue the
  // connect: the first wrong message ends it, and the bytes behind it go unread. The last case
  // shows that even a keep-alive, ignored on a ready connection, is refused here.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"login answer", forgedLogin},
      {"login answer, then the go-ahead", forgedLogin + framed(hex("27"))},
      {"world-list entry", framed(Body(ZEL_MSG_WORLD_LIST).u8(1).str("w").i32(2))},
      {"keep-alive", framed(Body(ZEL_MSG_HEARTBEAT).i32(0))},
  };
  zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, zeltest::recordCallback);
  zel_callback_set(i, ZEL_CALLBACK_LOGIN, zeltest::recordCallback);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ASSERT_EQ(zel_connect_universe(i, "u.test", 1), 0);
    zeltest::FakeSocket& u = net.last();
    net.notify(u, ZEL_NET_NOTIFY_CONNECT, 0);
    // Empties the sent bytes of the request for TLS, so the later check sees only what the plain
    // message might have provoked.
    net.takeSent(u);
    net.deliver(u, c.second);
    ASSERT_EQ(rec.callbacks.size(), 1u);
    EXPECT_EQ(rec.callbacks[0].callback, ZEL_CALLBACK_CONNECT_UNIVERSE);
    EXPECT_EQ(rec.callbacks[0].result, ZEL_RC_TLS_ERROR);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(zel_int(i, ZEL_MY_USER_ID), 0);
    EXPECT_STREQ(zel_string(i, ZEL_MY_NAME), "");
    EXPECT_TRUE(u.destroyed);
    EXPECT_EQ(net.takeSent(u), "");  // no client hello either
    // The password is wrong on purpose. Had the forged success been kept as a login outcome, this
    // call could have returned it; instead the call is refused for lack of a universe, and the
    // queue is empty.
    EXPECT_EQ(zel_login(i, "a", "wrong", "c"), ZEL_RC_NOT_IN_UNIVERSE);
    EXPECT_EQ(self()->queuedResponseCount(), 0u);
    rec.clear();
  }
}

// Without the connect handler the refusal is the blocking call's result.
TEST_F(UniverseConnect, BlockingConnectReturnsTlsErrorForAPlainMessageBeforeTheGoAhead) {
  // The two functions run in two successive waits of the same call: first the connection is
  // reported, then the forged answer and the go-ahead arrive together.
  net.duringWait.push_back([&] { net.notify(net.last(), ZEL_NET_NOTIFY_CONNECT, 0); });
  net.duringWait.push_back([&] {
    net.deliver(net.last(),
                framed(Body(ZEL_MSG_LOGIN).u8(0).i32(7).str("Mallory")) + framed(hex("27")));
  });
  EXPECT_EQ(zel_connect_universe(i, "u.test", 1), ZEL_RC_TLS_ERROR);
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
  EXPECT_STREQ(zel_string(i, ZEL_MY_NAME), "");
  EXPECT_EQ(zel_login(i, "a", "wrong", "c"), ZEL_RC_NOT_IN_UNIVERSE);
}

// Cut to 16 bits, 70000 would connect to 4464.
TEST_F(UniverseConnect, PortsOutsideTheTcpRangeAreRefusedBeforeAnythingChanges) {
  connectUniverse();
  // Values on both sides of the valid range, 0 and 65536 being the nearest ones outside it. The
  // check comes before the old connection is given up, so a bad port costs the caller nothing: the
  // universe is still ready after every refusal.
  for (int port : {0, -1, 65536, 70000}) {
    SCOPED_TRACE(port);
    const std::size_t calls = net.calls.size();
    EXPECT_EQ(zel_connect_universe(i, "u.test", port), ZEL_RC_CONNECTION_ERROR);
    EXPECT_EQ(std::string(zel_error_detail(i)),
              "port " + std::to_string(port) + " is outside 1 to 65535");
    EXPECT_EQ(net.calls.size(), calls);  // no socket made, none released
    EXPECT_TRUE(self()->universeReady);
  }
  EXPECT_EQ(net.sockets.size(), 1u);
  zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, zeltest::recordCallback);
  // The two ends of the range are accepted and reach the back end unchanged.
  for (int port : {1, 65535}) {
    EXPECT_EQ(zel_connect_universe(i, "u.test", port), ZEL_RC_SUCCESS);
    EXPECT_EQ(net.last().port, port);
  }
  // The proxy's port too; nothing reaches the back end.
  zel_int_set(i, ZEL_PROXY_TYPE, 1);
  zel_string_set(i, ZEL_PROXY_HOST, "proxy.test");
  // The destination port 6670 is valid, so only the proxy's port can cause this refusal, and the
  // message names it as such.
  zel_int_set(i, ZEL_PROXY_PORT, 70000);
  EXPECT_EQ(zel_connect_universe(i, "u.test", 6670), ZEL_RC_CONNECTION_ERROR);
  EXPECT_NE(net.calls.back().rfind("connect", 0), 0u);
  EXPECT_STREQ(zel_error_detail(i), "proxy port 70000 is outside 1 to 65535");
}

// A handler of the universe connection replaces that very connection; the
// rest of the bytes it was reading belong to the old one and are not read.
TEST_F(UniverseConnect, HandlerReconnectingFromAMessageEventIsSafe) {
  connectUniverse();
  zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, zeltest::recordCallback);
  int reconnects = 0;
  rec.onEvent = [&](zel_instance inst, int event) {
    // The counter limits the handler to one reconnect. Without it, reading on in the old bytes
    // would start further connections and hide which entry came through.
    if (event == ZEL_EVENT_WORLD_LIST && reconnects++ == 0) {
      EXPECT_EQ(zel_connect_universe(inst, "again.test", 1), 0);
    }
  };
  const Bytes entry = Body(ZEL_MSG_WORLD_LIST).u8(1).str("A").i32(3);
  // Three entries come in one delivery, and the handler replaces the connection during the first.
  // One event in total means that the reading loop noticed the change and dropped the other two.
  net.deliver(*universe, framed(entry) + framed(entry) + framed(entry));
  EXPECT_EQ(rec.count(ZEL_EVENT_WORLD_LIST), 1);
  EXPECT_TRUE(universe->destroyed);
  ASSERT_EQ(net.sockets.size(), 2u);
  EXPECT_EQ(net.socket(1).host, "again.test");
}

TEST_F(UniverseConnect, HandlerReconnectingFromTheDisconnectEventIsSafe) {
  connectUniverse();
  rec.onEvent = [&](zel_instance inst, int event) {
    if (event == ZEL_EVENT_UNIVERSE_DISCONNECT) {
      // Inside zel_wait the blocking form starts the connect and returns 21.
      EXPECT_EQ(zel_connect_universe(inst, "again.test", 1), ZEL_RC_RECURSIVE_WAIT);
    }
  };
  // The loss is reported from within zel_wait, so the handler runs inside a wait. A nested wait is
  // not allowed, but the connect is still started, as the second socket shows.
  net.duringWait.push_back([&] { net.notify(*universe, ZEL_NET_NOTIFY_DISCONNECT, 0); });
  EXPECT_EQ(zel_wait(i, 0), 0);
  EXPECT_EQ(rec.count(ZEL_EVENT_UNIVERSE_DISCONNECT), 1);
  EXPECT_TRUE(universe->destroyed);
  ASSERT_EQ(net.sockets.size(), 2u);
  // Nobody waits for the outcome of that connect: it is not kept.
  net.notify(net.socket(1), ZEL_NET_NOTIFY_CONNECT, 5);
  // The connect ended with value 5, a failure. Its caller has long had its return code, and a
  // stored outcome would be picked up by some later blocking connect, so the queue must stay
  // empty.
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
}

// The same replacement from a result callback. The friends result and a world-list entry share one
// delivery; the callback runs for the first, and the entry behind it belongs to the replaced
// connection, so it raises no event. No request record is left over.
TEST_F(UniverseConnect, HandlerReconnectingFromACallbackIsSafe) {
  connectUniverse();
  ASSERT_EQ(zel_friends_get(i), 0);
  zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, zeltest::recordCallback);
  rec.onCallback = [&](zel_instance inst, const CallbackCall& c) {
    if (c.callback == ZEL_CALLBACK_FRIENDS_GET) {
      EXPECT_EQ(zel_connect_universe(inst, "x", 1), 0);
    }
  };
  net.deliver(*universe, framed(result(0, 0)) + framed(Body(ZEL_MSG_WORLD_LIST).u8(1)));
  EXPECT_EQ(rec.callbacks.size(), 1u);
  EXPECT_EQ(rec.count(ZEL_EVENT_WORLD_LIST), 0);
  EXPECT_EQ(self()->universeRecordCount(), 0u);
}

TEST_F(UniverseConnect, HandlerReconnectingFromOutcomesOfTheUniverseIsSafe) {
  // The connect outcome, and an enter outcome raised while the universe
  // connection is delivering the enter reply.
  for (int way = 0; way < 2; ++way) {
    // Way 0 reconnects from the refusal of a connect, way 1 from the answer to an enter request.
    // In way 1 the reply is delivered twice in one piece, so reading on after the reconnect would
    // show as a second callback.
    SCOPED_TRACE(way);
    connectUniverse();
    zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, zeltest::recordCallback);
    zel_callback_set(i, ZEL_CALLBACK_ENTER, zeltest::recordCallback);
    int reconnects = 0;
    rec.onCallback = [&](zel_instance inst, const CallbackCall&) {
      if (reconnects++ == 0) {
        EXPECT_EQ(zel_connect_universe(inst, "again.test", 1), 0);
      }
    };
    const std::size_t before = net.sockets.size();
    if (way == 0) {
      ASSERT_EQ(zel_connect_universe(i, "u.test", 1), 0);
      net.notify(net.last(), ZEL_NET_NOTIFY_CONNECT, 111);
    } else {
      ASSERT_EQ(zel_enter(i, "w"), 0);
      net.deliver(*universe, framed(hex("02 01")) + framed(hex("02 01")));
    }
    EXPECT_EQ(reconnects, 1);
    EXPECT_EQ(net.last().host, "again.test");
    // Way 0 adds two sockets, the test's own connect and the handler's. Way 1 starts from the
    // existing connection, so the handler's is the only new one.
    EXPECT_EQ(net.sockets.size(), before + (way == 0 ? 2u : 1u));
    // Ends the session and builds a new one by hand, so that the second way does not inherit the
    // sockets and handlers of the first.
    SessionTest::TearDown();
    SetUp();
  }
}

// ---------------------------------------------------------------- login

class Login : public SessionTest {};

TEST_F(Login, RequestCarriesFormatTheThreeTextsAndTheApplication) {
  connectUniverse();
  zel_callback_set(i, ZEL_CALLBACK_LOGIN, zeltest::recordCallback);
  EXPECT_EQ(zel_login(i, "ann", "", "Av"), 0);
  // The bytes are type 01, format 01, then five texts, each behind a length byte: "ann", an empty
  // one, "Av", and the application's name and version, still empty at 00 00.
  EXPECT_EQ(toHex(onlyFrame(*universe)), "01 01 03 61 6E 6E 00 02 41 76 00 00");

  zel_string_set(i, ZEL_APPLICATION_NAME, "bot");
  zel_string_set(i, ZEL_APPLICATION_VERSION, std::string(300, 'v').c_str());
  EXPECT_EQ(zel_login(i, nullptr, "pw", nullptr), 0);
  const Bytes body = onlyFrame(*universe);
  // A null text is sent like an empty one, as a single 00. The first twelve bytes end with FF, the
  // length of the version, and 255 letters follow it.
  EXPECT_EQ(body.substr(0, 13), hex("01 01 00 02 70 77 00 03 62 6F 74 FF") + "v");
  EXPECT_EQ(body.size(), 12u + 255u);  // the version is cut to 255 bytes
}

TEST_F(Login, TextLimitsAreCheckedBeforeAnythingIsSent) {
  connectUniverse();
  zel_callback_set(i, ZEL_CALLBACK_LOGIN, zeltest::recordCallback);
  const std::string max(255, 'x');
  const std::string over(256, 'x');
  EXPECT_EQ(zel_login(i, max.c_str(), max.c_str(), max.c_str()), 0);
  // Type and format take 2 bytes, each text 1 + 255, and the empty application name and version 1
  // each: 2 + 768 + 2 = 772. A text of 255 bytes is the longest a length byte can describe.
  EXPECT_EQ(onlyFrame(*universe).size(), 2u + 3u * 256u + 2u);
  // The login texts are refused when too long, where the application version is cut. Each of the
  // three is tried alone, and nothing may have been sent by any of the refused calls.
  EXPECT_EQ(zel_login(i, "a", over.c_str(), "c"), ZEL_RC_STRING_TOO_LONG);
  EXPECT_EQ(zel_login(i, over.c_str(), "b", "c"), ZEL_RC_STRING_TOO_LONG);
  EXPECT_EQ(zel_login(i, "a", "b", over.c_str()), ZEL_RC_STRING_TOO_LONG);
  EXPECT_EQ(net.takeSent(*universe), "");
}

// Neither refusal may enter the waiting loop, although no login handler is set and the call would
// otherwise block.
TEST_F(Login, RefusedWithoutAReadyUniverse) {
  EXPECT_EQ(zel_login(i, "a", "b", "c"), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(zel_login(nullptr, "a", "b", "c"), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(net.waitCalls, 0);
}

TEST_F(Login, AnswerStatusTranslationAndStoredAttributes) {
  struct Case {
    unsigned status;
    int expected;
  };
  // Statuses 0 to 3 have results of their own; 4, 9 and 255 stand for the rest, which all become
  // the general failure.
  const Case cases[] = {{0, ZEL_RC_SUCCESS},       {1, ZEL_RC_INVALID_LOGIN}, {2, ZEL_RC_NOT_FOUND},
                        {3, ZEL_RC_LOGIN_REFUSED}, {4, ZEL_RC_FAILED},        {9, ZEL_RC_FAILED},
                        {255, ZEL_RC_FAILED}};
  connectUniverse();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    zel_string_set(i, ZEL_MY_NAME, "old");
    net.duringWait.push_back([&] {
      net.deliverFrame(
          *universe,
          Body(ZEL_MSG_LOGIN).u8(c.status).i32(7 + static_cast<int>(c.status)).str("abc"));
    });
    EXPECT_EQ(zel_login(i, "u", "p", "a"), c.expected);
    // The user id is stored whatever the status, the name on success only. Status 3, for example,
    // leaves id 10 and the name "old". The name is set back to "old" in each round so that an
    // earlier success cannot hide a missing or wrong store.
    EXPECT_EQ(zel_int(i, ZEL_MY_USER_ID), 7 + static_cast<int>(c.status));
    EXPECT_EQ(str(ZEL_MY_NAME), c.status == 0 ? "abc" : "old");
    EXPECT_EQ(self()->queuedResponseCount(), 0u);
  }
}

TEST_F(Login, HandlerReceivesTheOutcomeWithReferenceZero) {
  connectUniverse();
  zel_callback_set(i, ZEL_CALLBACK_LOGIN, zeltest::recordCallback);
  // The login request carries no transaction id, and its callback does not report the reference
  // number in force at the call: 77 is set here, yet the handler must see 0.
  zel_int_set(i, ZEL_REFERENCE_NUMBER, 77);
  ASSERT_EQ(zel_login(i, "u", "p", "a"), 0);
  EXPECT_EQ(net.waitCalls, 0);
  net.deliverFrame(*universe, Body(ZEL_MSG_LOGIN).u8(2).i32(0));
  ASSERT_EQ(rec.callbacks.size(), 1u);
  EXPECT_EQ(rec.callbacks[0].callback, ZEL_CALLBACK_LOGIN);  // ZEL_CURRENT_CALLBACK inside
  EXPECT_EQ(rec.callbacks[0].result, ZEL_RC_NOT_FOUND);
  EXPECT_EQ(rec.callbacks[0].reference, 0);
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
}

TEST_F(Login, BlockingLoginFromAHandlerSendsAndReturnsRecursiveWait) {
  connectUniverse();
  int nested = -1;
  // A user-attributes message serves as the trigger, because it raises an event without any
  // request. The handler then logs in while zel_wait is running.
  rec.onEvent = [&](zel_instance inst, int) { nested = zel_login(inst, "u", "p", "a"); };
  net.duringWait.push_back([&] { net.deliverFrame(*universe, Body(ZEL_MSG_USER_ATTRIBUTES)); });
  EXPECT_EQ(zel_wait(i, 0), 0);
  EXPECT_EQ(nested, ZEL_RC_RECURSIVE_WAIT);
  // The nested call returns an error, but the request has gone out in full. Its answer will
  // therefore come and must still update the attributes, though no call is waiting for the
  // outcome.
  EXPECT_EQ(toHex(onlyFrame(*universe)), "01 01 01 75 01 70 01 61 00 00");
  net.deliverFrame(*universe, Body(ZEL_MSG_LOGIN).u8(0).i32(1).str("me"));
  EXPECT_EQ(self()->queuedResponseCount(), 0u);  // no later call may take it
  EXPECT_EQ(str(ZEL_MY_NAME), "me");
}

// An answer of the type byte alone reads as status 0, which is success, with id 0 and an empty
// name. The old values are set first to show that missing fields overwrite them and are not
// skipped.
TEST_F(Login, ShortAnswerReadsMissingFieldsAsZeroAndEmpty) {
  connectUniverse();
  zel_int_set(i, ZEL_MY_USER_ID, 5);
  zel_string_set(i, ZEL_MY_NAME, "old");
  net.duringWait.push_back([&] { net.deliverFrame(*universe, Body(ZEL_MSG_LOGIN)); });
  EXPECT_EQ(zel_login(i, "u", "p", "a"), ZEL_RC_SUCCESS);
  EXPECT_EQ(zel_int(i, ZEL_MY_USER_ID), 0);
  EXPECT_EQ(str(ZEL_MY_NAME), "");
}

TEST_F(Login, UnansweredLoginTimesOutAndTheLateAnswerIsNotTakenNextTime) {
  connectUniverse();
  const std::time_t start = net.now;
  EXPECT_EQ(zel_login(i, "u", "p", "a"), ZEL_RC_TIMEOUT);
  EXPECT_EQ(net.now - start, 10);
  // The late answer has status 1, the next one status 2. Had the late one been kept, the second
  // login would return the invalid-login result without waiting; it waits once and returns its own
  // outcome.
  net.deliverFrame(*universe, Body(ZEL_MSG_LOGIN).u8(1).i32(3));
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
  const int waits = net.waitCalls;
  net.duringWait.push_back([&] { net.deliverFrame(*universe, Body(ZEL_MSG_LOGIN).u8(2).i32(3)); });
  EXPECT_EQ(zel_login(i, "u", "p", "a"), ZEL_RC_NOT_FOUND);
  EXPECT_EQ(net.waitCalls, waits + 1);
}

// ---------------------------------------------------------------- dispatch

class UniverseDispatch : public SessionTest {};

TEST_F(UniverseDispatch, UnknownTypesArePrintedAndHeartbeatsIgnored) {
  connectUniverse();
  struct Case {
    Bytes body;
    std::string out;
  };
  // An unknown type is printed in decimal, so hex 30 comes out as 48, and bytes after the type
  // make no difference. Type 1C is ignored silently, with or without a body. None of these
  // messages closes the connection or provokes a reply.
  const Case cases[] = {
      {hex("05"), "Unknown message type: 5\n"},
      {hex("30 01 02"), "Unknown message type: 48\n"},
      {hex("07 00 00 00 01"), "Unknown message type: 7\n"},  // world-only type
      {hex("FF"), "Unknown message type: 255\n"},
      {hex("1C"), ""},
      {hex("1C 00 00 00 00 09 09"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toHex(c.body));
    testing::internal::CaptureStdout();
    net.deliverFrame(*universe, c.body);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
  }
  EXPECT_TRUE(rec.events.empty());
  EXPECT_TRUE(rec.callbacks.empty());
  EXPECT_EQ(net.takeSent(*universe), "");
  EXPECT_FALSE(universe->destroyed);
}

TEST_F(UniverseDispatch, TypeOnlyBodiesStillRaiseTheirEventExceptAJoinRequest) {
  connectUniverse();
  // These four types are decoded leniently: fields that are missing read as empty values and the
  // event is raised all the same. The join request is the exception and is dropped when it is
  // incomplete.
  const std::vector<std::pair<int, int>> fires = {
      {ZEL_MSG_WORLD_LIST, ZEL_EVENT_WORLD_LIST},
      {ZEL_MSG_USER_ATTRIBUTES, ZEL_EVENT_USER_ATTRIBUTES},
      {ZEL_MSG_FRIENDS, ZEL_EVENT_FRIEND},
      {ZEL_MSG_INVITE, ZEL_EVENT_INVITE}};
  for (const auto& f : fires) {
    SCOPED_TRACE(f.first);
    rec.clear();
    net.deliverFrame(*universe, Body(static_cast<unsigned char>(f.first)));
    EXPECT_EQ(rec.events, std::vector<int>{f.second});
  }
  rec.clear();
  net.deliverFrame(*universe, Body(ZEL_MSG_JOIN));
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(UniverseDispatch, UnknownTransactionIdIsPrintedWithTheUnsignedResult) {
  connectUniverse();
  testing::internal::CaptureStdout();
  net.deliverFrame(*universe, result(99, 0));
  // The id is signed and the result byte is not: -3 prints as -3, but 200 must not turn into -56.
  net.deliverFrame(*universe, result(-3, 200));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Unknown transaction ID 99 with result 0\nUnknown transaction ID -3 with result 200\n");
  EXPECT_TRUE(rec.callbacks.empty());
}

// Every row of the universe translation, with the callback's reference.
TEST_F(UniverseDispatch, ResultBytesTranslatePerRequestKind) {
  connectUniverse();
  struct Row {
    const char* name;
    int callback;
    std::function<int()> request;
    std::vector<std::pair<unsigned, int>> bytes;
  };
  // The same byte means different things for different requests: 1 gives 20 for the friends list,
  // 22 for a join and 28 for an invite. Each row also tries bytes beyond the known ones, which
  // must end in the general failure, 20.
  const std::vector<Row> rows = {
      {"friends",
       ZEL_CALLBACK_FRIENDS_GET,
       [&] { return zel_friends_get(i); },
       {{0, 0}, {1, 20}, {2, 20}, {200, 20}}},
      {"friend add",
       ZEL_CALLBACK_FRIEND_ADD,
       [&] { return zel_friend_add_by_name(i, "b"); },
       {{0, 0}, {1, 20}, {3, 20}, {255, 20}}},
      {"world list",
       ZEL_CALLBACK_WORLD_LIST,
       [&] { return zel_world_list(i, 0); },
       {{0, 0}, {1, 20}, {200, 20}}},
      {"friend delete",
       ZEL_CALLBACK_FRIEND_DELETE,
       [&] { return zel_friend_delete(i, 1); },
       {{0, 0}, {1, 20}, {7, 20}}},
      {"join",
       ZEL_CALLBACK_JOIN,
       [&] { return zel_join(i, 1); },
       {{0, 0}, {1, 22}, {2, 16}, {3, 15}, {4, 20}, {255, 20}}},
      {"invite",
       ZEL_CALLBACK_INVITE,
       [&] { return zel_invite(i, 1, "w", 0, 0, 0, 0, 0); },
       {{0, 0}, {1, 28}, {2, 16}, {3, 15}, {4, 20}, {99, 20}}},
  };
  int reference = 100;
  for (const Row& row : rows) {
    for (const auto& b : row.bytes) {
      SCOPED_TRACE(std::string(row.name) + " byte " + std::to_string(b.first));
      zel_int_set(i, ZEL_REFERENCE_NUMBER, ++reference);
      // Read before the request is made, since the request will use up this id and the answer has
      // to name it.
      const int id = self()->peekUniverseTransactionID();
      ASSERT_EQ(row.request(), 0);
      // The reference number is cleared between request and answer. The callback can then report
      // the right one only if it was stored with the request's record.
      zel_int_set(i, ZEL_REFERENCE_NUMBER, 0);
      rec.clear();
      net.deliverFrame(*universe, result(id, b.first));
      ASSERT_EQ(rec.callbacks.size(), 1u);
      EXPECT_EQ(rec.callbacks[0].callback, row.callback);
      EXPECT_EQ(rec.callbacks[0].result, b.second);
      EXPECT_EQ(rec.callbacks[0].reference, reference);
      EXPECT_EQ(self()->universeRecordCount(), 0u);
    }
  }
}

// Universe results read a missing id or byte as 0; each connection looks
// only in its own map.
TEST_F(UniverseDispatch, ShortResultsReadAsZeroAndMapsStaySeparate) {
  enterPlainWorld();
  // Both counters start at 0, so the two connections can have requests with the same id in flight.
  // This one belongs to the world, and a universe result for id 0 must not find it.
  ASSERT_EQ(zel_world_permissions_get_my(i), 0);  // world id 0
  testing::internal::CaptureStdout();
  net.deliverFrame(*universe, hex("11"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown transaction ID 0 with result 0\n");
  EXPECT_EQ(self()->worldRecordCount(), 1u);

  // Now id 0 is open on both sides. The answer on the world connection must complete the
  // permissions request and leave the universe's record in place.
  ASSERT_EQ(zel_world_list(i, 0), 0);  // universe id 0
  testing::internal::CaptureStdout();
  net.deliverFrame(*world, result(0, 1).i32(0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(rec.callbacks.size(), 1u);
  EXPECT_EQ(rec.callbacks[0].callback, ZEL_CALLBACK_WORLD_PERMISSIONS_GET_MY);
  EXPECT_EQ(self()->universeRecordCount(), 1u);
  // Only two of the id's four bytes are present. Such an id reads as 0 and the missing result byte
  // as 0 too, which completes the world list with success.
  net.deliverFrame(*universe, hex("11 00 00"));
  ASSERT_EQ(rec.callbacks.size(), 2u);
  EXPECT_EQ(rec.callbacks[1].callback, ZEL_CALLBACK_WORLD_LIST);
  EXPECT_EQ(rec.callbacks[1].result, 0);
}

TEST_F(UniverseDispatch, EachResultConsumesItsRecord) {
  connectUniverse();
  ASSERT_EQ(zel_world_list(i, 0), 0);
  testing::internal::CaptureStdout();
  net.deliverFrame(*universe, result(0, 0));
  // A repeated answer finds no record any more. It is reported as unknown and does not run the
  // callback again.
  net.deliverFrame(*universe, result(0, 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown transaction ID 0 with result 0\n");
  EXPECT_EQ(rec.callbacks.size(), 1u);

  // Without a handler the record goes all the same, silently.
  zel_callback_set(i, ZEL_CALLBACK_FRIENDS_GET, nullptr);
  ASSERT_EQ(zel_friends_get(i), 0);
  EXPECT_EQ(self()->universeRecordCount(), 1u);
  testing::internal::CaptureStdout();
  net.deliverFrame(*universe, result(1, 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(self()->universeRecordCount(), 0u);
  EXPECT_EQ(rec.callbacks.size(), 1u);
}

TEST_F(UniverseDispatch, FriendDeleteResultStoresItsIntegerInBothFriendIds) {
  connectUniverse();
  // The checks run inside the callback because the attributes must be stored before it is called.
  rec.onCallback = [&](zel_instance inst, const CallbackCall&) {
    EXPECT_EQ(zel_int(inst, ZEL_FRIEND_ID), 77);
    EXPECT_EQ(zel_int(inst, ZEL_FRIEND_USER_ID), 77);
  };
  ASSERT_EQ(zel_friend_delete(i, 5), 0);
  // The result byte is 1, a failure, yet the integer behind it is stored just as on success.
  net.deliverFrame(*universe, result(0, 1).i32(77));
  ASSERT_EQ(rec.callbacks.size(), 1u);
  EXPECT_EQ(rec.callbacks[0].result, ZEL_RC_FAILED);

  rec.onCallback = nullptr;
  ASSERT_EQ(zel_friend_delete(i, 5), 0);
  net.deliverFrame(*universe, result(1, 0));  // integer missing: 0
  EXPECT_EQ(zel_int(i, ZEL_FRIEND_ID), 0);
  EXPECT_EQ(zel_int(i, ZEL_FRIEND_USER_ID), 0);
}

TEST_F(UniverseDispatch, JoinResultStoresThePlaceOnSuccessAndClearsItOtherwise) {
  connectUniverse();
  // After a successful byte come three doubles, two floats, the world and the name; after any
  // other byte comes the name alone. The two halves of the test send one form each.
  ASSERT_EQ(zel_join(i, 4), 0);
  rec.onCallback = [&](zel_instance inst, const CallbackCall& c) {
    EXPECT_EQ(c.result, 0);
    EXPECT_DOUBLE_EQ(zel_double(inst, ZEL_JOIN_X), 1.5);
    EXPECT_DOUBLE_EQ(zel_double(inst, ZEL_JOIN_Y), -2.0);
    EXPECT_DOUBLE_EQ(zel_double(inst, ZEL_JOIN_Z), 3.25);
    EXPECT_DOUBLE_EQ(zel_double(inst, ZEL_JOIN_YAW), 0.5);
    EXPECT_DOUBLE_EQ(zel_double(inst, ZEL_JOIN_PITCH), 0.25);
    EXPECT_STREQ(zel_string(inst, ZEL_JOIN_WORLD), "W1");
    EXPECT_STREQ(zel_string(inst, ZEL_JOIN_NAME), "bob");
  };
  net.deliverFrame(
      *universe,
      result(0, 0).f64(1.5).f64(-2.0).f64(3.25).f32(0.5f).f32(0.25f).str("W1").str("bob"));
  ASSERT_EQ(rec.callbacks.size(), 1u);

  rec.onCallback = nullptr;
  ASSERT_EQ(zel_join(i, 4), 0);
  net.deliverFrame(*universe, result(1, 1).str("abc"));
  ASSERT_EQ(rec.callbacks.size(), 2u);
  EXPECT_EQ(rec.callbacks[1].result, ZEL_RC_JOIN_DECLINED);
  EXPECT_EQ(str(ZEL_JOIN_NAME), "abc");
  EXPECT_EQ(str(ZEL_JOIN_WORLD), "");
  // The first join left other values in all of these, so zeros here show that a declined join
  // cleared them. Otherwise a program could take the earlier place for the answer.
  for (int n : {ZEL_JOIN_X, ZEL_JOIN_Y, ZEL_JOIN_Z, ZEL_JOIN_YAW, ZEL_JOIN_PITCH}) {
    EXPECT_EQ(zel_double(i, n), 0.0) << n;
  }
}

// Unlike the join result, the invite result has the same form for every byte: a name follows. A
// missing one reads as empty and replaces "carol" from the first answer.
TEST_F(UniverseDispatch, InviteResultStoresTheNameWhateverTheByte) {
  connectUniverse();
  ASSERT_EQ(zel_invite(i, 1, "w", 0, 0, 0, 0, 0), 0);
  net.deliverFrame(*universe, result(0, 2).str("carol"));
  ASSERT_EQ(rec.callbacks.size(), 1u);
  EXPECT_EQ(rec.callbacks[0].result, ZEL_RC_TIMEOUT);
  EXPECT_EQ(str(ZEL_INVITE_NAME), "carol");
  ASSERT_EQ(zel_invite(i, 1, "w", 0, 0, 0, 0, 0), 0);
  net.deliverFrame(*universe, result(1, 0));
  EXPECT_EQ(rec.callbacks[1].result, 0);
  EXPECT_EQ(str(ZEL_INVITE_NAME), "");
}

// ---------------------------------------------------------------- world list, user attributes

class WorldList : public SessionTest {};

TEST_F(WorldList, RequestCarriesTheArgumentBeforeTheTransactionId) {
  connectUniverse();
  // Seven friends requests use up ids 0 to 6, so the world list gets id 7. With the argument 5
  // differing from the id, the bytes show which of the two comes first.
  for (int n = 0; n < 7; ++n) ASSERT_EQ(zel_friends_get(i), 0);
  net.takeSent(*universe);
  EXPECT_EQ(zel_world_list(i, 5), 0);
  EXPECT_EQ(toHex(net.takeSent(*universe)), "00 09 03 00 00 00 05 00 00 00 07");
  EXPECT_EQ(zel_user_attributes_by_id(i, 1234), 0);
  EXPECT_EQ(toHex(onlyFrame(*universe)), "12 00 00 04 D2");
  // Seven friends requests and one world list make eight. The attributes request sends just its
  // type and the user id, 1234 or 04 D2, with no transaction id by which an answer could be
  // matched.
  EXPECT_EQ(self()->universeRecordCount(), 8u);  // user attributes record nothing
}

TEST_F(WorldList, RefusedWithoutAUniverse) {
  EXPECT_EQ(zel_world_list(i, 5), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(zel_user_attributes_by_id(i, 1), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(zel_friends_get(i), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(zel_friend_add_by_name(i, "x"), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(zel_friend_delete(i, 1), ZEL_RC_NOT_IN_UNIVERSE);
  // With no connection at all, a refused request leaves no trace: there is no record, and the next
  // id is still 0.
  EXPECT_EQ(self()->universeRecordCount(), 0u);
  EXPECT_EQ(self()->peekUniverseTransactionID(), 0);
  // This call is refused ahead of every other check, even with a null instance and name.
  EXPECT_EQ(zel_user_attributes_by_name(i, "x"), ZEL_RC_NOT_IMPLEMENTED);
  EXPECT_EQ(zel_user_attributes_by_name(nullptr, nullptr), ZEL_RC_NOT_IMPLEMENTED);
  EXPECT_EQ(zel_world_list(nullptr, 5), ZEL_RC_INVALID_INDEX);
}

TEST_F(WorldList, UnreadyUniverseKeepsTheRecordAndSendsNothing) {
  zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, zeltest::recordCallback);
  ASSERT_EQ(zel_connect_universe(i, "u", 1), 0);
  net.notify(net.socket(0), ZEL_NET_NOTIFY_CONNECT, 0);
  net.takeSent(net.socket(0));
  EXPECT_EQ(zel_world_list(i, 1), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(zel_friends_get(i), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(zel_user_attributes_by_id(i, 1), ZEL_RC_NOT_IN_UNIVERSE);
  // The state between being connected and being ready differs from having no universe: the world
  // list and the friends request are refused too, but each leaves its record behind. The
  // attributes request adds none.
  EXPECT_EQ(self()->universeRecordCount(), 2u);
  EXPECT_EQ(net.takeSent(net.socket(0)), "");
}

TEST_F(WorldList, EntriesRaiseOneEventEachThenTheCallback) {
  connectUniverse();
  ASSERT_EQ(zel_world_list(i, 0), 0);
  std::vector<std::string> seen;
  rec.onEvent = [&](zel_instance inst, int) {
    seen.push_back(std::string(zel_string(inst, ZEL_WORLD_NAME)) + "/" +
                   std::to_string(zel_int(inst, ZEL_WORLD_STATE)) + "/" +
                   std::to_string(zel_int(inst, ZEL_WORLD_USERS)));
  };
  // The entry holds state 02, the name "ABC" behind its length 03, and 0A, ten users. The next
  // ones show that the state is unsigned, the number of users is signed, and a body without fields
  // gives an empty name and zeros.
  net.deliverFrame(*universe, hex("03 02 03 41 42 43 00 00 00 0A"));
  net.deliverFrame(*universe, Body(ZEL_MSG_WORLD_LIST).u8(255).str("Z").i32(-1));
  net.deliverFrame(*universe, hex("03"));
  net.deliverFrame(*universe, result(0, 0));
  EXPECT_EQ(seen, (std::vector<std::string>{"ABC/2/10", "Z/255/-1", "/0/0"}));
  // The entries are reported through events as they come in. The callback carries no entry; it
  // only tells that the list is finished.
  EXPECT_EQ(rec.events, std::vector<int>(3, ZEL_EVENT_WORLD_LIST));
  ASSERT_EQ(rec.callbacks.size(), 1u);
  EXPECT_EQ(rec.callbacks[0].callback, ZEL_CALLBACK_WORLD_LIST);
  EXPECT_EQ(rec.callbacks[0].result, 0);
}

TEST_F(WorldList, UserAttributesAreRaisedWithoutARequestAndShortOnesReadAsZero) {
  connectUniverse();
  // The second message stops after the id, and its zeros and empty texts must replace what this
  // one stores. No user's values may be mixed with another's.
  net.deliverFrame(*universe,
                   Body(ZEL_MSG_USER_ATTRIBUTES).i32(9).i32(-2).i32(3).i32(4).str("nm").str("t2"));
  EXPECT_EQ(rec.events, std::vector<int>{ZEL_EVENT_USER_ATTRIBUTES});
  EXPECT_EQ(zel_int(i, ZEL_USER_ID), 9);
  EXPECT_EQ(zel_int(i, ZEL_USER_VALUE_2), -2);
  EXPECT_EQ(zel_int(i, ZEL_USER_VALUE_3), 3);
  EXPECT_EQ(zel_int(i, ZEL_USER_VALUE_4), 4);
  EXPECT_EQ(str(ZEL_USER_NAME), "nm");
  EXPECT_EQ(str(ZEL_USER_TEXT_2), "t2");

  net.deliverFrame(*universe, Body(ZEL_MSG_USER_ATTRIBUTES).i32(11));
  EXPECT_EQ(rec.count(ZEL_EVENT_USER_ATTRIBUTES), 2);
  EXPECT_EQ(zel_int(i, ZEL_USER_ID), 11);
  EXPECT_EQ(zel_int(i, ZEL_USER_VALUE_2), 0);
  EXPECT_EQ(zel_int(i, ZEL_USER_VALUE_4), 0);
  EXPECT_EQ(str(ZEL_USER_NAME), "");
  EXPECT_EQ(str(ZEL_USER_TEXT_2), "");
}

// ---------------------------------------------------------------- friends

class Friends : public SessionTest {};

TEST_F(Friends, RequestBodies) {
  connectUniverse();
  // Four world lists take ids 0 to 3, so the three friend requests carry 4, 5 and 6. World list
  // and friend requests draw from one counter.
  for (int n = 0; n < 4; ++n) ASSERT_EQ(zel_world_list(i, 0), 0);
  net.takeSent(*universe);
  EXPECT_EQ(zel_friends_get(i), 0);
  EXPECT_EQ(toHex(onlyFrame(*universe)), "15 00 00 00 04");
  EXPECT_EQ(zel_friend_add_by_name(i, "Bob"), 0);
  EXPECT_EQ(toHex(onlyFrame(*universe)), "16 00 00 00 05 03 42 6F 62");
  EXPECT_EQ(zel_friend_delete(i, 300), 0);
  // Friend id 300 is sent as 00 00 01 2C, after the transaction id.
  EXPECT_EQ(toHex(onlyFrame(*universe)), "18 00 00 00 06 00 00 01 2C");
}

TEST_F(Friends, LongNameIsCutAndNullNameRefused) {
  connectUniverse();
  EXPECT_EQ(zel_friend_add_by_name(i, std::string(300, 'n').c_str()), 0);
  // An overlong name is shortened to the 255 bytes its length byte, FF, can state. The record is
  // made all the same.
  EXPECT_EQ(onlyFrame(*universe), hex("16 00 00 00 00 FF") + std::string(255, 'n'));

  EXPECT_EQ(zel_friend_add_by_name(i, nullptr), ZEL_RC_FAILED);
  EXPECT_EQ(net.takeSent(*universe), "");
  // The one record is that of the long name. The null name was turned away before an id was taken,
  // so the next id is 1 and not 2.
  EXPECT_EQ(self()->universeRecordCount(), 1u);
  EXPECT_EQ(self()->peekUniverseTransactionID(), 1);
}

TEST_F(Friends, EntryStoresFourAttributesAndDropsTheUnusedByte) {
  connectUniverse();
  // The fields are friend id 1, user id 2, the name "AB", then 07, which is read past, and 01 for
  // online. Had 07 not been skipped, the online attribute would read 7.
  net.deliverFrame(*universe, hex("15 00 00 00 01 00 00 00 02 02 41 42 07 01"));
  EXPECT_EQ(rec.events, std::vector<int>{ZEL_EVENT_FRIEND});
  EXPECT_EQ(zel_int(i, ZEL_FRIEND_ID), 1);
  EXPECT_EQ(zel_int(i, ZEL_FRIEND_USER_ID), 2);
  EXPECT_EQ(str(ZEL_FRIEND_NAME), "AB");
  EXPECT_EQ(zel_int(i, ZEL_FRIEND_ONLINE), 1);

  net.deliverFrame(*universe, hex("15 00 00 00 03"));
  EXPECT_EQ(rec.count(ZEL_EVENT_FRIEND), 2);
  EXPECT_EQ(zel_int(i, ZEL_FRIEND_ID), 3);
  EXPECT_EQ(zel_int(i, ZEL_FRIEND_USER_ID), 0);
  EXPECT_EQ(str(ZEL_FRIEND_NAME), "");
  EXPECT_EQ(zel_int(i, ZEL_FRIEND_ONLINE), 0);
}

// ---------------------------------------------------------------- join and invite

class JoinInvite : public SessionTest {};

TEST_F(JoinInvite, RequestAndReplyBodies) {
  connectUniverse();
  // These two requests use ids 0 and 1, so the join below carries 2.
  ASSERT_EQ(zel_world_list(i, 0), 0);
  ASSERT_EQ(zel_world_list(i, 0), 0);
  net.takeSent(*universe);
  EXPECT_EQ(zel_join(i, 9), 0);
  EXPECT_EQ(toHex(onlyFrame(*universe)), "25 00 00 00 02 00 00 00 09");
  EXPECT_EQ(zel_join_decline(i, 3), 0);
  EXPECT_EQ(toHex(onlyFrame(*universe)), "26 00 00 00 03 00");
  // Accepting names the join by its own id, 3, and the byte 01, followed by three doubles, two
  // floats and the world. The decline above ends after its 00 byte.
  EXPECT_EQ(zel_join_accept(i, 3, "W", 1.0, 2.0, 3.0, 0.5f, 0.25f), 0);
  EXPECT_EQ(toHex(onlyFrame(*universe)),
            "26 00 00 00 03 01 3F F0 00 00 00 00 00 00 40 00 00 00 00 00 00 00 "
            "40 08 00 00 00 00 00 00 3F 00 00 00 3E 80 00 00 01 57");
  EXPECT_EQ(zel_invite_accept(i, 8), 0);
  EXPECT_EQ(toHex(onlyFrame(*universe)), "2B 00 00 00 08 01");
  EXPECT_EQ(zel_invite_decline(i, 8), 0);
  EXPECT_EQ(toHex(onlyFrame(*universe)), "2B 00 00 00 08 00");
  // The invite carries transaction id 3, directly after the join's 2: the accepts and declines in
  // between took none. User id -1 is sent as FF FF FF FF without being checked.
  EXPECT_EQ(zel_invite(i, -1, "Wx", 1.0, 2.0, 3.0, 0.5f, 0.25f), 0);
  EXPECT_EQ(toHex(onlyFrame(*universe)),
            "2A 00 00 00 03 FF FF FF FF 3F F0 00 00 00 00 00 00 40 00 00 00 00 00 00 00 "
            "40 08 00 00 00 00 00 00 3F 00 00 00 3E 80 00 00 02 57 78");
  EXPECT_EQ(self()->universeRecordCount(), 4u);  // two lists, the join, the invite
}

TEST_F(JoinInvite, LongWorldNamesAreCutNotRefused) {
  connectUniverse();
  const std::string longWorld(300, 'w');
  EXPECT_EQ(zel_join_accept(i, 1, longWorld.c_str(), 0, 0, 0, 0, 0), 0);
  // Type, join id, answer byte, three doubles, two floats, length byte and the cut name: 294
  // bytes. The invite has a four-byte user id in place of the answer byte, which makes 297.
  EXPECT_EQ(onlyFrame(*universe).size(), 1u + 4 + 1 + 24 + 8 + 1 + 255);
  EXPECT_EQ(zel_invite(i, 1, longWorld.c_str(), 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(onlyFrame(*universe).size(), 1u + 4 + 4 + 24 + 8 + 1 + 255);
}

TEST_F(JoinInvite, NullWorldIsRefusedBeforeAnythingHappens) {
  connectUniverse();
  EXPECT_EQ(zel_join_accept(i, 1, nullptr, 0, 0, 0, 0, 0), ZEL_RC_FAILED);
  EXPECT_EQ(zel_invite(i, 1, nullptr, 0, 0, 0, 0, 0), ZEL_RC_FAILED);
  EXPECT_EQ(net.takeSent(*universe), "");
  EXPECT_EQ(self()->universeRecordCount(), 0u);
  // The next id is still 0: the null check comes before an id is taken, so a refused invite leaves
  // no gap in the numbering.
  EXPECT_EQ(self()->peekUniverseTransactionID(), 0);
}

// The calls fail alike here but differ in what they leave: the join gives up before recording
// anything, while the invite makes its record first and finds the universe missing afterwards.
TEST_F(JoinInvite, WithoutAUniverseOnlyTheInviteLeavesARecord) {
  EXPECT_EQ(zel_join(i, 1), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(zel_join_accept(i, 1, "w", 0, 0, 0, 0, 0), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(zel_join_decline(i, 1), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(self()->universeRecordCount(), 0u);
  EXPECT_EQ(zel_invite(i, 1, "w", 0, 0, 0, 0, 0), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(self()->universeRecordCount(), 1u);
  EXPECT_EQ(zel_invite_accept(i, 1), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(zel_invite_decline(i, 1), ZEL_RC_NOT_IN_UNIVERSE);
}

TEST_F(JoinInvite, UnreadyUniverseSwallowsJoinsButRefusesInvites) {
  zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, zeltest::recordCallback);
  ASSERT_EQ(zel_connect_universe(i, "u", 1), 0);
  net.notify(net.socket(0), ZEL_NET_NOTIFY_CONNECT, 0);
  net.takeSent(net.socket(0));
  // On a connection that is not ready yet, the join calls return 0 although nothing is sent, so a
  // 0 does not prove that the request went out. The two records counted below are those of the
  // join and the invite.
  EXPECT_EQ(zel_join(i, 1), 0);
  EXPECT_EQ(zel_join_accept(i, 1, "w", 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(zel_join_decline(i, 1), 0);
  EXPECT_EQ(zel_invite(i, 1, "w", 0, 0, 0, 0, 0), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(zel_invite_accept(i, 1), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(self()->universeRecordCount(), 2u);
  EXPECT_EQ(net.takeSent(net.socket(0)), "");
}

TEST_F(JoinInvite, JoinRequestNeedsAllItsFields) {
  connectUniverse();
  net.deliverFrame(*universe, hex("25 00 00 00 07 00 00 00 2A 02 41 42"));
  EXPECT_EQ(rec.events, std::vector<int>{ZEL_EVENT_JOIN});
  EXPECT_EQ(zel_int(i, ZEL_JOIN_ID), 7);
  EXPECT_EQ(zel_int(i, ZEL_USER_ID), 42);
  EXPECT_EQ(str(ZEL_JOIN_NAME), "AB");

  // The bodies stop before the name, inside a name that announces three bytes and has one, inside
  // the user id, and after the type. The ids in them differ from the stored ones, so a partial
  // store would show.
  for (const char* shortBody : {"25 00 00 00 08 00 00 00 2B", "25 00 00 00 08 00 00 00 2B 03 41",
                                "25 00 00 00 08 00 00", "25"}) {
    SCOPED_TRACE(shortBody);
    net.deliverFrame(*universe, hex(shortBody));
    EXPECT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(zel_int(i, ZEL_JOIN_ID), 7);
    // Everything from the complete request must survive, the leading fields included: the message
    // is checked as a whole before any attribute is written.
    EXPECT_EQ(zel_int(i, ZEL_USER_ID), 42);
    EXPECT_EQ(str(ZEL_JOIN_NAME), "AB");
  }
}

TEST_F(JoinInvite, InvitationIsDecodedLeniently) {
  connectUniverse();
  net.deliverFrame(*universe, Body(ZEL_MSG_INVITE)
                                  .i32(5)
                                  .i32(6)
                                  .f64(1.5)
                                  .f64(2.5)
                                  .f64(-3.5)
                                  .f32(0.5f)
                                  .f32(0.75f)
                                  .str("World")
                                  .str("Ann"));
  EXPECT_EQ(rec.events, std::vector<int>{ZEL_EVENT_INVITE});
  EXPECT_EQ(zel_int(i, ZEL_INVITE_ID), 5);
  EXPECT_EQ(zel_int(i, ZEL_INVITE_USER_ID), 6);
  EXPECT_DOUBLE_EQ(zel_double(i, ZEL_INVITE_X), 1.5);
  EXPECT_DOUBLE_EQ(zel_double(i, ZEL_INVITE_Y), 2.5);
  EXPECT_DOUBLE_EQ(zel_double(i, ZEL_INVITE_Z), -3.5);
  EXPECT_DOUBLE_EQ(zel_double(i, ZEL_INVITE_YAW), 0.5);
  EXPECT_DOUBLE_EQ(zel_double(i, ZEL_INVITE_PITCH), 0.75);
  EXPECT_EQ(str(ZEL_INVITE_WORLD), "World");
  EXPECT_EQ(str(ZEL_INVITE_NAME), "Ann");

  // This invitation ends after the first coordinate. Unlike a join request it still raises its
  // event, and the fields that are missing replace the values of the first one with zeros and
  // empty texts.
  net.deliverFrame(*universe, Body(ZEL_MSG_INVITE).i32(8).i32(9).f64(4.0));
  EXPECT_EQ(rec.count(ZEL_EVENT_INVITE), 2);
  EXPECT_EQ(zel_int(i, ZEL_INVITE_ID), 8);
  EXPECT_DOUBLE_EQ(zel_double(i, ZEL_INVITE_X), 4.0);
  EXPECT_EQ(zel_double(i, ZEL_INVITE_Y), 0.0);
  EXPECT_EQ(zel_double(i, ZEL_INVITE_PITCH), 0.0);
  EXPECT_EQ(str(ZEL_INVITE_WORLD), "");
  EXPECT_EQ(str(ZEL_INVITE_NAME), "");
}

// ---------------------------------------------------------------- transaction ids

TEST_F(SessionTest, TheTwoCountersRunIndependentlyAndSurviveReconnects) {
  enterPlainWorld();
  ASSERT_EQ(zel_world_list(i, 0), 0);
  ASSERT_EQ(zel_world_permissions_get_my(i), 0);
  ASSERT_EQ(zel_world_list(i, 0), 0);
  ASSERT_EQ(zel_invite(i, 1, "w", 0, 0, 0, 0, 0), 0);
  std::vector<Bytes> frames = net.takeFrames(*universe);
  ASSERT_EQ(frames.size(), 3u);
  // The id stands at a different offset per request: a world list has its four-byte argument
  // between type and id, so it starts at 5, while in an invite it follows the type, at 1.
  EXPECT_EQ(frames[0].substr(5, 4), hex("00 00 00 00"));
  EXPECT_EQ(frames[1].substr(5, 4), hex("00 00 00 01"));
  EXPECT_EQ(frames[2].substr(1, 4), hex("00 00 00 02"));
  EXPECT_EQ(toHex(onlyFrame(*world)), "2D 00 00 00 00");

  // A new universe connection continues both sequences.
  connectUniverse();
  ASSERT_EQ(zel_join(i, 1), 0);
  EXPECT_EQ(onlyFrame(*universe).substr(1, 4), hex("00 00 00 03"));
  // The universe used ids 0 to 2 before the reconnect and goes on with 3. The world's counter,
  // used once, stands at 1. Starting over would let a new request share an id with an older one.
  EXPECT_EQ(self()->peekWorldTransactionID(), 1);
}
