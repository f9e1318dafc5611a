// SPDX-License-Identifier: Apache-2.0
// Servers that misbehave on purpose, over real loopback sockets and the
// default back end: floods of the largest frames, a frame that never
// completes, plain bytes where TLS was agreed, garbage instead of a
// handshake, alerts in the middle of a session, and a peer that never reads.
// The client must stay responsive and bounded, report each loss once, and
// deliver nothing it did not receive inside the session it was promised.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ZEL_Net_BSD.h"
#include "instance.h"
#include "pump.h"
#include "scripted_peer.h"
#include "socket.h"
#include "zel.h"

using namespace std::chrono_literals;
using zeltest::BodyBuilder;
using zeltest::PeerOptions;
using zeltest::pumpFor;
using zeltest::pumpUntil;
using zeltest::ScriptedPeer;
using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The sanitizers' allocator keeps freed memory in quarantine, and under
// valgrind the resident size is mostly valgrind's own: there it says nothing
// about the library, and the leak checkers judge its memory instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

bool memoryIsMeasurable() {
  if (kSanitized) return false;
  // valgrind preloads its own libraries into the program it runs.
  const char* preload = std::getenv("LD_PRELOAD");
  return preload == nullptr || std::strstr(preload, "vgpreload") == nullptr;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Time for the instance and for the default back end's timers, moved by the
// test.
std::atomic<std::time_t> fakeNow{1000000};
std::time_t fakeTimeOf(void*) { return fakeNow.load(); }

void useFakeTime(zel_instance h) {
  davize::ZELInstance_* self = davize::ZELInstance_::from(h);
  self->clock = davize::Clock{fakeTimeOf, nullptr};
  static_cast<davize::SelectWaiter*>(self->netConfig().context)->clock = self->clock;
}

// Reads exactly n bytes, giving up when stop is set or the stream ends.
bool readExactly(int fd, uint8_t* out, size_t n, const std::atomic<bool>& stop) {
  size_t got = 0;
  while (got < n && !stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return got == n;
}

bool readFrame(int fd, Bytes& body, const std::atomic<bool>& stop) {
  uint8_t header[2];
  if (!readExactly(fd, header, 2, stop)) return false;
  body.resize(static_cast<size_t>(header[0]) * 256 + header[1]);
  return body.empty() || readExactly(fd, body.data(), body.size(), stop);
}

bool writeAll(int fd, const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

// A loopback server for one connection, played by a script on its own
// thread with blocking I/O. The destructor stops it, also in the middle of
// a blocked write.
class RawServer {
 public:
  using Script = std::function<void(int fd, const std::atomic<bool>& stop)>;
  explicit RawServer(Script script) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 4) != 0) {
      throw std::runtime_error("RawServer: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script] {
      while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) continue;
        client_ = fd;
        script(fd, stop_);
        client_ = -1;
        ::close(fd);
        return;
      }
    });
  }
  ~RawServer() { stop(); }
  // Ends the script: its blocked reads and writes fail, and the client sees
  // the connection close.
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    const int fd = client_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> client_{-1};
  std::thread thread_;
};

// What the handlers saw, per test.
struct Seen {
  int connects = 0;
  int connectResult = -1;
  int logins = 0;
  int worldListEvents = 0;
  std::vector<int> universeLosses;  // ZEL_DISCONNECT_ERROR_CODE at each
  std::vector<int> worldLosses;
  int enters = 0;
};
Seen seen;

void installRecorders(zel_instance h, bool connectCallback = true) {
  seen = Seen{};
  if (connectCallback) {
    zel_callback_set(h, ZEL_CALLBACK_CONNECT_UNIVERSE, [](zel_instance, int rc, int) {
      seen.connects++;
      seen.connectResult = rc;
    });
  }
  zel_callback_set(h, ZEL_CALLBACK_LOGIN, [](zel_instance, int, int) { seen.logins++; });
  zel_event_set(h, ZEL_EVENT_WORLD_LIST, [](zel_instance, zel_event_t) { seen.worldListEvents++; });
  zel_event_set(h, ZEL_EVENT_UNIVERSE_DISCONNECT, [](zel_instance i, zel_event_t) {
    seen.universeLosses.push_back(zel_int(i, ZEL_DISCONNECT_ERROR_CODE));
  });
  zel_event_set(h, ZEL_EVENT_WORLD_DISCONNECT, [](zel_instance i, zel_event_t) {
    seen.worldLosses.push_back(zel_int(i, ZEL_DISCONNECT_ERROR_CODE));
  });
}

