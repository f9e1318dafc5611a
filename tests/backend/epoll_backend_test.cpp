// SPDX-License-Identifier: Apache-2.0
// The shared epoll back end on 127.0.0.1 with real sockets. Notifications go
// to a recorder instead of the library, so that each one can be counted and
// a handler can do what a library handler may do (destroy, create, connect,
// re-arm, wait).
//
// libc calls are interposed for this binary (libc_shims.h), passing through
// unless a test arms them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ZEL_Net_Epoll.h"
#include "libc_shims.h"
#include "loopback_port.h"

using davize::EpollLoop;
using davize::EpollSocket;

namespace {

// ---------------------------------------------------------------- helpers

using zeltest::bindLoopback;
using zeltest::Port;
using zeltest::portOf;

struct Note {
  void* owner;
  int type;
  int value;
  bool operator==(const Note& o) const {
    return owner == o.owner && type == o.type && value == o.value;
  }
};

std::ostream& operator<<(std::ostream& out, const Note& n) {
  static const char* const names[] = {"CONNECT", "DISCONNECT", "READ", "WRITE", "TIMEOUT"};
  return out << "{" << n.owner << " " << (n.type >= 0 && n.type < 5 ? names[n.type] : "?") << " "
             << n.value << "}";
}

std::vector<Note> notes;
std::function<void(const Note&)> onNote;

int record(void* connection, int type, int value) {
  notes.push_back({connection, type, value});
  if (onNote) onNote(notes.back());
  return 0;
}

std::time_t fakeNow = 0;
std::time_t fakeClockOf(void*) { return fakeNow; }
const davize::Clock fakeClock{fakeClockOf, nullptr};

// Owners are plain tokens: the back end never looks at them.
void* const kA = reinterpret_cast<void*>(0xA);
void* const kB = reinterpret_cast<void*>(0xB);
void* const kC = reinterpret_cast<void*>(0xC);

class EpollBackEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zel_net_epoll_init(&config), ZEL_RC_SUCCESS);
    loop = static_cast<EpollLoop*>(config.context);
    loop->notifier = record;
    std::string error;
    const std::string servers = shim::dnsServers();
    ASSERT_FALSE(servers.empty()) << "the test DNS server did not start";
    ASSERT_TRUE(loop->resolver().setServers(servers.c_str(), error)) << error;
    notes.clear();
    onNote = nullptr;
    shim::refuseAtOncePort = -1;
    shim::connectCalls = 0;
  }
  void TearDown() override {
    onNote = nullptr;
    for (void* h : handles) config.destroy(h);
    EXPECT_EQ(loop->socketCount(), 0u);
    EXPECT_EQ(loop->watchedCount(), 0u);
    zel_net_epoll_destroy(&config);
    EXPECT_EQ(config.context, nullptr);
    shim::refuseAtOncePort = -1;
  }

  void* make(void* owner) {
    handles.push_back(config.create(owner, config.context));
    return handles.back();
  }
  // For a handle that a test destroys itself.
  void forget(void* h) {
    for (auto& x : handles)
      if (x == h) x = nullptr;
  }
  static EpollSocket* sock(void* h) { return static_cast<EpollSocket*>(h); }

  std::size_t count(void* owner, int type) const {
    std::size_t n = 0;
    for (const Note& e : notes) n += e.owner == owner && e.type == type;
    return n;
  }

  // Wait passes until a name given to connect has resolved and its first
  // address was tried (or the connect ended).
  void resolveFirst() {
    pumpUntil([&] { return shim::connectCalls > 0 || !notes.empty(); });
  }

  // Wait passes until done() or about two seconds have passed.
  void pumpUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done() && std::chrono::steady_clock::now() < limit) ASSERT_EQ(config.wait(loop, 50), 0);
  }

  // A new handle connected to listener; peer gets the accepted descriptor.
  void* makeConnected(void* owner, Port& listener, int& peer) {
    void* h = make(owner);
    EXPECT_EQ(config.connect(h, "127.0.0.1", listener.number()), 0);
    peer = listener.accept();
    pumpUntil([&] { return count(owner, ZEL_NET_NOTIFY_CONNECT) > 0; });
    return h;
  }

  zel_net_config config{};
  EpollLoop* loop = nullptr;
  std::vector<void*> handles;
};

