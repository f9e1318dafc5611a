// SPDX-License-Identifier: Apache-2.0
// One framed connection through the fake back end: frame cutting, the send
// path, the keep-alive and stall timer, and connections torn down by the
// handler their own notification is running.
#include "socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_net.h"
#include "fake_session.h"
#include "instance.h"
#include "packetreader.h"
#include "socket_recorder.h"
#include "socks.h"

using davize::PacketReader;
using davize::Socket;
using zeltest::Body;
using zeltest::Bytes;
using zeltest::FakeNet;
using zeltest::FakeSocket;
using zeltest::hex;
using zeltest::toHex;

namespace {

Bytes frame(const Bytes& body) {
  Bytes f;
  f.push_back(static_cast<char>((body.size() >> 8) & 0xFF));
  f.push_back(static_cast<char>(body.size() & 0xFF));
  return f + body;
}

Bytes filler(std::size_t n, char seed) {
  Bytes b(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
  return b;
}

using Recorder = zeltest::SocketRecorder;

class SocketOnFake : public ::testing::Test {
 protected:
  void SetUp() override {
    const davize::ConnectionHandlers handlers = {Recorder::onConnected, Recorder::onDisconnected,
                                                 Recorder::onMessage};
    socket.reset(new Socket(net.table(), handlers, &rec, &clock));
    fake = &net.last();
  }

  // Connected at the current time, with the connect's timer call recorded.
  void connect() {
    ASSERT_EQ(socket->connectToHost("peer.test", 4242), 0);
    net.notify(*fake, ZEL_NET_NOTIFY_CONNECT, 0);
    net.calls.clear();
  }

  void timerFiresAt(std::time_t t) {
    net.now = t;
    net.notify(*fake, ZEL_NET_NOTIFY_TIMEOUT);
  }

  void send(const Bytes& body) {
    const Bytes f = frame(body);
    ASSERT_EQ(socket->Send(f.data(), static_cast<int>(f.size())), 0);
  }

  FakeNet net;
  davize::Clock clock{zeltest::fakeClock, &net};
  Recorder rec;
  std::unique_ptr<Socket> socket;
  FakeSocket* fake = nullptr;
};

}  // namespace

// ---------------------------------------------------------------- receive

TEST_F(SocketOnFake, TwoFramesInOneReadAreBothDeliveredInOrder) {
  connect();
  net.deliver(*fake, frame(hex("09 01 02")) + frame(hex("0A")));
  ASSERT_EQ(rec.bodies.size(), 2u);
  EXPECT_EQ(toHex(rec.bodies[0]), "09 01 02");
  EXPECT_EQ(toHex(rec.bodies[1]), "0A");
}

TEST_F(SocketOnFake, OneBytePerReadDeliversOnceWhenTheLastByteArrives) {
  connect();
  const Bytes f = frame(hex("1C 00 00 00 05"));
  for (std::size_t i = 0; i < f.size(); ++i) {
    net.deliver(*fake, f.substr(i, 1));
    EXPECT_EQ(rec.bodies.size(), i + 1 == f.size() ? 1u : 0u) << "after byte " << i;
  }
  EXPECT_EQ(toHex(rec.bodies.at(0)), "1C 00 00 00 05");

  // The same bytes queued as separate chunks for one notification.
  for (std::size_t i = 0; i < f.size(); ++i) fake->incoming.push_back(f.substr(i, 1));
  net.notify(*fake, ZEL_NET_NOTIFY_READ_READY);
  ASSERT_EQ(rec.bodies.size(), 2u);
  EXPECT_EQ(rec.bodies[1], rec.bodies[0]);
}

TEST_F(SocketOnFake, HeaderIsTakenWhenItsSecondByteArrives) {
  connect();
  const std::time_t t0 = net.now;
  net.deliver(*fake, hex("00"));
  net.now = t0 + 5;
  net.deliver(*fake, hex("03 09"));  // header complete at t0 + 5, body incomplete
  timerFiresAt(t0 + 15);             // 10 s after the header: not yet stalled
  EXPECT_TRUE(rec.disconnected.empty());
  timerFiresAt(t0 + 16);
  EXPECT_EQ(rec.disconnected, std::vector<int>{ZEL_RC_TIMEOUT});
}

TEST_F(SocketOnFake, FramesStraddlingTheEndOfTheRingAreReadWhole) {
  // The ring holds 81,920 bytes; fill frames move the next frame's start.
  struct Case {
    const char* name;
    std::size_t startOffset;
  };
  const Case cases[] = {
      {"header's first byte on the last position", 81919},
      {"body wraps", 81917},
      {"header ends on the last position", 81918},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.bodies.clear();
    SetUp();
    connect();
    const Bytes big = filler(65535, 'a');
    const Bytes rest = filler(c.startOffset - 65537 - 2, 'b');
    const Bytes probe = hex("07 AA BB CC DD");
    net.deliver(*fake, frame(big) + frame(rest) + frame(probe));
    ASSERT_EQ(rec.bodies.size(), 3u);
    EXPECT_EQ(rec.bodies[0], big);
    EXPECT_EQ(rec.bodies[1], rest);
    EXPECT_EQ(toHex(rec.bodies[2]), "07 AA BB CC DD");
    // The ring keeps working after the wrap.
    net.deliver(*fake, frame(hex("0B 0C")));
    ASSERT_EQ(rec.bodies.size(), 4u);
    EXPECT_EQ(toHex(rec.bodies[3]), "0B 0C");
  }
}

TEST_F(SocketOnFake, EmptyFramesAreSkippedWithoutAHandlerCall) {
  connect();
  net.deliver(*fake, hex("00 00"));
  EXPECT_TRUE(rec.bodies.empty());
  net.deliver(*fake, hex("00 01 1C"));
  ASSERT_EQ(rec.bodies.size(), 1u);
  EXPECT_EQ(toHex(rec.bodies[0]), "1C");

  net.deliver(*fake, hex("00 00 00 00 00 02 0A 0B 00 00"));
  ASSERT_EQ(rec.bodies.size(), 2u);
  EXPECT_EQ(toHex(rec.bodies[1]), "0A 0B");
  // An empty frame leaves no body pending, so nothing stalls.
  timerFiresAt(net.now + 60);
  EXPECT_TRUE(rec.disconnected.empty());
}

TEST_F(SocketOnFake, LargestBodyArrivesWholeThroughSliceSizedReads) {
  connect();
  const Bytes big = filler(65535, 'z');
  fake->incoming.push_back(frame(big));
  net.notify(*fake, ZEL_NET_NOTIFY_READ_READY);
  ASSERT_EQ(rec.bodies.size(), 1u);
  EXPECT_EQ(rec.bodies[0].size(), 65535u);
  EXPECT_EQ(rec.bodies[0], big);
}

// A peer that never pauses cannot hold one notification forever: after a
// bounded number of reads the rest waits for the timer, armed to expire at
// the next pass, which reads on. A back end that notifies only on changes
// would never notify again for bytes already there.
TEST_F(SocketOnFake, EndlessInputIsReadInBoundedPassesResumedByTheTimer) {
  connect();
  const Bytes f = frame(filler(100, 'r'));
  const std::size_t pass = Socket::kReadsPerPass;
  for (std::size_t n = 0; n < 3 * pass; ++n) fake->incoming.push_back(f);
  net.notify(*fake, ZEL_NET_NOTIFY_READ_READY);
  EXPECT_EQ(rec.bodies.size(), pass);
  EXPECT_EQ(fake->timer, 0);
  net.notify(*fake, ZEL_NET_NOTIFY_TIMEOUT);
  EXPECT_EQ(rec.bodies.size(), 2 * pass);
  net.notify(*fake, ZEL_NET_NOTIFY_TIMEOUT);
  EXPECT_EQ(rec.bodies.size(), 3 * pass);
  EXPECT_EQ(rec.bodies.back(), filler(100, 'r'));
  EXPECT_TRUE(rec.disconnected.empty());
}

TEST_F(SocketOnFake, EndOfStreamOrErrorEndsTheReadWithoutReport) {
  connect();
  fake->endOfStream = true;
  net.deliver(*fake, frame(hex("0A")));
  EXPECT_EQ(rec.bodies.size(), 1u);
  net.notify(*fake, ZEL_NET_NOTIFY_READ_READY);
  EXPECT_TRUE(rec.disconnected.empty());
  EXPECT_TRUE(rec.connected == std::vector<int>{0});
}

// ---------------------------------------------------------------- send

TEST_F(SocketOnFake, ShortSendOffersTheRestAtOnce) {
  connect();
  const Bytes body = filler(10238, 'q');  // a frame of exactly one slice
  net.sendScript = {4000};
  send(body);
  EXPECT_EQ(fake->sendLengths, (std::vector<unsigned int>{10240, 6240}));
  EXPECT_EQ(net.takeSent(*fake), frame(body));
  EXPECT_FALSE(socket->wantsToSend());
  EXPECT_TRUE(rec.disconnected.empty());
}

TEST_F(SocketOnFake, BacklogGoesOutInSlicesOfAtMost10240) {
  connect();
  const Bytes body = filler(25000, 'r');
  send(body);
  EXPECT_EQ(fake->sendLengths, (std::vector<unsigned int>{10240, 10240, 4522}));
  EXPECT_EQ(net.takeSent(*fake), frame(body));
}

TEST_F(SocketOnFake, WouldBlockKeepsEverythingUntilWriteReady) {
  connect();
  net.sendScript = {-2, -2};
  send(hex("0A 01"));
  send(hex("0B 02"));  // queued behind; offered together with the first
  EXPECT_EQ(net.takeSent(*fake), "");
  EXPECT_TRUE(socket->wantsToSend());
  // The second Send offers both frames: nothing was lost by the refusal.
  EXPECT_EQ(fake->sendLengths, (std::vector<unsigned int>{4, 8}));

  net.sendScript = {3, -2};
  send(hex("0C"));
  EXPECT_EQ(toHex(net.takeSent(*fake)), "00 02 0A");
  net.notify(*fake, ZEL_NET_NOTIFY_WRITE_READY);
  EXPECT_EQ(toHex(net.takeSent(*fake)), "01 00 02 0B 02 00 01 0C");
  EXPECT_FALSE(socket->wantsToSend());
  EXPECT_TRUE(rec.disconnected.empty());
}

TEST_F(SocketOnFake, FailedSendIsReportedWithReason9AndKeepsTheQueue) {
  const int failures[] = {0, -1, -7};
  for (int failure : failures) {
    SCOPED_TRACE("send returns " + std::to_string(failure));
    rec = Recorder();
    SetUp();
    connect();
    net.sendScript = {failure};
    send(hex("0A 01"));
    EXPECT_EQ(rec.disconnected, std::vector<int>{ZEL_RC_CONNECTION_ERROR});
    EXPECT_TRUE(socket->wantsToSend());
    net.notify(*fake, ZEL_NET_NOTIFY_WRITE_READY);  // the same bytes again
    EXPECT_EQ(toHex(net.takeSent(*fake)), "00 02 0A 01");
    EXPECT_EQ(rec.disconnected.size(), 1u);
  }
}

TEST_F(SocketOnFake, RepeatedSendFailuresOfOneLossAreReportedOnce) {
  connect();
  net.sendScript = {-1, -1, -1};
  send(hex("0A 01"));
  send(hex("0B 02"));                             // a request on the dead connection
  net.notify(*fake, ZEL_NET_NOTIFY_WRITE_READY);  // a dead socket is writable
  EXPECT_EQ(rec.disconnected, std::vector<int>{ZEL_RC_CONNECTION_ERROR});
  // Once a send goes through, a new failure is a new loss.
  send(hex("0C"));
  EXPECT_EQ(toHex(net.takeSent(*fake)), "00 02 0A 01 00 02 0B 02 00 01 0C");
  net.sendScript = {-1};
  send(hex("0D"));
  EXPECT_EQ(rec.disconnected, (std::vector<int>{ZEL_RC_CONNECTION_ERROR, ZEL_RC_CONNECTION_ERROR}));
}

TEST_F(SocketOnFake, WriteReadyWithNothingQueuedSendsNothing) {
  connect();
  net.notify(*fake, ZEL_NET_NOTIFY_WRITE_READY);
  EXPECT_TRUE(fake->sendLengths.empty());
}

// ---------------------------------------------------------------- timer

TEST_F(SocketOnFake, KeepAliveAfter30SecondsWithoutSending) {
  connect();
  const std::time_t t0 = net.now;
  timerFiresAt(t0 + 30);
  EXPECT_EQ(toHex(net.takeSent(*fake)), "00 05 1C 00 00 00 00");
  EXPECT_EQ(net.calls.back(), "timeout 0 30");
  EXPECT_EQ(fake->timer, 30);
  // The keep-alive counts as a send.
  timerFiresAt(t0 + 40);
  EXPECT_EQ(net.takeSent(*fake), "");
  EXPECT_EQ(fake->timer, 10);
}

TEST_F(SocketOnFake, TimerReArmsWithTheSecondsSinceTheLastSend) {
  struct Case {
    int elapsed;     // seconds since the last send at the expiry
    int rearm;       // timer value afterwards
    bool keepAlive;  // keep-alive sent
  };
  // Within the second of the send (or with a clock that went back) the
  // timer waits a second: at 0 s it would expire at every pass.
  // Nor later than the moment three keep-alive periods without a byte would
  // have passed since the connect.
  const Case cases[] = {{12, 12, false}, {0, 1, false},  {29, 29, false}, {30, 30, true},
                        {31, 30, true},  {75, 15, true}, {-3, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("elapsed " + std::to_string(c.elapsed));
    rec = Recorder();
    SetUp();
    connect();
    send(hex("0A"));  // last send now
    net.takeSent(*fake);
    timerFiresAt(net.now + c.elapsed);
    EXPECT_EQ(fake->timer, c.rearm);
    EXPECT_EQ(net.calls.back(),
              "timeout " + std::to_string(fake->index) + " " + std::to_string(c.rearm));
    EXPECT_EQ(toHex(net.takeSent(*fake)), c.keepAlive ? "00 05 1C 00 00 00 00" : "");
    EXPECT_TRUE(rec.disconnected.empty());
  }
}

// A clock set back an hour after a send: the keep-alive still goes out 30 s
// later by the new clock, not once the clock has caught up with the send.
TEST_F(SocketOnFake, KeepAliveCountsFromNowWhenTheClockWentBack) {
  connect();
  const std::time_t sent = net.now + 100;
  net.now = sent;
  send(hex("0A"));
  net.takeSent(*fake);
  timerFiresAt(sent - 3600);
  EXPECT_EQ(fake->timer, 1);
  timerFiresAt(sent - 3600 + 29);
  EXPECT_EQ(net.takeSent(*fake), "");
  timerFiresAt(sent - 3600 + 30);
  EXPECT_EQ(toHex(net.takeSent(*fake)), "00 05 1C 00 00 00 00");
  EXPECT_TRUE(rec.disconnected.empty());
}

// A peer keeps a quiet connection with a keep-alive every 30 s. Three
// periods without a byte (a relay whose far side died) are a loss: a
// time-out, explained, and the socket given back.
TEST_F(SocketOnFake, ThreeKeepAlivePeriodsWithoutAByteAreALoss) {
  connect();
  const std::time_t t0 = net.now;
  net.now = t0 + 50;
  net.deliver(*fake, frame(hex("1C 00 00 00 00")));
  timerFiresAt(t0 + 139);
  EXPECT_TRUE(rec.disconnected.empty());
  EXPECT_EQ(fake->timer, 1) << "due again when the silence would be too long";
  timerFiresAt(t0 + 140);
  EXPECT_EQ(rec.disconnected, std::vector<int>{ZEL_RC_TIMEOUT});
  EXPECT_TRUE(fake->destroyed);
  EXPECT_NE(socket->failureDetail().find("nothing received from the"), std::string::npos)
      << socket->failureDetail();
}

TEST_F(SocketOnFake, IncompleteBodyOlderThan10SecondsIsReportedAtEachExpiry) {
  connect();
  const std::time_t t0 = net.now;
  net.deliver(*fake, hex("00 04 0A 0B"));  // header taken at t0, body half there
  timerFiresAt(t0 + 10);
  EXPECT_TRUE(rec.disconnected.empty());
  net.now = t0 + 10;
  net.deliver(*fake, hex("0C"));  // more bytes do not restart the count
  timerFiresAt(t0 + 11);
  EXPECT_EQ(rec.disconnected, std::vector<int>{ZEL_RC_TIMEOUT});
  // The timer carries on as usual after the report.
  EXPECT_EQ(fake->timer, 11);
  timerFiresAt(t0 + 20);
  EXPECT_EQ(rec.disconnected, (std::vector<int>{ZEL_RC_TIMEOUT, ZEL_RC_TIMEOUT}));
  // Nothing was discarded: the last byte completes the frame.
  net.deliver(*fake, hex("0D"));
  ASSERT_EQ(rec.bodies.size(), 1u);
  EXPECT_EQ(toHex(rec.bodies[0]), "0A 0B 0C 0D");
  timerFiresAt(t0 + 40);
  EXPECT_EQ(rec.disconnected.size(), 2u);
}

TEST_F(SocketOnFake, ALoneHeaderByteDoesNotStall) {
  connect();
  net.deliver(*fake, hex("00"));
  timerFiresAt(net.now + 25);
  EXPECT_TRUE(rec.disconnected.empty());
}

// ---------------------------------------------------------------- lifecycle

TEST_F(SocketOnFake, ConnectKeepsTheHostAndReturnsTheBackEndsResult) {
  net.connectResult = -2;
  EXPECT_EQ(socket->connectToHost("far.test", 99), -2);
  EXPECT_EQ(socket->hostName(), "far.test");
  EXPECT_EQ(net.calls, (std::vector<std::string>{"create 0", "connect 0 far.test:99"}));
}

TEST_F(SocketOnFake, ConnectOutcomeArmsTheTimerOnlyOnSuccess) {
  socket->connectToHost("peer.test", 1);
  net.calls.clear();
  net.notify(*fake, ZEL_NET_NOTIFY_CONNECT, 111);
  EXPECT_EQ(rec.connected, std::vector<int>{111});
  EXPECT_TRUE(net.calls.empty());
  net.notify(*fake, ZEL_NET_NOTIFY_CONNECT, 0);
  EXPECT_EQ(net.calls, std::vector<std::string>{"timeout 0 30"});
  EXPECT_EQ(rec.connected, (std::vector<int>{111, 0}));
}

TEST_F(SocketOnFake, LossReportsMinusOneWhateverTheValueAndCancelsTheTimer) {
  const int values[] = {0, 7, -3};
  for (int value : values) {
    SCOPED_TRACE("value " + std::to_string(value));
    rec = Recorder();
    SetUp();
    connect();
    net.notify(*fake, ZEL_NET_NOTIFY_DISCONNECT, value);
    EXPECT_EQ(rec.disconnected, std::vector<int>{-1});
    EXPECT_EQ(net.calls,
              std::vector<std::string>{"timeout " + std::to_string(fake->index) + " -1"});
    EXPECT_EQ(fake->timer, -1);
    // Nothing sent later could go anywhere.
    EXPECT_FALSE(socket->usable());
  }
}

TEST_F(SocketOnFake, UnknownNotificationTypesDoNothing) {
  connect();
  net.notify(*fake, 5, 0);
  net.notify(*fake, -1, 0);
  EXPECT_EQ(zel_net_notify(nullptr, ZEL_NET_NOTIFY_READ_READY, 0), 0);
  EXPECT_TRUE(net.calls.empty());
  EXPECT_TRUE(rec.disconnected.empty());
  EXPECT_EQ(rec.connected.size(), 1u);
}

TEST_F(SocketOnFake, ProxyRequestThatCannotBeMadeFailsWithoutTouchingTheBackEnd) {
  net.calls.clear();
  EXPECT_EQ(socket->connectThroughProxy(davize::SocksClient::kSocks4a, "::1", 80, "proxy.test",
                                        1080, davize::ProxyCredentials()),
            -1);
  EXPECT_TRUE(net.calls.empty());
}

TEST_F(SocketOnFake, DestroyingAfterAFailedConnectCancelsAndReleasesOnce) {
  socket->connectToHost("peer.test", 1);
  net.notify(*fake, ZEL_NET_NOTIFY_CONNECT, 111);
  net.calls.clear();
  socket.reset();
  EXPECT_EQ(net.calls, (std::vector<std::string>{"timeout 0 -1", "destroy 0"}));
  EXPECT_EQ(fake->destroyCalls, 1);
}

TEST_F(SocketOnFake, DestroyingDropsQueuedBytesUnsent) {
  connect();
  net.sendScript = {-2};
  send(hex("0A 0B"));
  net.calls.clear();
  socket.reset();
  EXPECT_EQ(net.calls, (std::vector<std::string>{"timeout 0 -1", "destroy 0"}));
  EXPECT_EQ(net.takeSent(*fake), "");
}

// ------------------------------------------------ teardown inside a handler
//
// The application may replace or drop the connection from the very event its
// notification raised; the Socket must not touch itself afterwards. These
// show under the address sanitizer.

namespace {

struct Teardown {
  int events = 0;
  int callbacks = 0;
  int nestedRc = -100;
  int leaveRc = -100;
  std::vector<int> reasons;
};
Teardown td;

void reconnectOnEvent(zel_instance instance, zel_event_t) {
  ++td.events;
  td.reasons.push_back(zel_int(instance, ZEL_DISCONNECT_ERROR_CODE));
  td.nestedRc = zel_connect_universe(instance, "universe.test", 6670);
}
void leaveOnEvent(zel_instance instance, zel_event_t) {
  ++td.events;
  td.reasons.push_back(zel_int(instance, ZEL_DISCONNECT_ERROR_CODE));
  td.leaveRc = zel_leave(instance);
}
void reconnectOnCallback(zel_instance instance, int result, int) {
  ++td.callbacks;
  td.reasons.push_back(result);
  if (td.callbacks == 1) td.nestedRc = zel_connect_universe(instance, "universe.test", 6670);
}
void leaveOnCallback(zel_instance instance, int result, int) {
  ++td.callbacks;
  td.reasons.push_back(result);
  td.leaveRc = zel_leave(instance);
}

class TeardownInHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    td = Teardown();
    inst = net.createInstance();
  }
  void TearDown() override { zel_destroy(inst); }

  // Runs f inside zel_wait, as a real back end would.
  void insideWait(std::function<void()> f) {
    net.duringWait.push_back(std::move(f));
    EXPECT_EQ(zel_wait(inst, 100), ZEL_RC_SUCCESS);
  }
  davize::ZELInstance_* self() { return davize::ZELInstance_::from(inst); }

  FakeNet net;
  zel_instance inst = nullptr;
};

}  // namespace

