// SPDX-License-Identifier: Apache-2.0
// The default select back end on 127.0.0.1 with real sockets.
//
// libc calls are interposed for this binary (libc_shims.h), passing through
// unless a test arms them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZEL_Net_BSD.h"
#include "libc_shims.h"
#include "loopback_port.h"
#include "packetreader.h"
#include "socket.h"

using davize::BSDSocket;
using davize::PacketReader;
using davize::SelectWaiter;
using davize::Socket;

namespace {

// ---------------------------------------------------------------- helpers

using zeltest::bindLoopback;
using zeltest::Port;
using zeltest::portOf;

// True for ordinary input, urgent data and also an error or hang-up, which poll reports without
// being asked. A timeout (0) and a failed poll (-1) both count as not readable. Tests call it to
// be sure input has arrived before a single wait pass is judged.
bool readable(int fd, int milliseconds = 2000) {
  pollfd p{fd, POLLIN | POLLPRI, 0};
  return ::poll(&p, 1, milliseconds) == 1;
}

// Seconds as told by fakeClock. The fixture sets it back before each test, and tests then only add
// to it, so a timer armed under this clock falls due exactly when a test says so.
std::time_t fakeNow = 0;
std::time_t fakeClockOf(void*) { return fakeNow; }
// The same clock can drive the waiter's timers, by assignment to waiter->clock, and a Socket's own
// timekeeping, through newSocket's fakeTime. The two are set separately. The context is null
// because fakeClockOf ignores it.
const davize::Clock fakeClock{fakeClockOf, nullptr};

// What a Socket over the select back end told its owner; a test may hook
// into each handler.
struct Owner {
  // A list rather than a flag, so that an outcome raised twice shows up as a second element. 0 is
  // success; a failure is either an errno value or -1, depending on where it happened.
  std::vector<int> connected;
  std::vector<int> disconnected;
  // What is left in the reader when the handler runs: the frame's body without its two length
  // bytes, so it compares directly with the string given to frame().
  std::vector<std::string> bodies;
  // Runs after the message has been recorded, so a hook that destroys sockets still leaves the
  // record behind. An empty function means no hook.
  std::function<void()> onMessage;
  std::function<void()> onDisconnected;

  static void connectedHandler(Socket*, void* o, int status) {
    static_cast<Owner*>(o)->connected.push_back(status);
  }
  static void disconnectedHandler(Socket*, void* o, int reason) {
    Owner* self = static_cast<Owner*>(o);
    self->disconnected.push_back(reason);
    // The record comes first because the hook may destroy the very Socket that is reporting. That
    // is survivable here since the Owner and its hook belong to the test body, not to the Socket.
    if (self->onDisconnected) self->onDisconnected();
  }
  static int messageHandler(void* o, PacketReader& reader) {
    Owner* self = static_cast<Owner*>(o);
    std::string body(reader.getRemainingBytes(), '\0');
    // An empty body skips the read. Otherwise the string already has its full size, so read fills
    // it in place and takes everything that remained in the frame.
    if (!body.empty()) reader.read(&body[0], body.size());
    self->bodies.push_back(body);
    if (self->onMessage) self->onMessage();
    return 0;
  }
};

class SelectBackEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fills in the table of functions that sockets call and leaves the waiter behind its context
    // pointer. The tests use the same waiter directly to count entries and run passes.
    SelectWaiter::initNetConfig(&config);
    waiter = static_cast<SelectWaiter*>(config.context);
    std::string error;
    const std::string servers = shim::dnsServers();
    ASSERT_FALSE(servers.empty()) << "the test DNS server did not start";
    ASSERT_TRUE(waiter->resolver.setServers(servers.c_str(), error)) << error;
    // The shim's settings are globals and outlive a test, so leftovers from the one before are
    // cleared here. firstPort and secondPort are not reset: a test that connects to the
    // two-address name must set both itself.
    shim::refuseAtOncePort = -1;
    shim::connectCalls = 0;
    shim::armSocket = false;
    fakeNow = 1000000;
  }
  void TearDown() override {
    // Sockets go before the table, because destroying one calls back into the back end to take its
    // registrations and timer out of the waiter.
    sockets.clear();
    SelectWaiter::destroyNetConfig(&config);
    shim::refuseAtOncePort = -1;
  }

  // The fixture owns the Socket; the returned pointer is good until the test resets that slot or
  // clears the list. The owner is passed as the handlers' context, so it has to outlive every wait
  // pass that can reach this socket.
  Socket* newSocket(Owner& owner, bool fakeTime = false) {
    const davize::ConnectionHandlers handlers = {Owner::connectedHandler,
                                                 Owner::disconnectedHandler, Owner::messageHandler};
    sockets.emplace_back(new Socket(config, handlers, &owner, fakeTime ? &fakeClock : nullptr));
    return sockets.back().get();
  }
  static BSDSocket* bsd(Socket* s) { return static_cast<BSDSocket*>(s->handle()); }

  // Runs wait passes until a name given to connect has resolved and its
  // first address was tried (or the connect ended).
  void resolveFirst(const Owner& owner) {
    // The condition is looked at only between passes, so more than one attempt may have been made
    // on return: with an immediate refusal the second address is tried in the same pass. It relies
    // on connectCalls being zero beforehand, so connects made by the test's own helpers must be
    // zeroed out first.
    pumpUntil([&] { return shim::connectCalls > 0 || !owner.connected.empty(); });
  }

  // Runs wait passes until done() or about two seconds have passed.
  void pumpUntil(const std::function<bool()>& done) {
    // The limit runs on real time even when the waiter uses the fake clock. Running out is no
    // failure in itself; the caller's next expectation catches it. A failing wait ends only this
    // function, as ASSERT returns from the function it stands in.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done() && std::chrono::steady_clock::now() < limit) ASSERT_EQ(waiter->wait(50), 0);
  }

  zel_net_config config{};
  SelectWaiter* waiter = nullptr;
  // Tests that destroy one socket reset its slot instead of erasing it, so the list may hold
  // nulls. Growth of the vector does not move the Sockets themselves, and pointers handed out by
  // newSocket stay good.
  std::vector<std::unique_ptr<Socket>> sockets;
};