std::string readAll(void* h, const zel_net_config& config) {
  std::string got;
  char buffer[256];
  int r;
  while ((r = config.recv(h, buffer, sizeof buffer)) > 0) got.append(buffer, r);
  return got;
}

}  // namespace

// ---------------------------------------------------------------- init

TEST(EpollTable, InitFillsEveryMemberAndDestroyIgnoresNulls) {
  EXPECT_EQ(zel_net_epoll_init(nullptr), ZEL_RC_INVALID_INDEX);
  zel_net_config config{};
  ASSERT_EQ(zel_net_epoll_init(&config), ZEL_RC_SUCCESS);
  EXPECT_NE(config.create, nullptr);
  EXPECT_NE(config.destroy, nullptr);
  EXPECT_NE(config.connect, nullptr);
  EXPECT_NE(config.send, nullptr);
  EXPECT_NE(config.recv, nullptr);
  EXPECT_NE(config.timeout, nullptr);
  EXPECT_NE(config.wait, nullptr);
  EXPECT_NE(config.context, nullptr);
  zel_net_epoll_destroy(&config);
  EXPECT_EQ(config.context, nullptr);
  zel_net_epoll_destroy(&config);  // NULL context
  zel_net_epoll_destroy(nullptr);
}

// Released before its last socket: the socket still works until destroyed,
// and the loop goes with it (the leak checker sees the rest).
TEST(EpollTable, ReleaseWaitsForTheLastSocket) {
  zel_net_config config{};
  ASSERT_EQ(zel_net_epoll_init(&config), ZEL_RC_SUCCESS);
  static_cast<EpollLoop*>(config.context)->notifier = record;
  void* h = config.create(kA, config.context);
  const zel_net_config copy = config;
  zel_net_epoll_destroy(&config);
  EXPECT_EQ(config.context, nullptr);
  EXPECT_EQ(copy.timeout(h, 5), 0);
  copy.destroy(h);
}

// ---------------------------------------------------------------- connect

