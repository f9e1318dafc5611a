// SPDX-License-Identifier: Apache-2.0
// Whole sessions through real SOCKS proxies on loopback: microsocks for
// SOCKS5 (with and without a password) and a scripted SOCKS4a relay, on
// both built-in back ends; then every way a proxy can refuse, each with the
// detail an application shows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "harness.h"
#include "microsocks.h"
#include "socks_peer.h"

namespace e2e {
namespace {

// Runs client sessions through SOCKS proxies and checks both that they work and what a client
// reports when they do not. useProxy configures a client before it connects; session then takes it
// through the universe and the world connection, while carol, who uses no proxy, listens in the
// world for its chat line. The refusal test skips session and compares error details instead. The
// macro has to stand in the test body itself, because GTEST_SKIP returns from the function it is
// written in.
#define NEED_MICROSOCKS()                                          \
  if (!std::filesystem::exists(kMicrosocks))                       \
  GTEST_SKIP() << kMicrosocks                                      \
               << " is not installed (Debian package microsocks; " \
                  "scripts/setup.sh installs it): the SOCKS5 tests cannot run"

// Passes the credentials on every call, null meaning none. A failed ASSERT in a helper such as
// this one returns from the helper only: the test is marked as failed, but its body goes on.
void useProxy(Client& c, int type, int port, const char* user = nullptr,
              const char* password = nullptr) {
  Z(zel_int_set, c.h, ZEL_PROXY_TYPE, type);
  Z(zel_string_set, c.h, ZEL_PROXY_HOST, "127.0.0.1");
  Z(zel_int_set, c.h, ZEL_PROXY_PORT, port);
  ASSERT_EQ(Z(zel_proxy_credentials_set, c.h, user, password), ZEL_RC_SUCCESS);
}

class ProxyTest : public ServerTest {
 protected:
  // Through the client's proxy: connect, log in, enter the TLS world, chat
  // (heard by a client connected directly) and build.
  void session(Client& c, const std::string& user, const char* universeHost = "localhost") {
    // This call, the login and the enter block, as no callback was set for them, so each has
    // finished before the next begins.
    ASSERT_EQ(Z(zel_connect_universe, c.h, universeHost, server.universePort()), ZEL_RC_SUCCESS)
        << Z(zel_error_detail, c.h);
    ASSERT_EQ(c.login(user), ZEL_RC_SUCCESS);
    ASSERT_EQ(Z(zel_enter, c.h, kTlsWorld), ZEL_RC_SUCCESS) << Z(zel_error_detail, c.h);
    const std::string line = user + " speaks through a proxy";
    ASSERT_EQ(Z(zel_say, c.h, line.c_str()), ZEL_RC_SUCCESS);
    // The listener is pumped along with the speaker, since the line is looked for among the
    // listener's events.
    EXPECT_TRUE(pumpUntil({&c, listener.get()}, [&] {
      for (const Snapshot& e : listener->eventsOf(ZEL_EVENT_CHAT))
        if (e.s(ZEL_CHAT_MESSAGE) == line) return true;
      return false;
    })) << "the chat did not reach a client in the world";
    Z(zel_string_set, c.h, ZEL_OBJECT_MODEL, "proxied.rwx");
    ASSERT_EQ(Z(zel_object_add, c.h), ZEL_RC_SUCCESS);
    // The result arrives through the recorded callback. The wait is an ASSERT because lastCallback
    // returns null, and is dereferenced below, if none came.
    ASSERT_TRUE(pumpUntil({&c}, [&] { return c.hasCallback(ZEL_CALLBACK_OBJECT_ADD); }));
    EXPECT_EQ(c.lastCallback(ZEL_CALLBACK_OBJECT_ADD)->result, ZEL_RC_SUCCESS);
  }

  void SetUp() override {
    // The server has to be running before carol can connect.
    ServerTest::SetUp();
    listener = inWorld("carol", kTlsWorld);
  }
  void TearDown() override {
    // Left to the fixture's destructor, carol's client would outlive the server, which stops in
    // the base's TearDown.
    listener.reset();
    ServerTest::TearDown();
  }