TEST_F(TeardownInHandler, FrameHandlerReconnectsTheUniverse) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  zel_event_set(inst, ZEL_EVENT_WORLD_LIST, reconnectOnEvent);
  const Bytes entry = frame(Body(ZEL_MSG_WORLD_LIST).u8(1).str("Alpha").i32(3));
  insideWait([&] { net.deliver(universe, entry + entry + entry); });
  // The frames after the one whose handler replaced the connection are gone
  // with it.
  EXPECT_EQ(td.events, 1);
  EXPECT_EQ(td.nestedRc, ZEL_RC_RECURSIVE_WAIT);
  EXPECT_TRUE(universe.destroyed);
  EXPECT_EQ(universe.destroyCalls, 1);
  EXPECT_EQ(net.sockets.size(), 2u);
  EXPECT_NE(self()->universe()->handle(), nullptr);
}

TEST_F(TeardownInHandler, FrameHandlerLeavesTheWorld) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  FakeSocket& world = zeltest::enterPlainWorld(net, universe);
  zel_event_set(inst, ZEL_EVENT_CHAT, leaveOnEvent);
  const Bytes chat = frame(Body(ZEL_MSG_CHAT).str("Bob").str("hi").i32(1).u8(0));
  insideWait([&] { net.deliver(world, chat + chat); });
  EXPECT_EQ(td.events, 1);
  EXPECT_EQ(td.leaveRc, ZEL_RC_SUCCESS);
  EXPECT_TRUE(world.destroyed);
  EXPECT_EQ(self()->world(), nullptr);
  // The universe connection is untouched.
  EXPECT_FALSE(universe.destroyed);
}