const Bytes kGoAhead = zeltest::frame({ZEL_MSG_START_TLS});

}  // namespace

// A server that sends the largest frames as fast as the network takes them.
// The client delivers every one, each zel_wait returns promptly, and memory
// stays where it was once the flood is under way.
TEST(HostilePeer, EndlessLargestFramesAreKeptUpWith) {
  BodyBuilder entry(ZEL_MSG_WORLD_LIST);
  entry.u8(1).str("Flood").i32(7);
  Bytes body = entry;
  body.resize(65535, 0xEE);
  const Bytes wire = zeltest::frame(body);
  std::atomic<bool> flood{true};
  std::atomic<long> framesSent{0};
  std::atomic<bool> floodOver{false};
  RawServer server([&](int fd, const std::atomic<bool>& stop) {
    Bytes request;
    readFrame(fd, request, stop);  // the start-TLS request, never answered
    while (flood && !stop && writeAll(fd, wire)) framesSent++;
    floodOver = true;
  });

  zel_instance h = zel_create(nullptr);
  installRecorders(h);
  ASSERT_EQ(zel_connect_universe(h, "127.0.0.1", server.port()), ZEL_RC_SUCCESS);
  // Marked ready as after a handshake: a plain universe message before TLS
  // would fail the connection, and this flood is about framing, not TLS.
  davize::ZELInstance_::from(h)->universeReady = true;
  ASSERT_TRUE(pumpUntil(h, [] { return seen.worldListEvents > 0; }));

  long warmKiB = -1;
  auto longest = SteadyClock::duration::zero();
  const auto start = SteadyClock::now();
  while (SteadyClock::now() - start < 3s) {
    const auto before = SteadyClock::now();
    ASSERT_EQ(zel_wait(h, 10), ZEL_RC_SUCCESS);
    longest = std::max(longest, SteadyClock::now() - before);
    if (warmKiB < 0 && SteadyClock::now() - start > 1s) warmKiB = residentKiB();
  }
  const long floodKiB = residentKiB();
  flood = false;
  // Everything written reaches the application, whole and decoded. The last
  // frame may still be on its way out when the flood is called off, and is
  // counted only once written whole: wait for the writer to be done.
  EXPECT_TRUE(
      pumpUntil(h, [&] { return floodOver.load() && seen.worldListEvents >= framesSent.load(); }))
      << seen.worldListEvents << " of " << framesSent.load();
  EXPECT_EQ(seen.worldListEvents, framesSent.load());
  EXPECT_GT(framesSent.load(), 100);
  EXPECT_STREQ(zel_string(h, ZEL_WORLD_NAME), "Flood");
  EXPECT_EQ(zel_int(h, ZEL_WORLD_USERS), 7);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), 500)
      << "one zel_wait took this long during the flood";
  if (memoryIsMeasurable()) {
    EXPECT_LT(floodKiB - warmKiB, 2048) << "memory grew during the flood, in KiB";
  }
  EXPECT_TRUE(seen.universeLosses.empty());
  std::printf(
      "%ld frames of 65,535 bytes in about 3 s; longest zel_wait %lld ms; RSS %ld -> %ld KiB\n",
      framesSent.load(),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()),
      warmKiB, floodKiB);
  zel_destroy(h);
}