TEST_F(EpollBackEnd, ConnectsByAddressAndByNameAndCarriesBytes) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    notes.clear();
    Port listener;
    void* h = make(kA);
    ASSERT_EQ(config.connect(h, host, listener.number()), 0);
    pumpUntil([&] { return !notes.empty(); });
    ASSERT_EQ(notes, (std::vector<Note>{{kA, ZEL_NET_NOTIFY_CONNECT, 0}}));
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);

    ASSERT_EQ(::send(peer, "hello", 5, 0), 5);
    pumpUntil([&] { return count(kA, ZEL_NET_NOTIFY_READ_READY) > 0; });
    char buffer[16];
    EXPECT_EQ(config.recv(h, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(config.recv(h, buffer, sizeof buffer), -2);

    EXPECT_EQ(config.send(h, "abc", 3), 3);
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_EQ(::recv(peer, buffer, sizeof buffer, 0), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    // Nothing pending: the socket is watched for reading only.
    EXPECT_EQ(sock(h)->interest(), static_cast<unsigned int>(EPOLLIN));
    config.destroy(h);
    forget(h);
  }
}

TEST_F(EpollBackEnd, ImmediateRefusalTriesTheNextAddress) {
  Port refusing(false);
  Port listener;
  shim::firstPort = refusing.port;
  shim::secondPort = listener.port;
  shim::refuseAtOncePort = refusing.port;
  void* h = make(kA);
  EXPECT_EQ(config.connect(h, shim::kTwoAddresses, 1), 0);
  resolveFirst();
  EXPECT_EQ(shim::connectCalls, 2);
  for (int i = 0; i < 50 && notes.empty(); ++i) config.wait(loop, 20);
  EXPECT_EQ(notes, (std::vector<Note>{{kA, ZEL_NET_NOTIFY_CONNECT, 0}}));
  EXPECT_GE(listener.accept(), 0);
  config.destroy(h);
  forget(h);
}

TEST_F(EpollBackEnd, EveryAddressRefusedAtOnceReportsTheLastErrno) {
  Port first(false);
  shim::firstPort = first.port;
  shim::secondPort = first.port;
  shim::refuseAtOncePort = first.port;
  void* h = make(kA);
  EXPECT_EQ(config.connect(h, shim::kTwoAddresses, 1), 0);
  EXPECT_TRUE(notes.empty()) << "pending while the name resolves";
  resolveFirst();
  EXPECT_EQ(notes, (std::vector<Note>{{kA, ZEL_NET_NOTIFY_CONNECT, ECONNREFUSED}}));
  EXPECT_EQ(shim::connectCalls, 2);
  EXPECT_EQ(sock(h)->connectFailure.attempts, 2);
  EXPECT_EQ(sock(h)->connectFailure.tried,
            "127.0.0.2: Connection refused; 127.0.0.3: Connection refused");
  EXPECT_EQ(sock(h)->descriptor(), -1);
  EXPECT_EQ(loop->watchedCount(), 0u);
  EXPECT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(notes.size(), 1u);
}

TEST_F(EpollBackEnd, AnAddressThatHangsGivesWayToTheNextAfterTheAttemptDelay) {
  zeltest::SilentPort silent;
  Port listener;
  shim::firstPort = silent.port;
  shim::secondPort = listener.port;
  shim::connectCalls = 0;  // the silent port's own filler counted
  fakeNow = 1000000;
  loop->clock = fakeClock;
  void* h = make(kA);
  EXPECT_EQ(config.connect(h, shim::kTwoAddresses, 1), 0);
  resolveFirst();
  for (int i = 0; i < 5; ++i) config.wait(loop, 20);
  EXPECT_TRUE(notes.empty()) << "the first address must hang";
  EXPECT_EQ(shim::connectCalls, 1);
  fakeNow += davize::kAttemptSeconds;
  pumpUntil([&] { return !notes.empty(); });
  EXPECT_EQ(notes, (std::vector<Note>{{kA, ZEL_NET_NOTIFY_CONNECT, 0}}));
  EXPECT_EQ(shim::connectCalls, 2);
  EXPECT_GE(listener.accept(), 0);
  // The connect's timer is gone; none of the library's was ever armed.
  EXPECT_EQ(loop->timerCount(), 0u);
}

TEST_F(EpollBackEnd, UnresolvableHostFailsOnceWithTheResolversStatus) {
  void* h = make(kA);
  EXPECT_EQ(config.connect(h, shim::kUnresolvable, 1), 0);
  EXPECT_TRUE(notes.empty()) << "pending while the name resolves";
  pumpUntil([&] { return !notes.empty(); });
  for (int i = 0; i < 3; ++i) ASSERT_EQ(config.wait(loop, 20), 0);
  EXPECT_EQ(notes, (std::vector<Note>{{kA, ZEL_NET_NOTIFY_CONNECT, -1}}));
  EXPECT_EQ(sock(h)->connectFailure.resolverError, ARES_ENOTFOUND);
  EXPECT_EQ(shim::connectCalls, 0);
  EXPECT_EQ(loop->watchedCount(), 0u);
}

TEST_F(EpollBackEnd, AsynchronousRefusalTriesTheNextAddressThenReportsMinusOne) {
  // First address refuses, second listens: connected once. Both refuse: -1 once.
  for (bool secondListens : {true, false}) {
    SCOPED_TRACE(secondListens);
    notes.clear();
    shim::connectCalls = 0;
    Port refusing(false);
    Port second(secondListens);
    shim::firstPort = refusing.port;
    shim::secondPort = second.port;
    void* h = make(kA);
    EXPECT_EQ(config.connect(h, shim::kTwoAddresses, 1), 0);
    resolveFirst();
    if (!notes.empty()) GTEST_SKIP() << "loopback refusals are immediate here";
    pumpUntil([&] { return !notes.empty(); });
    for (int i = 0; i < 3; ++i) ASSERT_EQ(config.wait(loop, 20), 0);
    EXPECT_EQ(notes, (std::vector<Note>{{kA, ZEL_NET_NOTIFY_CONNECT, secondListens ? 0 : -1}}));
    EXPECT_EQ(shim::connectCalls, 2);
    if (secondListens) {
      EXPECT_GE(second.accept(), 0);
    } else {
      EXPECT_EQ(sock(h)->descriptor(), -1);
      EXPECT_EQ(sock(h)->interest(), 0u);
    }
    config.destroy(h);
    forget(h);
  }
}

// A descriptor number far beyond what select() can watch works like any other.
TEST_F(EpollBackEnd, DescriptorsAboveTheSelectLimitWork) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 1400 && limit.rlim_max >= 1400) {
    limit.rlim_cur = 1400;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  if (limit.rlim_cur < 1400) GTEST_SKIP() << "descriptor limit too low";
  Port listener;
  std::vector<int> filler;
  for (int fd = ::dup(0); fd >= 0 && fd <= 1100; fd = ::dup(0)) filler.push_back(fd);
  int peer = -1;
  void* h = makeConnected(kA, listener, peer);
  for (int fd : filler) ::close(fd);
  ASSERT_GE(peer, 0);
  EXPECT_GT(sock(h)->descriptor(), 1100);
  EXPECT_EQ(notes, (std::vector<Note>{{kA, ZEL_NET_NOTIFY_CONNECT, 0}}));
  ASSERT_EQ(::send(peer, "x", 1, 0), 1);
  pumpUntil([&] { return count(kA, ZEL_NET_NOTIFY_READ_READY) > 0; });
  EXPECT_EQ(readAll(h, config), "x");
}