TEST_F(TeardownInHandler, FailedWriteReadyReconnectsFromTheDisconnectEvent) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  net.sendScript = {-2};
  ASSERT_EQ(zel_world_list(inst, 0), ZEL_RC_SUCCESS);
  zel_event_set(inst, ZEL_EVENT_UNIVERSE_DISCONNECT, reconnectOnEvent);
  net.sendScript = {0};
  insideWait([&] { net.notify(universe, ZEL_NET_NOTIFY_WRITE_READY); });
  EXPECT_EQ(td.events, 1);
  EXPECT_EQ(td.reasons, std::vector<int>{ZEL_RC_CONNECTION_ERROR});
  EXPECT_TRUE(universe.destroyed);
  EXPECT_EQ(net.sockets.size(), 2u);
}

TEST_F(TeardownInHandler, FailedRequestSendReconnectsFromTheDisconnectEvent) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  zel_event_set(inst, ZEL_EVENT_UNIVERSE_DISCONNECT, reconnectOnEvent);
  zel_callback_set(inst, ZEL_CALLBACK_CONNECT_UNIVERSE, [](zel_instance, int, int) {});
  net.sendScript = {-1};
  EXPECT_EQ(zel_world_list(inst, 0), ZEL_RC_SUCCESS);
  EXPECT_EQ(td.events, 1);
  EXPECT_EQ(td.nestedRc, ZEL_RC_SUCCESS);
  EXPECT_TRUE(universe.destroyed);
}