// A frame whose body never completes is reported as a stall (reason 16) at
// the first timer expiry more than ten seconds after its header, and again at
// every later expiry, while keep-alives still go out, until three keep-alive
// periods without a byte lose the connection.
TEST(HostilePeer, StalledFrameIsReportedAtEveryTimerExpiry) {
  std::atomic<bool> partialSent{false};
  std::atomic<int> heartbeats{0};
  RawServer server([&](int fd, const std::atomic<bool>& stop) {
    Bytes body;
    if (!readFrame(fd, body, stop)) return;                // start-TLS request
    writeAll(fd, {0x00, 0x10, ZEL_MSG_WORLD_LIST, 0x01});  // 2 of 16 body bytes
    partialSent = true;
    while (readFrame(fd, body, stop)) {
      if (!body.empty() && body[0] == ZEL_MSG_HEARTBEAT) heartbeats++;
    }
  });

  zel_instance h = zel_create(nullptr);
  installRecorders(h);
  fakeNow = 1000000;
  useFakeTime(h);
  ASSERT_EQ(zel_connect_universe(h, "127.0.0.1", server.port()), ZEL_RC_SUCCESS);
  ASSERT_TRUE(pumpUntil(h, [&] { return partialSent.load(); }));
  pumpFor(h, 200ms);  // the partial frame is in
  EXPECT_TRUE(seen.universeLosses.empty());

  struct Step {
    int advance;
    size_t reports;
  } steps[] = {
      {9, 0},   // no timer is due before the keep-alive interval
      {22, 1},  // first expiry, 31 s after the header: stalled
      {5, 1},   // the timer was re-armed for 30 s: nothing new
      {26, 2},  // second expiry: reported again
      {31, 3},  // 93 s without a byte: the connection is lost for good
  };
  for (const Step& s : steps) {
    fakeNow += s.advance;
    pumpFor(h, 150ms);
    EXPECT_EQ(seen.universeLosses.size(), s.reports) << "at +" << fakeNow.load() - 1000000 << " s";
  }
  for (int code : seen.universeLosses) EXPECT_EQ(code, ZEL_RC_TIMEOUT);
  EXPECT_EQ(seen.worldListEvents, 0);
  EXPECT_TRUE(pumpUntil(h, [&] { return heartbeats.load() >= 2; }))
      << "keep-alives at each expiry: " << heartbeats.load();
  zel_destroy(h);
}