// ---------------------------------------------------------------- send, recv

TEST_F(EpollBackEnd, WouldBlockThenOneWriteReadyOnceWritable) {
  Port listener;
  int peer = -1;
  void* h = makeConnected(kA, listener, peer);
  ASSERT_GE(peer, 0);
  const std::string chunk(65536, 'z');
  int last = 0;
  std::size_t sent = 0;
  for (int i = 0; i < 1000; ++i) {
    last = config.send(h, chunk.data(), static_cast<unsigned int>(chunk.size()));
    if (last <= 0) break;
    sent += static_cast<std::size_t>(last);
  }
  ASSERT_EQ(last, -2) << "the peer never filled up";
  EXPECT_NE(sock(h)->interest() & EPOLLOUT, 0u);
  // Still full: no write-ready.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(count(kA, ZEL_NET_NOTIFY_WRITE_READY), 0u);

  // The peer drains; one notification follows and no more.
  std::size_t drained = 0;
  char buffer[65536];
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (count(kA, ZEL_NET_NOTIFY_WRITE_READY) == 0 && std::chrono::steady_clock::now() < limit) {
    const ssize_t r = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
    if (r > 0) drained += static_cast<std::size_t>(r);
    ASSERT_EQ(config.wait(loop, 10), 0);
  }
  EXPECT_EQ(count(kA, ZEL_NET_NOTIFY_WRITE_READY), 1u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(count(kA, ZEL_NET_NOTIFY_WRITE_READY), 1u);
  EXPECT_EQ(sock(h)->interest(), static_cast<unsigned int>(EPOLLIN));
  // Everything accepted before the would-block reaches the peer.
  while (drained < sent) {
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    const ssize_t r = ::recv(peer, buffer, sizeof buffer, 0);
    ASSERT_GT(r, 0);
    drained += static_cast<std::size_t>(r);
  }
  EXPECT_EQ(drained, sent);
}

// The peer closing (or resetting) raises one disconnect at the start of the
// next wait, and the descriptor leaves the set: no pass is woken by it again.
TEST_F(EpollBackEnd, EndOfStreamRaisesOneDisconnectAndNoSpin) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    notes.clear();
    Port listener;
    int peer = -1;
    void* h = makeConnected(kA, listener, peer);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::send(peer, "bye", 3, 0), 3);
    pumpUntil([&] { return count(kA, ZEL_NET_NOTIFY_READ_READY) > 0; });
    if (reset) {
      const linger hard{1, 0};
      setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(peer);
    listener.accepted.clear();

    // The library reads until 0 or an error.
    int r = 1;
    char buffer[64];
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (r != 0 && r != -1 && std::chrono::steady_clock::now() < limit) {
      r = config.recv(h, buffer, sizeof buffer);
      if (r == -2) {
        ASSERT_EQ(config.wait(loop, 20), 0);
      }
    }
    ASSERT_TRUE(r == 0 || r == -1) << r;
    EXPECT_EQ(count(kA, ZEL_NET_NOTIFY_DISCONNECT), 0u);  // not from inside recv
    ASSERT_EQ(config.wait(loop, 0), 0);
    EXPECT_EQ(count(kA, ZEL_NET_NOTIFY_DISCONNECT), 1u);
    const std::size_t seen = notes.size();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(config.wait(loop, 0), 0);
    EXPECT_EQ(notes.size(), seen);
    EXPECT_EQ(sock(h)->interest(), 0u);
    EXPECT_EQ(loop->watchedCount(), 0u);
    // Writing to the dead connection fails and leaves nothing to wake on.
    int w = 1;
    for (int i = 0; i < 10 && w > 0; ++i) {
      w = config.send(h, "y", 1);
      ::usleep(10000);
    }
    EXPECT_EQ(w, -1);
    EXPECT_EQ(loop->watchedCount(), 0u);
    config.destroy(h);
    forget(h);
  }
}