TEST_F(TeardownInHandler, StallReportReconnectsFromTheDisconnectEvent) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  zel_event_set(inst, ZEL_EVENT_UNIVERSE_DISCONNECT, reconnectOnEvent);
  net.deliver(universe, hex("00 09 03"));
  net.now += 11;
  insideWait([&] { net.notify(universe, ZEL_NET_NOTIFY_TIMEOUT); });
  EXPECT_EQ(td.events, 1);
  EXPECT_EQ(td.reasons, std::vector<int>{ZEL_RC_TIMEOUT});
  EXPECT_TRUE(universe.destroyed);
  // Nothing reached the released handle: no re-arm after its destroy.
  const auto destroyed = std::find(net.calls.begin(), net.calls.end(), "destroy 0");
  ASSERT_NE(destroyed, net.calls.end());
  for (auto it = destroyed; it != net.calls.end(); ++it)
    EXPECT_NE(it->rfind("timeout 0 ", 0), 0u) << *it;
}

TEST_F(TeardownInHandler, FailedKeepAliveLeavesTheWorldFromTheDisconnectEvent) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  FakeSocket& world = zeltest::enterPlainWorld(net, universe);
  zel_event_set(inst, ZEL_EVENT_WORLD_DISCONNECT, leaveOnEvent);
  net.now += 30;
  net.sendScript = {0};
  insideWait([&] { net.notify(world, ZEL_NET_NOTIFY_TIMEOUT); });
  EXPECT_EQ(td.events, 1);
  EXPECT_EQ(td.reasons, std::vector<int>{ZEL_RC_CONNECTION_ERROR});
  EXPECT_EQ(td.leaveRc, ZEL_RC_SUCCESS);
  EXPECT_TRUE(world.destroyed);
  EXPECT_EQ(world.destroyCalls, 1);
}