// A TLS record cut short never reaches the frame layer (Mbed TLS decrypts
// whole records only), yet it stalls the connection as a cut frame does:
// reported as a stall (16) once more than 10 s have passed, in words.
TEST(HostilePeer, StalledTlsRecordIsReportedAsAStall) {
  ScriptedPeer peer(PeerOptions::universe());
  zel_instance h = zel_create(nullptr);
  installRecorders(h, false);
  fakeNow = 1000000;
  useFakeTime(h);
  ASSERT_EQ(zel_connect_universe(h, "localhost", peer.port()), ZEL_RC_SUCCESS);
  peer.replyTo(ZEL_MSG_LOGIN, BodyBuilder(ZEL_MSG_LOGIN).u8(0).i32(3).str("Avatar"));
  ASSERT_EQ(zel_login(h, "u", "p", "a"), ZEL_RC_SUCCESS);
  // An application-data record of 64 bytes, 10 of which come.
  ASSERT_TRUE(peer.sendUnprotected({0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  pumpFor(h, 200ms);
  fakeNow += 9;
  pumpFor(h, 150ms);
  EXPECT_TRUE(seen.universeLosses.empty()) << "not stalled yet";
  for (int i = 0; i < 6 && seen.universeLosses.empty(); ++i) {
    fakeNow += 11;
    pumpFor(h, 150ms);
  }
  ASSERT_FALSE(seen.universeLosses.empty()) << "the cut record was never reported";
  EXPECT_EQ(seen.universeLosses.front(), ZEL_RC_TIMEOUT);
  EXPECT_EQ(std::string(zel_error_detail(h)),
            "the universe server localhost port " + std::to_string(peer.port()) +
                " sent part of a TLS record and nothing more for 10 s");
  zel_destroy(h);
}

// After the go-ahead nothing may arrive in plain: TLS starts with the client.
// Plain frames sent there, in the go-ahead's own segment or after the
// client's hello, end the handshake as a TLS failure and are never handled
// as messages (here: a login answer a forger would like to slip in).
TEST(HostilePeer, PlainBytesAfterTheGoAheadAreNeverDelivered) {
  const Bytes forged = zeltest::frame(BodyBuilder(ZEL_MSG_LOGIN).u8(0).i32(7).str("Mallory"));
  for (bool sameSegment : {true, false}) {
    SCOPED_TRACE(sameSegment ? "in the go-ahead's segment" : "after the client's hello");
    RawServer server([&](int fd, const std::atomic<bool>& stop) {
      Bytes body;
      if (!readFrame(fd, body, stop)) return;
      if (sameSegment) {
        Bytes both = kGoAhead;
        both.insert(both.end(), forged.begin(), forged.end());
        writeAll(fd, both);
      } else {
        writeAll(fd, kGoAhead);
        uint8_t hello[5];
        if (!readExactly(fd, hello, sizeof hello, stop)) return;
        writeAll(fd, forged);
      }
      while (readFrame(fd, body, stop)) {
      }
    });
    zel_instance h = zel_create(nullptr);
    installRecorders(h);
    ASSERT_EQ(zel_connect_universe(h, "127.0.0.1", server.port()), ZEL_RC_SUCCESS);
    EXPECT_TRUE(pumpUntil(h, [] { return seen.connects > 0; }));
    pumpFor(h, 200ms);
    EXPECT_EQ(seen.connects, 1);
    EXPECT_EQ(seen.connectResult, ZEL_RC_TLS_ERROR);
    EXPECT_EQ(seen.logins, 0);
    EXPECT_EQ(zel_int(h, ZEL_MY_USER_ID), 0);
    EXPECT_STREQ(zel_string(h, ZEL_MY_NAME), "");
    EXPECT_TRUE(seen.universeLosses.empty());
    EXPECT_EQ(zel_login(h, "u", "p", "a"), ZEL_RC_NOT_IN_UNIVERSE);
    zel_destroy(h);
  }
}

// A forger on the path puts a login answer in plain ahead of the universe's
// real go-ahead. Taken, it would be queued as the outcome of the next
// blocking login, which would then succeed with a wrong password under the
// forger's name. The connect fails as a TLS failure instead, and the login
// is never sent.
TEST(HostilePeer, ForgedLoginAnswerAheadOfTheGoAheadIsNeverTaken) {
  PeerOptions options = PeerOptions::universe();
  options.autoStartTls = false;
  ScriptedPeer peer(options);
  peer.replyTo(ZEL_MSG_LOGIN, BodyBuilder(ZEL_MSG_LOGIN).u8(1).i32(0));  // the real refusal
  zel_instance h = zel_create(nullptr);
  seen = Seen{};
  zel_callback_set(h, ZEL_CALLBACK_CONNECT_UNIVERSE, [](zel_instance, int rc, int) {
    seen.connects++;
    seen.connectResult = rc;
  });
  ASSERT_EQ(zel_connect_universe(h, "localhost", peer.port()), ZEL_RC_SUCCESS);
  std::optional<Bytes> start;
  ASSERT_TRUE(pumpUntil(h, [&] { return (start = peer.nextBody(0ms)).has_value(); }));
  ASSERT_EQ(*start, Bytes({ZEL_MSG_START_TLS}));
  ASSERT_TRUE(peer.sendUnprotected(
      zeltest::frame(BodyBuilder(ZEL_MSG_LOGIN).u8(0).i32(666).str("Mallory"))));
  peer.sendGoAheadAndHandshake();
  EXPECT_TRUE(pumpUntil(h, [] { return seen.connects > 0; }));
  EXPECT_EQ(seen.connectResult, ZEL_RC_TLS_ERROR);
  EXPECT_THAT(zel_error_detail(h),
              ::testing::HasSubstr("a login message (type 1) arrived in plain on the universe"));
  EXPECT_NE(zel_login(h, "alice", "wrong", "Alice"), ZEL_RC_SUCCESS);
  EXPECT_STREQ(zel_string(h, ZEL_MY_NAME), "");
  EXPECT_EQ(zel_int(h, ZEL_MY_USER_ID), 0);
  pumpFor(h, 100ms);
  EXPECT_EQ(seen.connects, 1);
  EXPECT_FALSE(peer.nextBody(100ms).has_value());
  zel_destroy(h);
}

// Whatever arrives where the server's handshake should be ends in one TLS
// failure; a handshake that simply stalls ends a blocking connect at its
// time limit.
TEST(HostilePeer, GarbageInsteadOfAHandshake) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool closeAfter;
    int expected;
  } cases[] = {
      {"random bytes",
       {0x8f, 0x01, 0x77, 0x00, 0xfe, 0x13, 0x37, 0x42, 0x99, 0x10},
       false,
       ZEL_RC_TLS_ERROR},
      {"an HTTP reply",
       Bytes(reinterpret_cast<const uint8_t*>("HTTP/1.1 400 Bad Request\r\n\r\n"),
             reinterpret_cast<const uint8_t*>("HTTP/1.1 400 Bad Request\r\n\r\n") + 28),
       false, ZEL_RC_TLS_ERROR},
      {"a record longer than any record may be",
       {0x16, 0x03, 0x03, 0x48, 0x01, 0, 0, 0},
       false,
       ZEL_RC_TLS_ERROR},
      {"a fatal alert", {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}, false, ZEL_RC_TLS_ERROR},
      {"the end of the stream", {}, true, ZEL_RC_TLS_ERROR},
      {"a record that never completes",
       {0x16, 0x03, 0x03, 0x00, 0x40, 0x02, 0x00},
       false,
       ZEL_RC_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](int fd, const std::atomic<bool>& stop) {
      Bytes body;
      if (!readFrame(fd, body, stop)) return;
      writeAll(fd, kGoAhead);
      uint8_t hello[5];
      if (!readExactly(fd, hello, sizeof hello, stop)) return;
      writeAll(fd, c.bytes);
      if (c.closeAfter) return;
      while (!stop) {
        if (::recv(fd, hello, sizeof hello, 0) <= 0) break;
      }
    });
    zel_instance h = zel_create(nullptr);
    const bool blocking = c.expected == ZEL_RC_TIMEOUT;
    installRecorders(h, !blocking);
    if (blocking) {
      // A second per read of the instance's clock: the 15 s pass at once.
      static std::time_t ticks = 0;
      davize::ZELInstance_::from(h)->clock =
          davize::Clock{[](void* p) { return ++*static_cast<std::time_t*>(p); }, &ticks};
      EXPECT_EQ(zel_connect_universe(h, "127.0.0.1", server.port()), c.expected);
    } else {
      ASSERT_EQ(zel_connect_universe(h, "127.0.0.1", server.port()), ZEL_RC_SUCCESS);
      EXPECT_TRUE(pumpUntil(h, [] { return seen.connects > 0; }));
      pumpFor(h, 200ms);
      EXPECT_EQ(seen.connects, 1);
      EXPECT_EQ(seen.connectResult, c.expected);
    }
    EXPECT_TRUE(seen.universeLosses.empty());
    EXPECT_EQ(zel_login(h, "u", "p", "a"), ZEL_RC_NOT_IN_UNIVERSE);
    zel_destroy(h);
  }
}