// Puts the body's length in front as two bytes, high byte first, not counting those two.
// "\x09hello" has 6 bytes and gets 00 06; a body of 300 would get 01 2C. Lengths above 65535 do
// not fit.
std::string frame(const std::string& body) {
  std::string f;
  f.push_back(static_cast<char>(body.size() >> 8));
  f.push_back(static_cast<char>(body.size() & 0xFF));
  return f + body;
}

}  // namespace

// ---------------------------------------------------------------- connect

TEST_F(SelectBackEnd, ConnectsAndCarriesFramesBothWays) {
  Port listener;
  Owner owner;
  Socket* s = newSocket(owner);
  // A zero return says only that the attempt was taken on. The outcome comes through the connected
  // handler, usually from a later wait pass.
  EXPECT_EQ(s->connectToHost("127.0.0.1", static_cast<unsigned short>(listener.port)), 0);
  pumpUntil([&] { return !owner.connected.empty(); });
  EXPECT_EQ(owner.connected, std::vector<int>{0});
  // Connected: read and exceptional registrations, and the keep-alive timer.
  EXPECT_EQ(waiter->registrationCount(), 2u);
  EXPECT_EQ(waiter->timeoutCount(), 1u);

  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  const std::string f = frame("\x09hello");
  ASSERT_EQ(::send(peer, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  pumpUntil([&] { return !owner.bodies.empty(); });
  EXPECT_EQ(owner.bodies, std::vector<std::string>{"\x09hello"});

  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, the letters a, b and c would become part of the escape. The body is the byte 0A and
  // then abc, 4 bytes.
  const std::string out = frame(
      "\x0A"
      "abc");
  s->Send(out.data(), static_cast<int>(out.size()));
  ASSERT_TRUE(readable(peer));
  char buffer[16];
  EXPECT_EQ(::recv(peer, buffer, sizeof buffer, 0), static_cast<ssize_t>(out.size()));
  EXPECT_EQ(std::string(buffer, out.size()), out);
  EXPECT_TRUE(owner.disconnected.empty());
}

TEST_F(SelectBackEnd, ResolvesHostNames) {
  Port listener;
  Owner owner;
  Socket* s = newSocket(owner);
  EXPECT_EQ(s->connectToHost("localhost", static_cast<unsigned short>(listener.port)), 0);
  pumpUntil([&] { return !owner.connected.empty(); });
  EXPECT_EQ(owner.connected, std::vector<int>{0});
  EXPECT_GE(listener.accept(), 0);
}

TEST_F(SelectBackEnd, ImmediateRefusalReportsTheErrnoAndLeavesNoRegistration) {
  Port refusing(false);
  // Makes the interposed connect refuse this port on the spot, so the test does not depend on
  // whether the kernel reports loopback refusals at once or later.
  shim::refuseAtOncePort = refusing.port;
  Owner owner;
  Socket* s = newSocket(owner);
  EXPECT_EQ(s->connectToHost("127.0.0.1", static_cast<unsigned short>(refusing.port)), 0);
  // Reported from inside connect, before it returned.
  EXPECT_EQ(owner.connected, std::vector<int>{ECONNREFUSED});
  EXPECT_EQ(waiter->registrationCount(), 0u);
  EXPECT_EQ(waiter->timeoutCount(), 0u);
  EXPECT_EQ(bsd(s)->descriptor, -1);
  // Nothing left to wait for.
  EXPECT_EQ(waiter->wait(0), -1);
  // The pass above must not have raised the same failure a second time.
  EXPECT_EQ(owner.connected.size(), 1u);
}

TEST_F(SelectBackEnd, ImmediateRefusalTriesTheNextAddress) {
  Port refusing(false);
  Port listener;
  // The host name stands for two addresses, and these two settings give each its own port. The
  // port 1 passed to connectToHost therefore shows up in failure texts but is not where the
  // attempts land.
  shim::firstPort = refusing.port;
  shim::secondPort = listener.port;
  shim::refuseAtOncePort = refusing.port;
  Owner owner;
  Socket* s = newSocket(owner);
  EXPECT_EQ(s->connectToHost(shim::kTwoAddresses, 1), 0);
  resolveFirst(owner);
  // Both attempts are already made here: an immediate refusal moves on to the next address without
  // waiting for another pass or for the attempt delay.
  EXPECT_EQ(shim::connectCalls, 2);
  pumpUntil([&] { return !owner.connected.empty(); });
  EXPECT_EQ(owner.connected, std::vector<int>{0});
  EXPECT_GE(listener.accept(), 0);
}

TEST_F(SelectBackEnd, EveryAddressRefusedAtOnceNamesEachInTheFailure) {
  Port refusing(false);
  shim::firstPort = refusing.port;
  shim::secondPort = refusing.port;
  shim::refuseAtOncePort = refusing.port;
  Owner owner;
  Socket* s = newSocket(owner);
  EXPECT_EQ(s->connectToHost(shim::kTwoAddresses, 1), 0);
  EXPECT_TRUE(owner.connected.empty()) << "pending while the name resolves";
  resolveFirst(owner);
  // When the last address is refused inside the connect call, its errno is handed on. A refusal
  // that only shows up in a later pass is reported as -1 instead.
  EXPECT_EQ(owner.connected, std::vector<int>{ECONNREFUSED});
  EXPECT_EQ(shim::connectCalls, 2);
  EXPECT_EQ(waiter->registrationCount(), 0u);
  EXPECT_EQ(waiter->timeoutCount(), 0u);
  // The text carries the name and port that were asked for, then each address in the order tried
  // with its own reason.
  EXPECT_EQ(s->failureDetail(), std::string("connection to ") + shim::kTwoAddresses +
                                    " port 1 failed at every address: 127.0.0.2: Connection "
                                    "refused; 127.0.0.3: Connection refused");
}

TEST_F(SelectBackEnd, AnAddressThatHangsGivesWayToTheNextAfterTheAttemptDelay) {
  zeltest::SilentPort silent;
  Port listener;
  shim::firstPort = silent.port;
  shim::secondPort = listener.port;
  shim::connectCalls = 0;  // the silent port's own filler counted
  // Set before connecting, so that the attempt's deadline is counted from the fake time and cannot
  // pass while the test waits in real time.
  waiter->clock = fakeClock;
  Owner owner;
  Socket* s = newSocket(owner);
  EXPECT_EQ(s->connectToHost(shim::kTwoAddresses, 1), 0);
  resolveFirst(owner);
  // About 100 ms of real passes with the clock standing still: the attempt timer cannot fall due,
  // so a second connect call here would mean the delay was ignored.
  for (int i = 0; i < 5; ++i) waiter->wait(20);
  EXPECT_TRUE(owner.connected.empty()) << "the first address must hang";
  EXPECT_EQ(shim::connectCalls, 1);
  // Lands exactly on the deadline, which already counts as due. The next pass gives up the first
  // address and starts on the second.
  fakeNow += davize::kAttemptSeconds;
  pumpUntil([&] { return !owner.connected.empty(); });
  EXPECT_EQ(owner.connected, std::vector<int>{0});
  EXPECT_EQ(shim::connectCalls, 2);
  EXPECT_GE(listener.accept(), 0);
  EXPECT_EQ(waiter->timeoutCount(), 1u) << "only the connection's keep-alive";
}

TEST_F(SelectBackEnd, AsynchronousRefusalOfTheLastAddressReportsMinusOne) {
  Port refusing(false);
  Owner owner;
  Socket* s = newSocket(owner);
  EXPECT_EQ(s->connectToHost("127.0.0.1", static_cast<unsigned short>(refusing.port)), 0);
  if (!owner.connected.empty()) {
    // This kernel refused at once: that path has its own test.
    EXPECT_EQ(owner.connected, std::vector<int>{ECONNREFUSED});
    GTEST_SKIP() << "loopback refusals are immediate here";
  }
  pumpUntil([&] { return !owner.connected.empty(); });
  EXPECT_EQ(owner.connected, std::vector<int>{-1});
  EXPECT_EQ(waiter->registrationCount(), 0u);
  EXPECT_EQ(bsd(s)->descriptor, -1);
}

TEST_F(SelectBackEnd, FirstAddressRefusingAsynchronouslyFallsBackToTheSecond) {
  Port refusing(false);
  Port listener;
  shim::firstPort = refusing.port;
  shim::secondPort = listener.port;
  Owner owner;
  Socket* s = newSocket(owner);
  EXPECT_EQ(s->connectToHost(shim::kTwoAddresses, 1), 0);
  resolveFirst(owner);
  // An outcome this early means both attempts ended before any waiting, so the fallback from a
  // later pass, which this test is about, did not take place.
  if (!owner.connected.empty()) GTEST_SKIP() << "loopback refusals are immediate here";
  pumpUntil([&] { return !owner.connected.empty(); });
  // A few more passes: the outcome must not be raised twice.
  for (int i = 0; i < 3; ++i) waiter->wait(20);
  EXPECT_EQ(owner.connected, std::vector<int>{0});
  EXPECT_EQ(shim::connectCalls, 2);
  // The read and exceptional registrations of the second address's descriptor. Entries left over
  // from the refused first one would raise the count.
  EXPECT_EQ(waiter->registrationCount(), 2u);
  EXPECT_GE(listener.accept(), 0);
}

TEST_F(SelectBackEnd, EveryAddressRefusingReportsMinusOneOnce) {
  Port first(false);
  Port second(false);
  shim::firstPort = first.port;
  shim::secondPort = second.port;
  Owner owner;
  Socket* s = newSocket(owner);
  EXPECT_EQ(s->connectToHost(shim::kTwoAddresses, 1), 0);
  resolveFirst(owner);
  if (!owner.connected.empty()) GTEST_SKIP() << "loopback refusals are immediate here";
  pumpUntil([&] { return !owner.connected.empty(); });
  EXPECT_EQ(owner.connected, std::vector<int>{-1});
  EXPECT_EQ(shim::connectCalls, 2);
  EXPECT_EQ(waiter->registrationCount(), 0u);
}

TEST_F(SelectBackEnd, UnresolvableHostFailsOnceInTheResolversWords) {
  Owner owner;
  Socket* s = newSocket(owner);
  EXPECT_EQ(s->connectToHost(shim::kUnresolvable, 1), 0);
  EXPECT_TRUE(owner.connected.empty()) << "pending while the name resolves";
  pumpUntil([&] { return !owner.connected.empty(); });
  for (int i = 0; i < 3; ++i) waiter->wait(20);
  EXPECT_EQ(owner.connected, std::vector<int>{-1});
  EXPECT_EQ(s->failureDetail(), std::string("name lookup of '") + shim::kUnresolvable +
                                    "' failed: Domain name not found");
  EXPECT_EQ(waiter->registrationCount(), 0u);
  // The lookup failed before there was any address, so no connect was attempted.
  EXPECT_EQ(shim::connectCalls, 0);
}

TEST_F(SelectBackEnd, DestroyingAHandleThatNeverConnectedIsHarmless) {
  // Goes through the function table with no Socket above it; the null owner means there is nobody
  // to notify.
  void* h = config.create(nullptr, waiter);
  EXPECT_EQ(static_cast<BSDSocket*>(h)->descriptor, -1);
  // A negative time cancels the timer, and doing so with none armed still counts as success.
  EXPECT_EQ(config.timeout(h, -1), 0);
  config.destroy(h);
  config.destroy(nullptr);
  EXPECT_EQ(waiter->registrationCount(), 0u);
  EXPECT_EQ(waiter->timeoutCount(), 0u);
}

TEST_F(SelectBackEnd, SocketCreationFailureIsReportedInsideConnect) {
  Port listener;
  Owner owner;
  Socket* s = newSocket(owner);
  // Armed only after the listener exists, so that the socket call meeting the prepared result is
  // the one made for the connection. With socketResult at -1 the attempt ends before connect is
  // reached.
  shim::armSocket = true;
  shim::socketResult = -1;
  EXPECT_EQ(s->connectToHost("127.0.0.1", static_cast<unsigned short>(listener.port)), 0);
  EXPECT_EQ(owner.connected, std::vector<int>{-1});
  EXPECT_EQ(shim::connectCalls, 0);
  EXPECT_EQ(waiter->registrationCount(), 0u);
}

// select() cannot watch a descriptor beyond its set: such an attempt fails
// like a socket that could not be made, and nothing writes past the set.
TEST_F(SelectBackEnd, DescriptorBeyondTheSelectSetFailsTheAttempt) {
  Port listener;
  Owner owner;
  Socket* s = newSocket(owner);
  shim::armSocket = true;
  shim::socketResult = FD_SETSIZE + 100;
  EXPECT_EQ(s->connectToHost("127.0.0.1", static_cast<unsigned short>(listener.port)), 0);
  EXPECT_EQ(owner.connected, std::vector<int>{-1});
  EXPECT_EQ(shim::connectCalls, 0);
  EXPECT_EQ(waiter->registrationCount(), 0u);
  EXPECT_EQ(bsd(s)->descriptor, -1);
  EXPECT_EQ(::fcntl(FD_SETSIZE + 100, F_GETFD), -1);  // closed again
}

// ---------------------------------------------------------------- timers

namespace {
// Order of callbacks across all kinds of handler. It is a global because handlers are plain
// functions and most are registered with null data; SetUp empties it for each test.
std::vector<std::string> fired;
void markA(void*) { fired.push_back("A"); }
void markB(void*) { fired.push_back("B"); }
void markRead(void*) { fired.push_back("read"); }
void markWrite(void*) { fired.push_back("write"); }
void markExcept(void*) { fired.push_back("except"); }
void markTimer(void*) { fired.push_back("timer"); }
}  // namespace

// Adds a stopped clock and one registration that stays quiet, so timers fire only when a test arms
// them as due or advances fakeNow, and wait does not fail for want of something to watch.
class SelectTimers : public SelectBackEnd {
 protected:
  void SetUp() override {
    SelectBackEnd::SetUp();
    fired.clear();
    waiter->clock = fakeClock;
    // A registration that never becomes ready, so wait has something to select on.
    ASSERT_EQ(::pipe(idle), 0);
    waiter->addReadHandler(idle[0], markRead, nullptr);
  }
  void TearDown() override {
    // Has to come before the base TearDown, which destroys the waiter. A test may have removed
    // this handler already; removing it again does nothing.
    waiter->removeReadHandler(idle[0], nullptr);
    ::close(idle[0]);
    ::close(idle[1]);
    SelectBackEnd::TearDown();
  }
  int idle[2] = {-1, -1};
  // Only the addresses of a and b matter: a timer is identified by the pointer it was armed with,
  // and the values are never read.
  int a = 0;
  int b = 0;
};

TEST_F(SelectTimers, TimerArmedWithZeroFiresAtTheEndOfTheNextWaitOnce) {
  waiter->setTimeout(&a, markA, 0);
  EXPECT_TRUE(fired.empty());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waiter->wait(5000), 0);  // the due timer keeps select from sleeping
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(fired, std::vector<std::string>{"A"});
  EXPECT_EQ(waiter->timeoutCount(), 0u);
  // A timer's entry is gone once it has fired, so a further pass finds nothing due.
  EXPECT_EQ(waiter->wait(0), 0);
  EXPECT_EQ(fired.size(), 1u);
}

TEST_F(SelectTimers, ReArmingMovesTheDeadlineKeepsOneEntryAndItsCallback) {
  // Armed at 1000000, the timer is first due at 1000005; arming it again with the same key moves
  // that to 1000010. The pass at 1000005 stays quiet and the one at 1000010 runs markA: the second
  // call changed the time but not the callback.
  waiter->setTimeout(&a, markA, 5);
  waiter->setTimeout(&a, markB, 10);
  EXPECT_EQ(waiter->timeoutCount(), 1u);
  fakeNow += 5;
  waiter->wait(0);
  EXPECT_TRUE(fired.empty());
  fakeNow += 5;
  waiter->wait(0);
  EXPECT_EQ(fired, std::vector<std::string>{"A"});
}

TEST_F(SelectTimers, TimersFireInArmingOrderWhenDueTogether) {
  // b is due at 1000003 and a at 1000001, so the pass at 1000002 runs only A.
  waiter->setTimeout(&b, markB, 3);
  waiter->setTimeout(&a, markA, 1);
  fakeNow += 2;
  waiter->wait(0);
  EXPECT_EQ(fired, std::vector<std::string>{"A"});
  fakeNow += 5;
  // The first entry for a left when it fired, so this makes a new one behind b. At 1000007 both
  // are due, and B runs before A.
  waiter->setTimeout(&a, markA, 0);
  waiter->wait(0);
  EXPECT_EQ(fired, (std::vector<std::string>{"A", "B", "A"}));
}

TEST_F(SelectTimers, CancelledTimerNeverFires) {
  waiter->setTimeout(&a, markA, 0);
  waiter->setTimeout(&b, markB, 0);
  waiter->removeTimeout(&a);
  EXPECT_EQ(waiter->timeoutCount(), 1u);
  waiter->wait(0);
  EXPECT_EQ(fired, std::vector<std::string>{"B"});
  waiter->removeTimeout(&a);  // nothing armed: no effect
  waiter->wait(0);
  EXPECT_EQ(fired.size(), 1u);
}

TEST_F(SelectTimers, SocketTimerIsArmedReArmedAndCancelledThroughTheTable) {
  void* h = config.create(nullptr, waiter);
  EXPECT_EQ(config.timeout(h, 30), 0);
  // The second call replaces the first time, as the single entry below shows: a handle has at most
  // one timer.
  EXPECT_EQ(config.timeout(h, 5), 0);
  EXPECT_EQ(waiter->timeoutCount(), 1u);
  EXPECT_EQ(config.timeout(h, -1), 0);
  EXPECT_EQ(waiter->timeoutCount(), 0u);
  config.timeout(h, 0);
  waiter->wait(0);  // fires: a null owner takes no notification
  EXPECT_EQ(waiter->timeoutCount(), 0u);
  config.timeout(h, 1);
  config.destroy(h);  // destruction cancels the timer too
  EXPECT_EQ(waiter->timeoutCount(), 0u);
}

TEST_F(SelectTimers, WaitWithoutRegistrationsFiresTimersAndFailsWithoutThem) {
  waiter->removeReadHandler(idle[0], nullptr);
  // Nothing at all to wait for: a failure, still after a pause of the time
  // asked for, so that a retry loop cannot spin.
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(waiter->wait(100), -1);
  // Slightly less than the 100 ms asked for, to leave room for rounding in the sleep.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(95));
  // A timer alone (a reconnection's delay) is waited for and fired.
  waiter->setTimeout(&a, markA, 0);
  // b is due one second after a; the jump of 100 seconds below makes both due in the same pass.
  waiter->setTimeout(&b, markB, 1);
  fakeNow += 100;
  before = std::chrono::steady_clock::now();
  EXPECT_EQ(waiter->wait(5000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(fired, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(waiter->timeoutCount(), 0u);
  // One not yet due bounds the pause and stays armed.
  waiter->setTimeout(&a, markA, 3600);
  // The time asked for has run out and the timer is an hour away, yet the result is 0: an armed
  // timer is enough to wait for. The negative time further down fails even so.
  EXPECT_EQ(waiter->wait(50), 0);
  EXPECT_EQ(fired.size(), 2u);
  EXPECT_EQ(waiter->timeoutCount(), 1u);
  EXPECT_EQ(waiter->wait(-1), -1);
}

TEST_F(SelectTimers, NegativeTimeFailsWithRegistrations) {
  // Due already, yet the failing wait must leave it alone: a rejected time ends the call before
  // any timer runs.
  waiter->setTimeout(&a, markA, 0);
  EXPECT_EQ(waiter->wait(-1), -1);
  EXPECT_TRUE(fired.empty());
}

TEST_F(SelectTimers, ZeroMillisecondsPolls) {
  waiter->setTimeout(&a, markA, 3600);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(waiter->wait(0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(fired.empty());
}

namespace {
void ignoreSignal(int) {}
}  // namespace

TEST_F(SelectTimers, ASignalDuringTheWaitIsNoFailure) {
  struct sigaction quiet {};
  struct sigaction previous {};
  quiet.sa_handler = ignoreSignal;  // no SA_RESTART: select() ends with EINTR
  ASSERT_EQ(sigaction(SIGALRM, &quiet, &previous), 0);
  waiter->setTimeout(&a, markA, 3600);  // not due: select() really sleeps
  itimerval once{};
  // Only the first expiry is set; the interval stays zero from the initialisation, so there is one
  // signal, 50 ms in.
  once.it_value.tv_usec = 50 * 1000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &once, nullptr), 0);
  const auto start = std::chrono::steady_clock::now();
  const int result = waiter->wait(3000);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The previous handler is put back before anything is checked, so a failed expectation cannot
  // leave this one installed for later tests.
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_LT(waited, std::chrono::milliseconds(2500));  // the signal, not the time, ended it
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(waiter->timeoutCount(), 1u);
}

// ---------------------------------------------------------------- dispatch

TEST_F(SelectTimers, ReadThenWriteThenExceptionalThenTimers) {
  Port listener;
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<unsigned short>(listener.port));
  // A blocking connect succeeds before accept is called, because the kernel completes the
  // handshake for a listening socket by itself.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  // Urgent data makes the exceptional condition, ordinary data readability.
  ASSERT_EQ(::send(peer, "u", 1, MSG_OOB), 1);
  ASSERT_EQ(::send(peer, "data", 4, 0), 4);
  ASSERT_TRUE(readable(client));
  waiter->removeReadHandler(idle[0], nullptr);
  // Registered in the opposite order on purpose.
  waiter->setTimeout(&a, markTimer, 0);
  waiter->addExceptHandler(client, markExcept, nullptr);
  waiter->addWriteHandler(client, markWrite, nullptr);
  waiter->addReadHandler(client, markRead, nullptr);
  EXPECT_EQ(waiter->wait(1000), 0);
  EXPECT_EQ(fired, (std::vector<std::string>{"read", "write", "except", "timer"}));
  waiter->removeReadHandler(client, nullptr);
  waiter->removeWriteHandler(client, nullptr);
  waiter->removeExceptHandler(client, nullptr);
  ::close(client);
}

namespace {
// Data for handlers that take out another entry while a pass is running. The addresses of a Pair
// and of its fd also serve as two timer keys, which must differ, so fd cannot become the first
// member: it would then share the Pair's address.
struct Pair {
  SelectWaiter* waiter;
  int fd;
};
void removeOthersWrite(void* data) {
  Pair* p = static_cast<Pair*>(data);
  fired.push_back("read");
  p->waiter->removeWriteHandler(p->fd, markWrite);
}
void removeOthersTimer(void* data) {
  Pair* p = static_cast<Pair*>(data);
  fired.push_back("first");
  p->waiter->removeTimeout(&p->fd);
}
}  // namespace

TEST_F(SelectTimers, EntryRemovedDuringAPassDoesNotRunLaterInIt) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
  // The read end is readable and the write end writable in the same pass.
  Pair p{waiter, pipeFds[1]};
  waiter->addReadHandler(pipeFds[0], removeOthersWrite, &p);
  waiter->addWriteHandler(pipeFds[1], markWrite, nullptr);
  // One select call finds both ends ready before any callback runs, so the write entry is already
  // gathered when the read handler removes it. It must be looked up again before its turn.
  waiter->wait(0);
  EXPECT_EQ(fired, std::vector<std::string>{"read"});
  // The byte in the pipe was never read, so this handler would run again in the timer pass below
  // and add "read" to the list.
  waiter->removeReadHandler(pipeFds[0], nullptr);

  // The same for a timer cancelled by an earlier timer of the pass.
  fired.clear();
  // Armed first so that it runs first; the timer it cancels is due in the same pass.
  waiter->setTimeout(&p, removeOthersTimer, 0);
  waiter->setTimeout(&p.fd, markB, 0);
  waiter->wait(0);
  EXPECT_EQ(fired, std::vector<std::string>{"first"});
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// Two connections with input in the same pass: whichever handler runs first
// destroys the other connection, whose read registration was already
// gathered. Under the address sanitizer a late callback is a use after free.
TEST_F(SelectBackEnd, ReadHandlerDestroyingAnotherConnectionStopsItsGatheredCallback) {
  Port listener;
  Owner first;
  Owner second;
  Socket* a = newSocket(first);
  Socket* b = newSocket(second);
  a->connectToHost("127.0.0.1", static_cast<unsigned short>(listener.port));
  b->connectToHost("127.0.0.1", static_cast<unsigned short>(listener.port));
  pumpUntil([&] { return first.connected.size() == 1 && second.connected.size() == 1; });
  ASSERT_EQ(first.connected, std::vector<int>{0});
  ASSERT_EQ(second.connected, std::vector<int>{0});
  const int peerA = listener.accept();
  const int peerB = listener.accept();
  ASSERT_GE(peerA, 0);
  ASSERT_GE(peerB, 0);

  // Empties the slot but keeps it in the list, so the loop stays valid and the other socket's slot
  // does not move.
  auto destroy = [&](Socket* victim) {
    for (auto& s : sockets) {
      if (s.get() == victim) s.reset();
    }
  };
  first.onMessage = [&] { destroy(b); };
  second.onMessage = [&] { destroy(a); };
  const std::string f = frame("\x09x");
  ASSERT_EQ(::send(peerA, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  ASSERT_EQ(::send(peerB, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  // Both inputs must have arrived before the single pass below. Otherwise only one connection
  // would be gathered, and the test would pass without exercising anything.
  ASSERT_TRUE(readable(bsd(a)->descriptor));
  ASSERT_TRUE(readable(bsd(b)->descriptor));
  EXPECT_EQ(waiter->wait(0), 0);
  // Either handler may run first, so only the sum is fixed: one message delivered, the other
  // dropped with its connection.
  EXPECT_EQ(first.bodies.size() + second.bodies.size(), 1u);
  // The survivor's registrations are all that is left.
  EXPECT_EQ(waiter->registrationCount(), 2u);
}

// The same with timers: both connections stalled, both timers due in one
// pass; the first stall report destroys the other connection.
TEST_F(SelectBackEnd, TimerHandlerDestroyingAnotherConnectionStopsItsExpiredTimer) {
  // The waiter's clock decides when timers are due and the Sockets' clock how long a frame has
  // been incomplete, so both are put on the fake one and move together.
  waiter->clock = fakeClock;
  Port listener;
  Owner first;
  Owner second;
  Socket* a = newSocket(first, true);
  Socket* b = newSocket(second, true);
  a->connectToHost("127.0.0.1", static_cast<unsigned short>(listener.port));
  b->connectToHost("127.0.0.1", static_cast<unsigned short>(listener.port));
  pumpUntil([&] { return first.connected.size() == 1 && second.connected.size() == 1; });
  ASSERT_EQ(waiter->timeoutCount(), 2u);
  const int peerA = listener.accept();
  const int peerB = listener.accept();
  ASSERT_GE(peerA, 0);
  ASSERT_GE(peerB, 0);
  // A header without its body on each connection.
  ASSERT_EQ(::send(peerA, "\x00\x05", 2, 0), 2);
  // The length announces 5 bytes and none follow, so the pass below takes in the header but has no
  // message to deliver.
  ASSERT_EQ(::send(peerB, "\x00\x05", 2, 0), 2);
  ASSERT_TRUE(readable(bsd(a)->descriptor));
  ASSERT_TRUE(readable(bsd(b)->descriptor));
  waiter->wait(0);
  ASSERT_TRUE(first.bodies.empty());

  auto destroy = [&](Socket* victim) {
    for (auto& s : sockets) {
      if (s.get() == victim) s.reset();
    }
  };
  first.onDisconnected = [&] { destroy(b); };
  second.onDisconnected = [&] { destroy(a); };
  // Far enough for both timers to be due and for both unfinished frames to count as stalled, all
  // within the next pass.
  fakeNow += 31;
  EXPECT_EQ(waiter->wait(0), 0);
  EXPECT_EQ(first.disconnected.size() + second.disconnected.size(), 1u);
  EXPECT_EQ(waiter->timeoutCount(), 1u);  // the survivor re-armed
}

// ---------------------------------------------------------------- send

TEST_F(SelectBackEnd, ShortSendLeavesOneWriteRegistrationUntilASendCompletes) {
  Port listener;
  Owner owner;
  Socket* s = newSocket(owner);
  s->connectToHost("127.0.0.1", static_cast<unsigned short>(listener.port));
  pumpUntil([&] { return !owner.connected.empty(); });
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(waiter->registrationCount(), 2u);

  void* h = s->handle();
  const std::string block(65536, 'b');
  int r = 0;
  int rounds = 0;
  // Fills the kernel's buffers, since the peer does not read. The loop ends at the first call that
  // takes less than a whole block; the cap of 2000 rounds, 125 MiB, keeps it from running on.
  do {
    r = config.send(h, block.data(), static_cast<unsigned int>(block.size()));
  } while (r == static_cast<int>(block.size()) && ++rounds < 2000);
  // Either outcome leaves output behind: -2 says that nothing could be taken just now, a smaller
  // positive count that only the start of the block went out.
  ASSERT_TRUE(r == -2 || (r > 0 && r < static_cast<int>(block.size()))) << r;
  EXPECT_EQ(waiter->registrationCount(), 3u);
  // Refused again: still one registration.
  while (config.send(h, block.data(), static_cast<unsigned int>(block.size())) > 0) {
  }
  EXPECT_EQ(waiter->registrationCount(), 3u);

  // Drain the peer; the write registration raises write-ready meanwhile.
  ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);
  std::vector<char> sink(1 << 16);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Empties the peer until the sending descriptor is writable again. No wait pass runs in this
  // loop, so the write registration is still there when the next send is tried.
  while (std::chrono::steady_clock::now() < limit) {
    while (::recv(peer, sink.data(), sink.size(), 0) > 0) {
    }
    pollfd p{bsd(s)->descriptor, POLLOUT, 0};
    if (::poll(&p, 1, 10) == 1) break;
  }
  // A send that takes all its bytes removes the write registration, bringing the count back to the
  // read and exceptional ones.
  EXPECT_EQ(config.send(h, "z", 1), 1);
  EXPECT_EQ(waiter->registrationCount(), 2u);
}

TEST_F(SelectBackEnd, SendingToAPeerThatHasGoneFailsWithoutASignal) {
  // The default action is set explicitly, because a test runner may have started the binary with
  // SIGPIPE ignored, which would hide a signal raised by send.
  struct sigaction fatal {};
  fatal.sa_handler = SIG_DFL;
  struct sigaction previous {};
  sigaction(SIGPIPE, &fatal, &previous);  // a SIGPIPE would end the test binary

  Port listener;
  Owner owner;
  Socket* s = newSocket(owner);
  s->connectToHost("127.0.0.1", static_cast<unsigned short>(listener.port));
  pumpUntil([&] { return !owner.connected.empty(); });
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ::shutdown(peer, SHUT_RDWR);
  ::close(peer);
  // The descriptor was closed by hand above, and its number may soon belong to another socket, so
  // the listener must not keep it.
  listener.accepted.clear();

  void* h = s->handle();
  int r = 0;
  // The first send after the peer has closed can still succeed: the kernel learns of the loss only
  // when the answer comes back. Up to 50 tries 10 ms apart give that about half a second.
  for (int i = 0; i < 50 && r != -1; ++i) {
    r = config.send(h, "abc", 3);
    if (r != -1) ::usleep(10000);
  }
  EXPECT_EQ(r, -1);
  EXPECT_EQ(config.send(h, "abc", 3), -1);
  // The failure was the report of the loss: only the exceptional-condition
  // registration stays, so nothing reports it again.
  EXPECT_EQ(waiter->registrationCount(), 1u);
  sigaction(SIGPIPE, &previous, nullptr);
}

// ---------------------------------------------------------------- loss

TEST_F(SelectBackEnd, ExceptionalConditionRaisesTheLoss) {
  Port listener;
  Owner owner;
  Socket* s = newSocket(owner);
  s->connectToHost("127.0.0.1", static_cast<unsigned short>(listener.port));
  pumpUntil([&] { return !owner.connected.empty(); });
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  // One urgent byte is enough to make the exceptional condition, which this back end treats as a
  // lost connection.
  ASSERT_EQ(::send(peer, "u", 1, MSG_OOB), 1);
  pumpUntil([&] { return !owner.disconnected.empty(); });
  // at() throws if no loss arrived in time, where plain indexing into an empty list would be
  // undefined.
  EXPECT_EQ(owner.disconnected.at(0), -1);
  // The registrations stay until the connection is destroyed.
  EXPECT_EQ(waiter->registrationCount(), 2u);
  sockets.clear();
  EXPECT_EQ(waiter->registrationCount(), 0u);
  EXPECT_EQ(waiter->timeoutCount(), 0u);
}

// A descriptor at end of stream stays readable; rather than wake every wait
// until a send fails, the back end reports the peer's end once as a loss.
TEST_F(SelectBackEnd, OrderlyEndOfStreamIsReportedOnceAsALoss) {
  Port listener;
  Owner owner;
  Socket* s = newSocket(owner);
  s->connectToHost("127.0.0.1", static_cast<unsigned short>(listener.port));
  pumpUntil([&] { return !owner.connected.empty(); });
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  const std::string f = frame("\x0A");
  ASSERT_EQ(::send(peer, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  ::shutdown(peer, SHUT_WR);
  pumpUntil([&] { return !owner.disconnected.empty(); });
  // Extra passes after the loss, to show that the end of stream does not raise it again.
  for (int i = 0; i < 3; ++i) waiter->wait(20);
  // The frame before the end still arrived; the loss was raised once.
  EXPECT_EQ(owner.bodies, std::vector<std::string>{"\x0A"});
  EXPECT_EQ(owner.disconnected, std::vector<int>{-1});
  // No read registration is left to spin on.
  EXPECT_EQ(waiter->registrationCount(), 1u);
  const auto start = std::chrono::steady_clock::now();
  // With the read registration gone the wait sleeps out its time; a descriptor still watched at
  // end of stream would make it return at once.
  EXPECT_EQ(waiter->wait(200), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  char c;
  // Zero is the end of the stream, as distinct from -2 for a connection that merely has no input
  // yet.
  EXPECT_EQ(config.recv(s->handle(), &c, 1), 0);
}

// A peer that stops reading and then goes away, with output waiting for
// it, is one loss. A failed socket is always writable: a write registration
// left behind would retry the queue and report the loss on every pass.
TEST_F(SelectBackEnd, PeerGoneWithOutputWaitingIsReportedOnce) {
  for (bool endFirst : {false, true}) {
    SCOPED_TRACE(endFirst ? "end of stream, then reset" : "reset");
    Port listener;
    Owner owner;
    Socket* s = newSocket(owner);
    s->connectToHost("127.0.0.1", static_cast<unsigned short>(listener.port));
    pumpUntil([&] { return !owner.connected.empty(); });
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    const std::string chunk(60000, 'x');
    // Sends until the Socket has to keep output in its own queue. The peer never reads these
    // bytes, so they need no valid frame header. The cap is 500 times 60000, or 30 million bytes.
    for (int i = 0; i < 500 && !s->wantsToSend(); ++i) {
      s->Send(chunk.data(), static_cast<int>(chunk.size()));
    }
    ASSERT_TRUE(s->wantsToSend());
    if (endFirst) {
      ::shutdown(peer, SHUT_WR);
      pumpUntil([&] { return !owner.disconnected.empty(); });
      EXPECT_EQ(owner.disconnected, std::vector<int>{-1});
    }
    // Closing with unread input resets the connection.
    ::close(peer);
    listener.accepted.clear();
    // In the round that ended the stream first, the loss is already recorded and this returns at
    // once. The passes after it then give the reset its chance to be reported wrongly as a second
    // loss.
    pumpUntil([&] { return !owner.disconnected.empty(); });
    for (int i = 0; i < 20; ++i) waiter->wait(20);
    EXPECT_EQ(owner.disconnected.size(), 1u);
    // The Socket holds a pointer to this round's Owner, which goes out of scope here, so it must
    // be destroyed first.
    sockets.clear();
  }
}

// The handler of that loss may destroy the connection, and a connection
// destroyed before its loss is raised gets none.
TEST_F(SelectBackEnd, QueuedEndOfStreamLossIsDroppedWithItsConnection) {
  Port listener;
  Owner first;
  Owner second;
  Socket* a = newSocket(first);
  Socket* b = newSocket(second);
  a->connectToHost("127.0.0.1", static_cast<unsigned short>(listener.port));
  b->connectToHost("127.0.0.1", static_cast<unsigned short>(listener.port));
  pumpUntil([&] { return first.connected.size() == 1 && second.connected.size() == 1; });
  const int peerA = listener.accept();
  const int peerB = listener.accept();
  ASSERT_GE(peerA, 0);
  ASSERT_GE(peerB, 0);
  auto destroy = [&](Socket* victim) {
    for (auto& s : sockets) {
      if (s.get() == victim) s.reset();
    }
  };
  // Whichever loss is raised first destroys the other connection, whose own loss may already be
  // queued, and then the one reporting it. The hook stays usable throughout because it lives in
  // the Owner.
  first.onDisconnected = [&] {
    destroy(b);
    destroy(a);
  };
  second.onDisconnected = [&] {
    destroy(a);
    destroy(b);
  };
  ::shutdown(peerA, SHUT_WR);
  ::shutdown(peerB, SHUT_WR);
  // Waiting for both ends of stream lets one pass see the two together, so that the second loss
  // can be pending when the first handler runs.
  ASSERT_TRUE(readable(bsd(a)->descriptor));
  ASSERT_TRUE(readable(bsd(b)->descriptor));
  pumpUntil([&] { return !first.disconnected.empty() || !second.disconnected.empty(); });
  for (int i = 0; i < 3; ++i) waiter->wait(20);
  EXPECT_EQ(first.disconnected.size() + second.disconnected.size(), 1u);
  // Both connections are gone, including the one destroyed from inside its own handler, and
  // neither left an entry behind.
  EXPECT_EQ(waiter->registrationCount(), 0u);
}

TEST_F(SelectBackEnd, ReceiveWithNothingThereWouldBlock) {
  Port listener;
  Owner owner;
  Socket* s = newSocket(owner);
  s->connectToHost("127.0.0.1", static_cast<unsigned short>(listener.port));
  pumpUntil([&] { return !owner.connected.empty(); });
  // The peer's side is accepted and left open, so the receive finds an idle connection and not one
  // that has ended.
  ASSERT_GE(listener.accept(), 0);
  char buffer[8];
  EXPECT_EQ(config.recv(s->handle(), buffer, sizeof buffer), -2);
}