TEST_F(TeardownInHandler, LossNotificationLeavesTheWorld) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  FakeSocket& world = zeltest::enterPlainWorld(net, universe);
  zel_event_set(inst, ZEL_EVENT_WORLD_DISCONNECT, leaveOnEvent);
  insideWait([&] { net.notify(world, ZEL_NET_NOTIFY_DISCONNECT, 3); });
  EXPECT_EQ(td.reasons, std::vector<int>{-1});
  EXPECT_TRUE(world.destroyed);
}

TEST_F(TeardownInHandler, FailedUniverseConnectReconnectsFromItsCallback) {
  zel_callback_set(inst, ZEL_CALLBACK_CONNECT_UNIVERSE, reconnectOnCallback);
  ASSERT_EQ(zel_connect_universe(inst, "universe.test", 6670), ZEL_RC_SUCCESS);
  FakeSocket& first = net.last();
  insideWait([&] { net.notify(first, ZEL_NET_NOTIFY_CONNECT, 111); });
  EXPECT_EQ(td.callbacks, 1);
  EXPECT_EQ(td.reasons, std::vector<int>{ZEL_RC_CONNECTION_ERROR});
  EXPECT_EQ(td.nestedRc, ZEL_RC_SUCCESS);
  EXPECT_TRUE(first.destroyed);
  EXPECT_EQ(zel_int(inst, ZEL_DISCONNECT_ERROR_CODE), 111);
}