namespace {

// A TLS universe with a logged-in client, for alerts in the middle of it.
class InSession : public ::testing::Test {
 protected:
  void SetUp() override {
    h = zel_create(nullptr);
    installRecorders(h, false);
    ASSERT_EQ(zel_connect_universe(h, "localhost", peer.port()), ZEL_RC_SUCCESS);
    ASSERT_EQ(peer.nextBody(), Bytes({ZEL_MSG_START_TLS}));
    peer.replyTo(ZEL_MSG_LOGIN, BodyBuilder(ZEL_MSG_LOGIN).u8(0).i32(3).str("Avatar"));
    zel_callback_set(h, ZEL_CALLBACK_LOGIN, nullptr);
    ASSERT_EQ(zel_login(h, "u", "p", "a"), ZEL_RC_SUCCESS);
  }
  void TearDown() override { zel_destroy(h); }
  static Bytes entry(const char* name) {
    return BodyBuilder(ZEL_MSG_WORLD_LIST).u8(1).str(name).i32(1);
  }

  ScriptedPeer peer{PeerOptions::universe()};
  zel_instance h = nullptr;
};

}  // namespace

// The server's closing alert ends reading; what came before it is
// delivered, and the end of the connection that follows is one loss.
TEST_F(InSession, ClosingAlertMidStream) {
  ASSERT_TRUE(peer.send(entry("one")));
  ASSERT_TRUE(peer.send(entry("two")));
  ASSERT_TRUE(peer.sendCloseNotify());
  EXPECT_TRUE(pumpUntil(h, [] { return seen.worldListEvents == 2; }));
  pumpFor(h, 200ms);
  EXPECT_TRUE(seen.universeLosses.empty()) << "the alert alone loses nothing yet";
  peer.closeConnection();
  EXPECT_TRUE(pumpUntil(h, [] { return !seen.universeLosses.empty(); }));
  pumpFor(h, 300ms);
  EXPECT_EQ(seen.universeLosses, std::vector<int>({-1}));
  EXPECT_EQ(seen.worldListEvents, 2);
}

