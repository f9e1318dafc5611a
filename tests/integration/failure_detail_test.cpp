// SPDX-License-Identifier: Apache-2.0
// Each kind of failure, made to happen for real over loopback, explains itself
// through zel_error_detail (on both built-in back ends where the back end is
// what reports it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "scripted_peer.h"
#include "zel.h"

using zeltest::BodyBuilder;
using zeltest::PeerOptions;
using zeltest::ScriptedPeer;
using Bytes = std::vector<uint8_t>;

namespace {

// The port is read while the peer still exists and returned after its destruction, so the caller
// gets a number that was just in use on loopback and should have no listener left. Nothing
// reserves it afterwards, so use it at once.
uint16_t closedPort() {
  ScriptedPeer gone(PeerOptions::plain());
  return gone.port();
}

// An instance on the default select() back end or on an epoll table.
class BackEnd : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      // A failed ASSERT here leaves SetUp early, and GoogleTest then skips the test body but still
      // runs TearDown.
      ASSERT_EQ(zel_net_epoll_init(&shared), ZEL_RC_SUCCESS);
      instance = zel_create(&shared);
    } else {
      instance = zel_create(nullptr);
    }
    ASSERT_NE(instance, nullptr);
  }
  void TearDown() override {
    // The instance goes first: on the epoll back end it was created from the shared table, which
    // therefore has to outlive it.
    zel_destroy(instance);
    if (GetParam()) zel_net_epoll_destroy(&shared);
  }
  std::string detail() { return zel_error_detail(instance); }

  zel_net_config shared{};
  zel_instance instance = nullptr;
};

TEST_P(BackEnd, ClosedPortSaysConnectionRefused) {
  // A new instance has no detail yet, so the text checked below must come from this connect.
  EXPECT_STREQ(zel_error_detail(instance), "");
  const uint16_t port = closedPort();
  // No connect callback is set, so the call blocks and its return value is the outcome itself.
  // With a callback it would return success first and report the failure later.
  EXPECT_EQ(zel_connect_universe(instance, "127.0.0.1", port), ZEL_RC_CONNECTION_ERROR);
  EXPECT_EQ(detail(),
            "connection to 127.0.0.1 port " + std::to_string(port) + " failed: Connection refused");
  // The specified value stays as it was.
  EXPECT_EQ(zel_int(instance, ZEL_DISCONNECT_ERROR_CODE), -1);
}

TEST_P(BackEnd, UnknownHostSaysTheNameLookupFailed) {
  // The top-level domain "invalid" is reserved and never resolves, so the lookup fails with or
  // without a working network.
  EXPECT_EQ(zel_connect_universe(instance, "no-such-host.invalid", 6670), ZEL_RC_CONNECTION_ERROR);
  const std::string d = detail();
  // Searching backwards from position 0 can match only at the start, which makes this a
  // starts-with test. The rest of the text depends on the system's resolver.
  EXPECT_EQ(d.rfind("name lookup of 'no-such-host.invalid' failed: ", 0), 0u) << d;
  // The resolver's own reason follows.
  EXPECT_GT(d.size(), std::string("name lookup of 'no-such-host.invalid' failed: ").size());
}