TEST_F(TeardownInHandler, ConnectFailureRaisedInsideConnectReconnectsFromItsCallback) {
  zel_callback_set(inst, ZEL_CALLBACK_CONNECT_UNIVERSE, reconnectOnCallback);
  net.notifyConnectInside = true;
  net.connectNotifyValue = 111;
  ASSERT_EQ(zel_connect_universe(inst, "universe.test", 6670), ZEL_RC_SUCCESS);
  // The first socket's handler replaced it from inside its own connect; the
  // second attempt failed the same way but its callback left it alone.
  EXPECT_EQ(td.callbacks, 2);
  ASSERT_EQ(net.sockets.size(), 2u);
  EXPECT_TRUE(net.socket(0).destroyed);
  EXPECT_FALSE(net.socket(1).destroyed);
  EXPECT_NE(self()->universe()->handle(), nullptr);
}

TEST_F(TeardownInHandler, FailedWorldConnectLeavesFromTheEnterCallback) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  zel_callback_set(inst, ZEL_CALLBACK_ENTER, leaveOnCallback);
  insideWait([&] { net.deliverFrame(universe, zeltest::plainEnterReply()); });
  FakeSocket& world = net.last();
  insideWait([&] { net.notify(world, ZEL_NET_NOTIFY_CONNECT, 111); });
  EXPECT_EQ(td.callbacks, 1);
  EXPECT_EQ(td.reasons, std::vector<int>{ZEL_RC_CONNECTION_ERROR});
  EXPECT_EQ(td.leaveRc, ZEL_RC_SUCCESS);
  EXPECT_TRUE(world.destroyed);
  EXPECT_EQ(self()->world(), nullptr);
}