// ---------------------------------------------------------------- timers

class EpollTimers : public EpollBackEnd {
 protected:
  void SetUp() override {
    EpollBackEnd::SetUp();
    fakeNow = 1000000;
    loop->clock = fakeClock;
  }
};

TEST_F(EpollTimers, ZeroSecondsFiresOnTheNextWaitOnceEvenWithNothingWatched) {
  void* h = make(kA);
  EXPECT_EQ(config.timeout(h, 0), 0);
  EXPECT_TRUE(notes.empty());
  ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(notes, (std::vector<Note>{{kA, ZEL_NET_NOTIFY_TIMEOUT, 0}}));
  ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(loop->timerCount(), 0u);
}

TEST_F(EpollTimers, ReArmingReplacesAndCancellingRemoves) {
  void* a = make(kA);
  void* b = make(kB);
  config.timeout(a, 5);
  config.timeout(a, 10);  // replaces: one timer, due at +10
  config.timeout(b, 0);
  config.timeout(b, -1);  // cancelled: never fires
  EXPECT_EQ(loop->timerCount(), 1u);
  fakeNow += 5;
  ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_TRUE(notes.empty());
  fakeNow += 5;
  ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(notes, (std::vector<Note>{{kA, ZEL_NET_NOTIFY_TIMEOUT, 0}}));
  fakeNow += 100;
  ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(notes.size(), 1u);
}