// A world server that never reads: the send queue takes what the network
// will not, every call still returns at once, memory grows only by what is
// queued (the queue is unbounded by design), the universe connection keeps
// working, and when the server finally gives up its loss is reported once.
TEST(HostilePeer, PeerThatNeverReads) {
  ScriptedPeer universe(PeerOptions::universe());
  RawServer world([](int, const std::atomic<bool>& stop) {
    while (!stop) std::this_thread::sleep_for(10ms);
  });
  zel_instance h = zel_create(nullptr);
  installRecorders(h, false);
  zel_callback_set(h, ZEL_CALLBACK_ENTER, [](zel_instance, int, int) { seen.enters++; });
  ASSERT_EQ(zel_connect_universe(h, "localhost", universe.port()), ZEL_RC_SUCCESS);
  universe.replyTo(ZEL_MSG_LOGIN, BodyBuilder(ZEL_MSG_LOGIN).u8(0).i32(3).str("Avatar"));
  zel_callback_set(h, ZEL_CALLBACK_LOGIN, nullptr);
  ASSERT_EQ(zel_login(h, "u", "p", "a"), ZEL_RC_SUCCESS);
  BodyBuilder reply(ZEL_MSG_ENTER);
  reply.u8(0);
  for (int i = 0; i < 32; ++i) reply.u8(0x5A);
  reply.u8(127).u8(0).u8(0).u8(1).u16(world.port()).str("").u8(0).i32(9);
  universe.replyTo(ZEL_MSG_ENTER, reply);
  ASSERT_EQ(zel_enter(h, "sink"), ZEL_RC_SUCCESS);
  // A plain world takes requests once connected, before its login reply.
  ASSERT_TRUE(pumpUntil(h, [&] { return davize::ZELInstance_::from(h)->worldReady; }));
  universe.clearBodies();

  const std::string text(255, 'q');
  const long queuedTarget = 48L << 20;
  const long beforeKiB = residentKiB();
  long queued = 0;
  int says = 0;
  auto longestSay = SteadyClock::duration::zero();
  auto longestWait = SteadyClock::duration::zero();
  while (queued < queuedTarget) {
    const auto t0 = SteadyClock::now();
    ASSERT_EQ(zel_say(h, text.c_str()), ZEL_RC_SUCCESS);
    longestSay = std::max(longestSay, SteadyClock::now() - t0);
    queued += 2 + 2 + 255;
    if (++says % 200 == 0) {
      const auto t1 = SteadyClock::now();
      ASSERT_EQ(zel_wait(h, 0), ZEL_RC_SUCCESS);
      longestWait = std::max(longestWait, SteadyClock::now() - t1);
    }
  }
  const long afterKiB = residentKiB();
  EXPECT_TRUE(davize::ZELInstance_::from(h)->world()->wantsToSend());
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longestSay).count(), 500);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longestWait).count(), 500);
  if (memoryIsMeasurable()) {
    // 1,024-byte parts carry the bytes; no per-request overhead beyond that.
    EXPECT_LT(afterKiB - beforeKiB, (queued / 1024) * 5 / 4 + 8192)
        << "KiB for " << queued << " queued bytes";
  }
  std::printf("%ld bytes queued to a peer that never reads: RSS %ld -> %ld KiB\n", queued,
              beforeKiB, afterKiB);

  // The universe is unaffected.
  ASSERT_EQ(zel_world_list(h, 0), ZEL_RC_SUCCESS);
  std::optional<Bytes> request;
  const auto deadline = SteadyClock::now() + 5s;
  while (!(request = universe.nextBody(10ms)) && SteadyClock::now() < deadline) zel_wait(h, 10);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ((*request)[0], ZEL_MSG_WORLD_LIST);

  world.stop();
  EXPECT_TRUE(pumpUntil(h, [] { return !seen.worldLosses.empty(); }));
  pumpFor(h, 300ms);
  EXPECT_EQ(seen.worldLosses.size(), 1u) << "the end of the world connection, reported once";
  EXPECT_TRUE(seen.universeLosses.empty());
  zel_destroy(h);
}