TEST_F(TeardownInHandler, WorldConnectFailingInsideConnectCompletesTheEnterOnce) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  zel_callback_set(inst, ZEL_CALLBACK_ENTER, leaveOnCallback);
  net.notifyConnectInside = true;
  net.connectNotifyValue = 111;
  net.connectResult = -1;  // and reported once more by the result
  insideWait([&] { net.deliverFrame(universe, zeltest::plainEnterReply()); });
  EXPECT_EQ(td.callbacks, 1);
  EXPECT_EQ(td.reasons, std::vector<int>{ZEL_RC_CONNECTION_ERROR});
  EXPECT_TRUE(net.last().destroyed);
  EXPECT_EQ(net.last().destroyCalls, 1);
  EXPECT_EQ(self()->world(), nullptr);
}

namespace {

enum class Action { ConnectUniverse, Leave, Enter };
Action pendingAction = Action::Leave;
void actOnEvent(zel_instance instance, zel_event_t) {
  ++td.events;
  switch (pendingAction) {
    case Action::ConnectUniverse:
      td.nestedRc = zel_connect_universe(instance, "universe.test", 6670);
      break;
    case Action::Leave: td.nestedRc = zel_leave(instance); break;
    case Action::Enter: td.nestedRc = zel_enter(instance, "elsewhere"); break;
  }
}

}  // namespace