// Timers due together fire in deadline order, then arming order; one that a
// handler of the same pass cancels or re-arms is not raised in that pass.
TEST_F(EpollTimers, OrderAndChangesMadeDuringThePass) {
  void* a = make(kA);
  void* b = make(kB);
  void* c = make(kC);
  config.timeout(c, 2);
  config.timeout(b, 1);
  config.timeout(a, 1);
  fakeNow += 3;
  ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(notes, (std::vector<Note>{{kB, ZEL_NET_NOTIFY_TIMEOUT, 0},
                                      {kA, ZEL_NET_NOTIFY_TIMEOUT, 0},
                                      {kC, ZEL_NET_NOTIFY_TIMEOUT, 0}}));
  notes.clear();
  config.timeout(a, 0);
  config.timeout(b, 0);
  config.timeout(c, 0);
  onNote = [&](const Note& n) {
    if (n.owner != kA) return;
    config.timeout(b, -1);  // cancelled although already due
    config.timeout(c, 0);   // re-armed: next wait
    config.timeout(a, 0);   // its own: next wait, not this one
  };
  ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(notes, (std::vector<Note>{{kA, ZEL_NET_NOTIFY_TIMEOUT, 0}}));
  onNote = nullptr;
  ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(notes, (std::vector<Note>{{kA, ZEL_NET_NOTIFY_TIMEOUT, 0},
                                      {kC, ZEL_NET_NOTIFY_TIMEOUT, 0},
                                      {kA, ZEL_NET_NOTIFY_TIMEOUT, 0}}));
}

TEST_F(EpollTimers, WaitWithNothingRegisteredSleepsAndANegativeTimeFails) {
  ASSERT_EQ(config.wait(loop, 0), 0);
  ASSERT_EQ(config.wait(loop, 1), 0);
  EXPECT_EQ(config.wait(loop, -1), -1);
  EXPECT_TRUE(notes.empty());
}

// ---------------------------------------------------------------- re-entrancy

// Both sockets are ready in one pass; whichever is raised first destroys
// itself and the other. The other must not be raised (ASan catches a use of
// it), neither for reading nor for its due timer.
TEST_F(EpollBackEnd, DestroyingItselfAndAnotherReadyHandleInsideANotification) {
  Port listener;
  int peerA = -1;
  int peerB = -1;
  void* a = makeConnected(kA, listener, peerA);
  void* b = makeConnected(kB, listener, peerB);
  ASSERT_GE(peerA, 0);
  ASSERT_GE(peerB, 0);
  notes.clear();
  fakeNow = 1000000;
  loop->clock = fakeClock;
  config.timeout(a, 0);
  config.timeout(b, 0);
  ASSERT_EQ(::send(peerA, "1", 1, 0), 1);
  ASSERT_EQ(::send(peerB, "2", 1, 0), 1);
  pollfd p[2] = {{sock(a)->descriptor(), POLLIN, 0}, {sock(b)->descriptor(), POLLIN, 0}};
  for (int i = 0; i < 50 && !(p[0].revents && p[1].revents); ++i) ::poll(p, 2, 20);
  ASSERT_TRUE(p[0].revents && p[1].revents);
  bool done = false;
  onNote = [&](const Note&) {
    if (done) return;
    done = true;
    config.destroy(a);
    config.destroy(b);
    forget(a);
    forget(b);
  };
  ASSERT_EQ(config.wait(loop, 0), 0);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].type, ZEL_NET_NOTIFY_READ_READY);
  EXPECT_EQ(loop->socketCount(), 0u);
  EXPECT_EQ(loop->timerCount(), 0u);
  ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(notes.size(), 1u);
}

// Two queued ends of stream: the first disconnect's handler destroys the
// other handle, whose loss is then not raised.
TEST_F(EpollBackEnd, DestroyingAnotherHandleWhoseLossIsQueued) {
  Port listener;
  int peerA = -1;
  int peerB = -1;
  void* a = makeConnected(kA, listener, peerA);
  void* b = makeConnected(kB, listener, peerB);
  ASSERT_GE(peerB, 0);
  ::shutdown(peerA, SHUT_WR);
  ::shutdown(peerB, SHUT_WR);
  char buffer[8];
  pumpUntil([&] { return config.recv(a, buffer, 8) == 0; });
  pumpUntil([&] { return config.recv(b, buffer, 8) == 0; });
  notes.clear();
  bool done = false;
  onNote = [&](const Note& n) {
    if (done) return;
    done = true;
    void* other = n.owner == kA ? b : a;
    config.destroy(other);
    forget(other);
  };
  ASSERT_EQ(config.wait(loop, 0), 0);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].type, ZEL_NET_NOTIFY_DISCONNECT);
  ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(notes.size(), 1u);
}