  std::unique_ptr<Client> listener;
};

TEST_F(ProxyTest, WholeSessionsThroughMicrosocksOnBothBackEnds) {
  NEED_MICROSOCKS();
  Microsocks open, guarded;
  ASSERT_EQ(open.start(), "");
  ASSERT_EQ(guarded.start("bot", "proxy-pw"), "");
  zel_net_config epoll{};
  ASSERT_EQ(Z(zel_net_epoll_init, &epoll), ZEL_RC_SUCCESS);
  struct Case {
    const char* name;
    // Null stands for the default back end, which the case names call select.
    const zel_net_config* table;
    bool password;
  } cases[] = {{"select, no password", nullptr, false},
               {"epoll, no password", &epoll, false},
               {"select, password", nullptr, true},
               {"epoll, password", &epoll, true}};
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Held by pointer, because the instance keeps the Client's address as its user data and a
    // growing vector must not move it.
    clients.push_back(std::make_unique<Client>(k.name, k.table));
    Client& c = *clients.back();
    if (k.password) {
      useProxy(c, ZEL_PROXY_SOCKS5, guarded.port, "bot", "proxy-pw");
    } else {
      useProxy(c, ZEL_PROXY_SOCKS5, open.port);
    }
    // The size is taken after the push, so 1, 2, 3, 4 gives alice, bob, alice, bob. The clients
    // stay in the vector, so all four sessions are still open when the proxies stop.
    session(c, clients.size() % 2 ? "alice" : "bob");
  }
  // The sessions' bytes went through the proxies: without them, the
  // sessions through them are lost.
  guarded.stop();
  open.stop();
  std::vector<Client*> all;
  for (auto& c : clients) all.push_back(c.get());
  // Each client has two connections through its proxy, so both kinds of disconnect are awaited
  // from every one.
  EXPECT_TRUE(pumpUntil(all, [&] {
    for (auto& c : clients)
      if (c->eventsOf(ZEL_EVENT_WORLD_DISCONNECT).empty() ||
          c->eventsOf(ZEL_EVENT_UNIVERSE_DISCONNECT).empty())
        return false;
    return true;
  })) << "a session outlived its proxy";
  // Two of these clients were created on the epoll table, so they are destroyed before it is.
  clients.clear();
  Z(zel_net_epoll_destroy, &epoll);
}

TEST_F(ProxyTest, WholeSessionsThroughASocks4aRelayThatResolvesTheNames) {
  SocksPeer relay = SocksPeer::relay();
  zel_net_config epoll{};
  ASSERT_EQ(Z(zel_net_epoll_init, &epoll), ZEL_RC_SUCCESS);
  {
    // The inner block destroys both clients before the epoll table they may use is torn down.
    Client onSelect("socks4a select"), onEpoll("socks4a epoll", &epoll);
    for (Client* c : {&onSelect, &onEpoll}) {
      SCOPED_TRACE(c->label);
      // The SOCKS4 user id is the user name; no password goes.
      useProxy(*c, ZEL_PROXY_SOCKS4A, relay.port(), "bot", "never-sent");
      session(*c, c == &onSelect ? "alice" : "bob");
    }
  }
  Z(zel_net_epoll_destroy, &epoll);
  // The names went to the proxy unresolved (the world's host is named by
  // the server's configuration).
  const std::string universe = "localhost:" + std::to_string(server.universePort());
  const std::string world = "localhost:" + std::to_string(server.worldPort(kTlsWorld));
  // The clients run one after the other, each connecting to the universe and then to the world,
  // which fixes this order. A name resolved on the client's side would appear as an address
  // instead of localhost.
  EXPECT_EQ(relay.targets(), (std::vector<std::string>{universe, world, universe, world}));
}

// The proxy is reached at 127.0.0.1, which the server's certificate names;
// the target is a name only the proxy knows, which it does not. TLS must
// check the target's name.
TEST_F(ProxyTest, TlsVerifiesTheTargetsNameNotTheProxys) {
  // The relay maps the name to loopback, so the connection does reach the server and fails at the
  // certificate, not at the proxy.
  SocksPeer relay = SocksPeer::relay({{"elsewhere.invalid", "127.0.0.1"}});
  Client c("by another name");
  useProxy(c, ZEL_PROXY_SOCKS4A, relay.port());
  EXPECT_EQ(Z(zel_connect_universe, c.h, "elsewhere.invalid", server.universePort()),
            ZEL_RC_TLS_ERROR);
  EXPECT_NE(std::string(Z(zel_error_detail, c.h))
                .find("certificate name mismatch (it does not name elsewhere.invalid)"),
            std::string::npos)
      << Z(zel_error_detail, c.h);
  // A single entry: the proxy was asked for this name once, and for no other name after the
  // failure.
  EXPECT_EQ(relay.targets(),
            std::vector<std::string>{"elsewhere.invalid:" + std::to_string(server.universePort())});
}

TEST_F(ProxyTest, EachRefusalEndsTheConnectWithItsOwnDetail) {
  NEED_MICROSOCKS();
  Microsocks open, guarded;
  ASSERT_EQ(open.start(), "");
  ASSERT_EQ(guarded.start("bot", "proxy-pw"), "");
  // A port with no listener, used both as a proxy that cannot be reached and as a target that an
  // open proxy cannot reach.
  const int closed = zeltest::freeLoopbackPort();
  const std::string universe = std::to_string(server.universePort());
  // The length 8 is needed because the reply begins with a zero byte. Its second byte, 0x5B, is
  // the 91 in the expected detail.
  SocksPeer rejecting = SocksPeer::scripted({std::string("\0\x5B\0\0\0\0\0\0", 8)});
  // The first two characters, H and T, are 48 and 54 in hexadecimal, as the expected detail quotes
  // them.
  SocksPeer notSocks = SocksPeer::scripted({"HTTP/1.0 400 Bad Request\r\n\r\n"});
  const std::string g = "SOCKS5 proxy 127.0.0.1 port " + std::to_string(guarded.port);
  const std::string o = "SOCKS5 proxy 127.0.0.1 port " + std::to_string(open.port);
  struct Case {
    std::string name;
    int type, port;
    const char *user, *password, *host;
    int targetPort;
    int code;  // ZEL_DISCONNECT_ERROR_CODE; 0: the back end's value
    std::string detail;
  } cases[] = {
      {"proxy unreachable", ZEL_PROXY_SOCKS5, closed, nullptr, nullptr, "localhost",
       server.universePort(), 0,
       "could not reach the SOCKS5 proxy: connection to 127.0.0.1 port " + std::to_string(closed) +
           " failed: Connection refused"},
      {"authentication required", ZEL_PROXY_SOCKS5, guarded.port, nullptr, nullptr, "localhost",
       server.universePort(), -1,
       g + ": requires authentication (it accepts no connection without it); set a user name and "
           "password with zel_proxy_credentials_set"},
      {"password refused", ZEL_PROXY_SOCKS5, guarded.port, "bot", "wrong-pw", "localhost",
       server.universePort(), -1, g + ": refused the user name and password (status 2)"},
      {"target unreachable", ZEL_PROXY_SOCKS5, open.port, nullptr, nullptr, "127.0.0.1", closed, -1,
       o + ": refused to connect to 127.0.0.1 port " + std::to_string(closed) +
           ": connection refused (reply 5)"},
      {"target unknown", ZEL_PROXY_SOCKS5, open.port, nullptr, nullptr, "nowhere.invalid",
       server.universePort(), -1,
       o + ": refused to connect to nowhere.invalid port " + universe +
           ": general SOCKS server failure (reply 1)"},
      {"SOCKS4a rejected", ZEL_PROXY_SOCKS4A, rejecting.port(), nullptr, nullptr, "localhost",
       server.universePort(), -1,
       "SOCKS4a proxy 127.0.0.1 port " + std::to_string(rejecting.port()) +
           ": refused to connect to localhost port " + universe +
           ": request rejected or failed (reply 91)"},
      {"not SOCKS", ZEL_PROXY_SOCKS5, notSocks.port(), nullptr, nullptr, "localhost",
       server.universePort(), -1,
       "SOCKS5 proxy 127.0.0.1 port " + std::to_string(notSocks.port()) +
           ": did not answer as a SOCKS5 proxy (its reply began 48 54)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new client for each case, so that no detail or error code is left from the case before.
    Client c(k.name);
    useProxy(c, k.type, k.port, k.user, k.password);
    EXPECT_EQ(Z(zel_connect_universe, c.h, k.host, k.targetPort), ZEL_RC_CONNECTION_ERROR);
    // Only the unreachable proxy has 0 here: its code comes from the back end, so it need only
    // differ from zero. In the other cases something answered on the proxy's port, and they expect
    // -1.
    if (k.code != 0) {
      EXPECT_EQ(Z(zel_int, c.h, ZEL_DISCONNECT_ERROR_CODE), k.code);
    } else {
      EXPECT_NE(Z(zel_int, c.h, ZEL_DISCONNECT_ERROR_CODE), 0);
    }
    EXPECT_EQ(Z(zel_error_detail, c.h), k.detail);
    std::cout << "[ proxy refusal ] " << k.name << ": " << Z(zel_error_detail, c.h) << "\n";
  }

  // A world connect through a refusing proxy fails its enter the same way.
  auto alice = loggedIn("alice");
  // Set after loggedIn has connected to the universe directly, so only the world connection meets
  // the refusing proxy.
  useProxy(*alice, ZEL_PROXY_SOCKS4A, rejecting.port());
  EXPECT_EQ(Z(zel_enter, alice->h, kTlsWorld), ZEL_RC_CONNECTION_ERROR);
  const std::string detail = Z(zel_error_detail, alice->h);
  // The port is the world's, not the universe's, which shows that the refused connection was the
  // one made by the enter.
  EXPECT_EQ(detail, "SOCKS4a proxy 127.0.0.1 port " + std::to_string(rejecting.port()) +
                        ": refused to connect to localhost port " +
                        std::to_string(server.worldPort(kTlsWorld)) +
                        ": request rejected or failed (reply 91)");
  std::cout << "[ proxy refusal ] world connect: " << detail << "\n";
  // A failed enter must not leave the client counted as in the world.
  EXPECT_EQ(Z(zel_say, alice->h, "not in"), ZEL_RC_NOT_IN_WORLD);
}

}  // namespace
}  // namespace e2e