TEST_F(TeardownInHandler, WorldFrameHandlerDropsItsWorldEveryWay) {
  struct Case {
    const char* name;
    Action action;
    int rc;  // of the call made in the handler
    bool universeReplaced;
  };
  const Case cases[] = {
      {"leave", Action::Leave, ZEL_RC_SUCCESS, false},
      {"enter another world", Action::Enter, ZEL_RC_RECURSIVE_WAIT, false},
      {"reconnect the universe", Action::ConnectUniverse, ZEL_RC_RECURSIVE_WAIT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
    FakeSocket& world = zeltest::enterPlainWorld(net, universe);
    pendingAction = c.action;
    zel_event_set(inst, ZEL_EVENT_AVATAR_DELETE, actOnEvent);
    const Bytes gone = frame(Body(ZEL_MSG_AVATAR_DELETE).i32(4).str("Bob"));
    insideWait([&] { net.deliver(world, gone + gone + gone); });
    EXPECT_EQ(td.events, 1);
    EXPECT_EQ(td.nestedRc, c.rc);
    EXPECT_TRUE(world.destroyed);
    EXPECT_EQ(world.destroyCalls, 1);
    EXPECT_EQ(universe.destroyed, c.universeReplaced);
    EXPECT_EQ(self()->world(), nullptr);
  }
}

TEST_F(TeardownInHandler, WorldStallDropsTheWorldFromTheDisconnectEvent) {
  const Action actions[] = {Action::Leave, Action::Enter, Action::ConnectUniverse};
  for (Action action : actions) {
    TearDown();
    SetUp();
    FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
    FakeSocket& world = zeltest::enterPlainWorld(net, universe);
    pendingAction = action;
    zel_event_set(inst, ZEL_EVENT_WORLD_DISCONNECT, actOnEvent);
    net.deliver(world, hex("01 00 09"));
    net.now += 40;  // stalled, and a keep-alive is due too
    insideWait([&] { net.notify(world, ZEL_NET_NOTIFY_TIMEOUT); });
    EXPECT_EQ(td.events, 1);
    EXPECT_TRUE(world.destroyed);
    EXPECT_EQ(world.destroyCalls, 1);
    // Neither the keep-alive nor a re-arm reached the released handle.
    EXPECT_EQ(net.takeSent(world), "");
  }
}