// A handler creates and connects a new socket, as a world connection is made
// from inside the universe connection's handling; its outcome arrives.
TEST_F(EpollBackEnd, CreatingAndConnectingFromInsideANotification) {
  Port listener;
  int peerA = -1;
  makeConnected(kA, listener, peerA);
  ASSERT_GE(peerA, 0);
  void* c = nullptr;
  onNote = [&](const Note& n) {
    if (n.owner != kA || n.type != ZEL_NET_NOTIFY_READ_READY || c != nullptr) return;
    c = make(kC);
    EXPECT_EQ(config.connect(c, "127.0.0.1", listener.number()), 0);
  };
  ASSERT_EQ(::send(peerA, "go", 2, 0), 2);
  pumpUntil([&] { return count(kC, ZEL_NET_NOTIFY_CONNECT) > 0; });
  EXPECT_EQ(count(kC, ZEL_NET_NOTIFY_CONNECT), 1u);
  EXPECT_EQ(notes.back(), (Note{kC, ZEL_NET_NOTIFY_CONNECT, 0}));
  EXPECT_GE(listener.accept(), 0);
}

// A handler that waits on the loop that is dispatching it is refused; the
// loop works normally once the pass is over.
TEST_F(EpollBackEnd, NestedWaitIsRefused) {
  void* a = make(kA);
  fakeNow = 1000000;
  loop->clock = fakeClock;
  config.timeout(a, 0);
  int nested = 0;
  onNote = [&](const Note&) { nested = config.wait(loop, 0); };
  ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(nested, -1);
  onNote = nullptr;
  config.timeout(a, 0);
  EXPECT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(count(kA, ZEL_NET_NOTIFY_TIMEOUT), 2u);
}

// One loop serves the sockets of any number of owners in one wait.
TEST_F(EpollBackEnd, OneWaitServesEveryOwner) {
  Port listener;
  std::vector<void*> owners;
  std::vector<int> peers;
  for (int i = 0; i < 20; ++i) {
    owners.push_back(reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x100 + i)));
    int peer = -1;
    makeConnected(owners.back(), listener, peer);
    peers.push_back(peer);
    ASSERT_GE(peers.back(), 0);
  }
  notes.clear();
  for (int peer : peers) ASSERT_EQ(::send(peer, "m", 1, 0), 1);
  ::usleep(20000);
  ASSERT_EQ(config.wait(loop, 100), 0);
  for (void* owner : owners) EXPECT_EQ(count(owner, ZEL_NET_NOTIFY_READ_READY), 1u) << owner;
  EXPECT_EQ(loop->watchedCount(), 20u);
}

// ---------------------------------------------------------------- one descriptor

namespace {
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}
}  // namespace

TEST(EpollDescriptor, OnlyALiveEpollTableHasOne) {
  EXPECT_EQ(zel_net_epoll_fd(nullptr), -1);
  EXPECT_EQ(zel_net_epoll_timeout(nullptr), -1);
  zel_net_config own{};  // a table of one's own
  EXPECT_EQ(zel_net_epoll_fd(&own), -1);
  EXPECT_EQ(zel_net_epoll_timeout(&own), -1);
  zel_net_config config{};
  ASSERT_EQ(zel_net_epoll_init(&config), ZEL_RC_SUCCESS);
  const int fd = zel_net_epoll_fd(&config);
  EXPECT_GE(fd, 0);
  const zel_net_config copy = config;
  EXPECT_EQ(zel_net_epoll_fd(&copy), fd);
  EXPECT_EQ(zel_net_epoll_timeout(&config), -1);
  EXPECT_FALSE(readable(fd, 0));
  zel_net_epoll_destroy(&config);
  EXPECT_EQ(zel_net_epoll_fd(&config), -1);
  EXPECT_EQ(zel_net_epoll_timeout(&config), -1);
}