// A server that accepts one connection and closes it before any go-ahead:
// at once, after reading the start-TLS request, or with a reset.
class ClosingServer {
 public:
  enum class How { AtOnce, AfterTheRequest, Reset };
  explicit ClosingServer(How how) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one, and getsockname below writes the chosen number
    // back into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // ASSERT macros cannot be used in a constructor because they return a value-less statement,
      // so the failure is recorded and construction goes on.
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(a.sin_port);
    // The thread starts last, once the socket and port are set. It copies the parameter, which is
    // gone by the time the thread may read it.
    thread_ = std::thread([this, how] {
      pollfd p{listen_, POLLIN, 0};
      // The limit of 5 s lets the thread end, and the destructor's join return, even if no client
      // ever connects.
      if (::poll(&p, 1, 5000) <= 0) return;
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      if (how != How::AtOnce) {
        // The request is a frame of 3 bytes: a length of two bytes, then a body of one type byte.
        // Reading it first matters because closing a socket with unread data can send a reset
        // instead of a normal end of stream.
        char request[3];
        pollfd r{fd, POLLIN, 0};
        if (::poll(&r, 1, 5000) > 0) (void)::recv(fd, request, sizeof request, 0);
      }
      if (how == How::Reset) {
        // Lingering switched on with a time of 0 makes close drop the connection with a reset
        // instead of the usual orderly end.
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      ::close(fd);
    });
  }
  ~ClosingServer() {
    // The thread still polls and accepts on the listening socket, so it must finish before that
    // socket is closed. Its two polls can hold this up for about 10 s at worst.
    thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Both back ends: the same result, at once (not after the connect's time
// limit), and words that say who closed and when.
TEST_P(BackEnd, PeerClosingBeforeTheGoAheadFailsTheConnectAtOnce) {
  const struct {
    const char* name;
    ClosingServer::How how;
  } cases[] = {{"at once", ClosingServer::How::AtOnce},
               {"after the request", ClosingServer::How::AfterTheRequest},
               {"with a reset", ClosingServer::How::Reset}};
  // One instance serves all three cases, so a failed connect must also leave it able to connect
  // again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server takes a single connection, hence a new one per case. Its thread is joined at the
    // end of the iteration.
    ClosingServer server(c.how);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zel_connect_universe(instance, "127.0.0.1", server.port()), ZEL_RC_CONNECTION_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(detail(), "the universe server 127.0.0.1 port " + std::to_string(server.port()) +
                            " closed the connection before its TLS go-ahead");
  }
}

// The generator turns the parameter into the test name's suffix, so false runs as "Select" and
// true as "Epoll".
INSTANTIATE_TEST_SUITE_P(Both, BackEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Epoll" : "Select");
                         });

// A certificate the client must refuse. The chain and key are file names resolved by pkiFile. The
// name becomes a test name suffix, so it has to be unique and made of letters, digits or
// underscores.
struct Refusal {
  const char* name;
  const char* chain;
  const char* key;
  const char* expected;  // the detail after "TLS handshake with localhost failed: "
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Refusal.
// Without it, failures would print the struct's raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class CertificateRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CertificateRefusal, IsExplained) {
  const Refusal& r = GetParam();
  // Just the chain and key differ from the options of a normal universe peer, so the refusal can
  // be put down to the certificate.
  PeerOptions o = PeerOptions::universe();
  o.certChainFile = zeltest::pkiFile(r.chain);
  o.keyFile = zeltest::pkiFile(r.key);
  ScriptedPeer peer(o);
  zel_instance instance = zel_create(nullptr);
  // The host is given as a name, not an address, because the certificate is checked against it.
  // The "wrongname" case depends on this.
  EXPECT_EQ(zel_connect_universe(instance, "localhost", peer.port()), ZEL_RC_TLS_ERROR);
  EXPECT_EQ(std::string(zel_error_detail(instance)),
            std::string("TLS handshake with localhost failed: ") + r.expected);
  zel_destroy(instance);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, CertificateRefusal,
    ::testing::Values(
        Refusal{"untrusted", "world-server-chain.pem", "world-server.key",
                "certificate not trusted (not issued by an authority of the universe trust "
                "bundle)"},
        Refusal{"expired", "universe-expired-server-chain.pem", "universe-expired-server.key",
                "certificate expired"},
        Refusal{"wrongname", "universe-wrongname-server-chain.pem", "universe-wrongname-server.key",
                "certificate name mismatch (it does not name localhost)"},
        Refusal{"selfsigned", "selfsigned-server.pem", "selfsigned-server.key",
                "certificate is self-signed"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The steps share one session and their order matters, since later checks rely on the detail left
// by earlier failures.
TEST(FailureDetail, ServerRefusalsAreExplained) {
  ScriptedPeer universe(PeerOptions::universe());
  zel_instance instance = zel_create(nullptr);
  ASSERT_EQ(zel_connect_universe(instance, "localhost", universe.port()), ZEL_RC_SUCCESS);
  ASSERT_EQ(universe.nextBody(), Bytes({ZEL_MSG_START_TLS}));

  // Maps the status byte in the server's answer to the result and text expected. Status 9 stands
  // for a value without wording of its own: it gives the general failure code and the number
  // appears in the text.
  struct Case {
    uint8_t status;
    int rc;
    const char* detail;
  } logins[] = {
      {1, ZEL_RC_INVALID_LOGIN, "the universe refused the login: wrong user name or password"},
      {2, ZEL_RC_NOT_FOUND, "the universe refused the login: no such user"},
      {3, ZEL_RC_LOGIN_REFUSED, "the universe refused the login (account not allowed to log in)"},
      {9, ZEL_RC_FAILED, "the universe refused the login with status 9"},
  };
  // The answer is scripted before the call because zel_login blocks here until it has an outcome.
  for (const Case& c : logins) {
    universe.replyTo(ZEL_MSG_LOGIN, BodyBuilder(ZEL_MSG_LOGIN).u8(c.status).i32(0));
    // The cast makes the status print as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(zel_login(instance, "u", "p", "a"), c.rc) << int(c.status);
    EXPECT_STREQ(zel_error_detail(instance), c.detail);
  }
  // A refused entry is answered with just the type byte and a status, here 4, which the detail
  // repeats.
  universe.replyTo(ZEL_MSG_ENTER, {ZEL_MSG_ENTER, 4});
  EXPECT_EQ(zel_enter(instance, "Nowhere"), ZEL_RC_ENTER_REFUSED);
  EXPECT_STREQ(zel_error_detail(instance),
               "the universe refused to enter world 'Nowhere' (status 4)");
  // A success leaves the last failure's detail alone.
  universe.replyTo(ZEL_MSG_LOGIN, BodyBuilder(ZEL_MSG_LOGIN).u8(0).i32(1).str("A"));
  EXPECT_EQ(zel_login(instance, "u", "p", "a"), ZEL_RC_SUCCESS);
  EXPECT_STREQ(zel_error_detail(instance),
               "the universe refused to enter world 'Nowhere' (status 4)");
  // The instance's own limits.
  const std::string longName(256, 'w');
  // At 256 characters the name is one over the limit. The result differs from the refusal scripted
  // above, which shows that the instance stopped the call itself.
  EXPECT_EQ(zel_enter(instance, longName.c_str()), ZEL_RC_STRING_TOO_LONG);
  EXPECT_STREQ(zel_error_detail(instance), "the world name is over 255 bytes");
  zel_destroy(instance);
}

TEST(FailureDetail, ResultTexts) {
  EXPECT_STREQ(zel_result_text(ZEL_RC_SUCCESS), "success");
  EXPECT_STREQ(zel_result_text(ZEL_RC_TLS_ERROR), "TLS error");
  EXPECT_STREQ(zel_result_text(99), "unknown result 99");
  EXPECT_STREQ(zel_result_text(-1), "unknown result -1");
  // Every specified code has a text of its own.
  for (int rc = 0; rc <= 30; ++rc) {
    const std::string text = zel_result_text(rc);
    const bool known = text.rfind("unknown result", 0) != 0;
    // The five numbers listed are gaps in the range 0 to 30, leaving 26 codes that need a text.
    // The comparison works both ways, so giving a gap a meaning requires a change here too.
    const bool specified = rc != 2 && rc != 3 && rc != 7 && rc != 10 && rc != 25;
    EXPECT_EQ(known, specified) << rc << ": " << text;
  }
  EXPECT_STREQ(zel_error_detail(nullptr), "no instance (NULL handle)");
}

}  // namespace

namespace {

// A file that cannot be opened and an empty file both give an empty string, so callers must check
// the result.
std::string readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::string text;
  if (f == nullptr) return text;
  char buffer[4096];
  // Appends just the bytes read, and a count of 0 ends the loop. A file of 5,000 bytes arrives as
  // 4,096, then 904, then 0.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

TEST(RunTimeConfiguration, TrustBundleReplacesTheBuiltInOne) {
  ScriptedPeer universe(PeerOptions::universe());
  zel_instance instance = zel_create(nullptr);
  const std::string worldBundle = readFile(zeltest::pkiFile("world-bundle.pem"));
  // Stops the test here if the file could not be read, rather than at a later trust call where the
  // cause would be hidden.
  ASSERT_FALSE(worldBundle.empty());

  struct Bad {
    const char* pem;
  } bad[] = {{""},
             {"not a certificate"},
             {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}};
  for (const Bad& b : bad) {
    EXPECT_EQ(zel_trust_set(instance, ZEL_TRUST_UNIVERSE, b.pem), ZEL_RC_TLS_ERROR) << b.pem;
    // Just the opening words are fixed; the reason after them may differ between the bad inputs.
    EXPECT_EQ(std::string(zel_error_detail(instance)).rfind("the trust bundle was refused: ", 0),
              0u)
        << zel_error_detail(instance);
  }
  // The bundle itself is good, so the selector 2 is the one thing that can be refused.
  EXPECT_EQ(zel_trust_set(instance, 2, worldBundle.c_str()), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(zel_trust_set(nullptr, ZEL_TRUST_WORLD, nullptr), ZEL_RC_INVALID_INDEX);
  // The refused bundles changed nothing.
  EXPECT_EQ(zel_connect_universe(instance, "localhost", universe.port()), ZEL_RC_SUCCESS);

  // Trusting only the world authorities, the universe server is refused.
  ASSERT_EQ(zel_trust_set(instance, ZEL_TRUST_UNIVERSE, worldBundle.c_str()), ZEL_RC_SUCCESS);
  // If the new bundle were added to the built-in one instead of taking its place, this connect
  // would still succeed.
  EXPECT_EQ(zel_connect_universe(instance, "localhost", universe.port()), ZEL_RC_TLS_ERROR);
  EXPECT_NE(std::string(zel_error_detail(instance)).find("certificate not trusted"),
            std::string::npos);
  // NULL brings the built-in bundle back.
  ASSERT_EQ(zel_trust_set(instance, ZEL_TRUST_UNIVERSE, nullptr), ZEL_RC_SUCCESS);
  EXPECT_EQ(zel_connect_universe(instance, "localhost", universe.port()), ZEL_RC_SUCCESS);
  zel_destroy(instance);

  // A universe server signed by the world authorities is accepted by an
  // instance told to trust them, and only by that one.
  PeerOptions o = PeerOptions::universe();
  // The same chain and key are refused as "untrusted" in the certificate tests above, where the
  // built-in bundle applies.
  o.certChainFile = zeltest::pkiFile("world-server-chain.pem");
  o.keyFile = zeltest::pkiFile("world-server.key");
  ScriptedPeer other(o);
  zel_instance trusting = zel_create(nullptr);
  zel_instance plain = zel_create(nullptr);
  ASSERT_EQ(zel_trust_set(trusting, ZEL_TRUST_UNIVERSE, worldBundle.c_str()), ZEL_RC_SUCCESS);
  // The plain instance connects after the other one's bundle was set, so a setting shared between
  // instances would show up here as a success.
  EXPECT_EQ(zel_connect_universe(plain, "localhost", other.port()), ZEL_RC_TLS_ERROR);
  EXPECT_EQ(zel_connect_universe(trusting, "localhost", other.port()), ZEL_RC_SUCCESS);
  zel_destroy(trusting);
  zel_destroy(plain);
}

TEST(RunTimeConfiguration, TimeLimitsOfTheBlockingCalls) {
  zel_instance instance = zel_create(nullptr);
  // The selectors 3 and -1 lie just outside the accepted range, while the time itself is valid.
  EXPECT_EQ(zel_timeout_set(instance, 3, 1000), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(zel_timeout_set(instance, -1, 1000), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(zel_timeout_set(instance, ZEL_TIMEOUT_LOGIN, 0), ZEL_RC_INVALID_SIZE);
  // Limits are in milliseconds, and this is one more than the 86,400,000 in a day. Zero is refused
  // as well, so it cannot be used to mean "no limit".
  EXPECT_EQ(zel_timeout_set(instance, ZEL_TIMEOUT_LOGIN, 86400001), ZEL_RC_INVALID_SIZE);
  EXPECT_EQ(zel_timeout_set(nullptr, ZEL_TIMEOUT_LOGIN, 1000), ZEL_RC_INVALID_INDEX);

  ScriptedPeer universe(PeerOptions::universe());  // never answers a login
  ASSERT_EQ(zel_connect_universe(instance, "localhost", universe.port()), ZEL_RC_SUCCESS);
  // Set after the connect, the limit must still apply to the next login. Its 1000 ms appear as "1
  // s" in the detail.
  ASSERT_EQ(zel_timeout_set(instance, ZEL_TIMEOUT_LOGIN, 1000), ZEL_RC_SUCCESS);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zel_login(instance, "u", "p", "a"), ZEL_RC_TIMEOUT);
  // The bound is well above the 1 s limit to leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_STREQ(zel_error_detail(instance), "no outcome of the login within 1 s");
  zel_destroy(instance);
}

TEST(RunTimeConfiguration, VersionText) {
  const std::string text = zel_version_text();
  // The prefix stops after "3.", so another Mbed TLS 3 release still passes, but a change of zel's
  // own version or interface number has to be made here too.
  EXPECT_EQ(text.rfind("zel 1.0.0 (interface 5); Mbed TLS 3.", 0), 0u) << text;
  // This build embeds the development PKI and must say so.
  EXPECT_NE(text.find("development trust bundles"), std::string::npos) << text;
}

}  // namespace