// With the real clock: what the timers ask for shows on the descriptor, and
// the wait it prompts leaves it quiet. The poll bounds only keep a fault
// from hanging the test.
TEST_F(EpollBackEnd, TimersWakeTheDescriptor) {
  const int fd = zel_net_epoll_fd(&config);
  void* h = make(kA);
  config.timeout(h, 1);
  const int t = zel_net_epoll_timeout(&config);
  EXPECT_GT(t, 0);
  EXPECT_LE(t, 1000);
  ASSERT_TRUE(readable(fd, 3000));
  EXPECT_EQ(zel_net_epoll_timeout(&config), 0);
  ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(notes, (std::vector<Note>{{kA, ZEL_NET_NOTIFY_TIMEOUT, 0}}));
  EXPECT_FALSE(readable(fd, 0));
  EXPECT_EQ(zel_net_epoll_timeout(&config), -1);

  // Due at once, then moved later before the wait: one wake that raises
  // nothing, after which only the later timer is awaited.
  notes.clear();
  config.timeout(h, 0);
  EXPECT_EQ(zel_net_epoll_timeout(&config), 0);
  EXPECT_TRUE(readable(fd, 0));
  config.timeout(h, 5);
  ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_TRUE(notes.empty());
  EXPECT_FALSE(readable(fd, 0));
  EXPECT_GT(zel_net_epoll_timeout(&config), 4000);
  EXPECT_LE(zel_net_epoll_timeout(&config), 5000);
  config.timeout(h, -1);
  EXPECT_EQ(zel_net_epoll_timeout(&config), -1);
}

// Input makes it readable, and so does a loss that the next wait raises
// although the socket has left the epoll set.
TEST_F(EpollBackEnd, InputAndAQueuedLossWakeTheDescriptor) {
  const int fd = zel_net_epoll_fd(&config);
  Port listener;
  int peer = -1;
  void* h = makeConnected(kA, listener, peer);
  ASSERT_GE(peer, 0);
  notes.clear();
  EXPECT_FALSE(readable(fd, 0));
  ASSERT_EQ(::send(peer, "x", 1, 0), 1);
  ASSERT_TRUE(readable(fd, 3000));
  ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(notes, (std::vector<Note>{{kA, ZEL_NET_NOTIFY_READ_READY, 0}}));
  EXPECT_EQ(readAll(h, config), "x");
  EXPECT_FALSE(readable(fd, 0));

  ::shutdown(peer, SHUT_WR);
  ASSERT_TRUE(readable(fd, 3000));
  ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(readAll(h, config), "");  // the end of stream queues the loss
  EXPECT_EQ(zel_net_epoll_timeout(&config), 0);
  EXPECT_TRUE(readable(fd, 0));
  notes.clear();
  ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(notes, (std::vector<Note>{{kA, ZEL_NET_NOTIFY_DISCONNECT, 0}}));
  EXPECT_FALSE(readable(fd, 0));
  EXPECT_EQ(zel_net_epoll_timeout(&config), -1);
}

TEST_F(EpollTimers, TimeoutFollowsTheReplacedClock) {
  void* a = make(kA);
  void* b = make(kB);
  config.timeout(a, 5);
  config.timeout(b, 9);
  EXPECT_EQ(zel_net_epoll_timeout(&config), 5000);
  fakeNow += 2;
  EXPECT_EQ(zel_net_epoll_timeout(&config), 3000);
  fakeNow += 10;
  EXPECT_EQ(zel_net_epoll_timeout(&config), 0);
  ASSERT_EQ(config.wait(loop, 0), 0);
  EXPECT_EQ(notes.size(), 2u);
  EXPECT_EQ(zel_net_epoll_timeout(&config), -1);
}
