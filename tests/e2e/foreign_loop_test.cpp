// SPDX-License-Identifier: Apache-2.0
// A foreign event loop drives the shared epoll table by its one descriptor
// and timeout, never by a wait of its own choosing. Slow by nature: the idle
// part outlasts the keep-alive interval.
#include <poll.h>

#include <chrono>
#include <map>

#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Sends per back-end socket, counted by a table wrapped around the epoll one.
std::map<void*, int> sends;
int (*epollSend)(void*, const char*, unsigned int) = nullptr;
int countingSend(void* handle, const char* data, unsigned int length) {
  ++sends[handle];
  return epollSend(handle, data, length);
}

class ForeignLoopTest : public ServerTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Z(zel_init, ZEL_VERSION), ZEL_RC_SUCCESS);
    // Drops connections silent for 62 s: a missed keep-alive shows there too.
    ASSERT_EQ(server.start("", ZEL_E2E_PKI_DIR, "idle.json"), "");
  }

  // What the loop of another library does: sleep in poll() on the descriptor,
  // bounded by the table's timeout unless told to ignore it, then one
  // zel_wait(0) on one instance of the table. Counts the wake-ups.
  bool drive(const zel_net_config& table, Client& driver, const std::function<bool()>& cond, int ms,
             bool honourTimeout = true) {
    const auto limit = Clock::now() + std::chrono::milliseconds(ms);
    const int fd = Z(zel_net_epoll_fd, &table);
    EXPECT_GE(fd, 0);
    while (!cond()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
      if (left <= 0) return false;
      int sleep = static_cast<int>(left);
      const int timeout = Z(zel_net_epoll_timeout, &table);
      if (honourTimeout && timeout >= 0 && timeout < sleep) sleep = timeout;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, sleep);
      if (ready < 0) return false;
      if (ready == 0 && sleep == left) continue;  // only the test's own limit ran out
      ++wakes;
      if (Z(zel_wait, driver.h, 0) != ZEL_RC_SUCCESS) return false;
    }
    return true;
  }

  int wakes = 0;
};

TEST_F(ForeignLoopTest, DescriptorAndTimeoutAloneCarrySessionsPastTheKeepAlive) {
  zel_net_config table{};
  ASSERT_EQ(Z(zel_net_epoll_init, &table), ZEL_RC_SUCCESS);
  epollSend = table.send;
  zel_net_config counted = table;
  counted.send = countingSend;
  EXPECT_EQ(Z(zel_net_epoll_fd, &counted), Z(zel_net_epoll_fd, &table));
  {
    // One table, two clients, one in each kind of world; every wait is
    // made on alice's instance and serves both.
    Client alice("alice", &counted);
    Client bob("bob", &counted);
    const std::vector<std::pair<Client*, const char*>> both = {{&alice, kTlsWorld},
                                                               {&bob, kPlainWorld}};
    for (auto [c, world] : both) {
      (void)world;
      for (zel_callback_t cb :
           {ZEL_CALLBACK_CONNECT_UNIVERSE, ZEL_CALLBACK_LOGIN, ZEL_CALLBACK_ENTER})
        c->recordOutcome(cb);
      ASSERT_EQ(c->connect(server), ZEL_RC_SUCCESS);
    }
    auto bothHave = [&](zel_callback_t cb) { return alice.hasCallback(cb) && bob.hasCallback(cb); };
    ASSERT_TRUE(drive(
        counted, alice, [&] { return bothHave(ZEL_CALLBACK_CONNECT_UNIVERSE); }, 8000));
    ASSERT_EQ(alice.login("alice"), ZEL_RC_SUCCESS);
    ASSERT_EQ(bob.login("bob"), ZEL_RC_SUCCESS);
    ASSERT_TRUE(drive(
        counted, alice, [&] { return bothHave(ZEL_CALLBACK_LOGIN); }, 8000));
    for (auto [c, world] : both) ASSERT_EQ(Z(zel_enter, c->h, world), ZEL_RC_SUCCESS);
    ASSERT_TRUE(drive(
        counted, alice, [&] { return bothHave(ZEL_CALLBACK_ENTER); }, 8000));
    for (auto [c, world] : both) {
      for (zel_callback_t cb :
           {ZEL_CALLBACK_CONNECT_UNIVERSE, ZEL_CALLBACK_LOGIN, ZEL_CALLBACK_ENTER})
        EXPECT_EQ(c->lastCallback(cb)->result, ZEL_RC_SUCCESS) << c->label << " " << cb;
    }
    // Whatever the enters still had to say is said before the count starts.
    drive(
        counted, alice, [] { return false; }, 500);

    // Idle, and the timeout ignored: only the timers waking the descriptor
    // can make the four connections (two universe, two world) send.
    sends.clear();
    wakes = 0;
    ASSERT_TRUE(drive(
        counted, alice,
        [&] {
          int sent = 0;
          for (auto& [handle, n] : sends) sent += n > 0;
          return sent >= 4;
        },
        70000, false))
        << sends.size() << " connections sent a keep-alive";
    EXPECT_EQ(sends.size(), 4u);
    EXPECT_GT(wakes, 0);
    for (Client* c : {&alice, &bob}) {
      SCOPED_TRACE(c->label);
      EXPECT_EQ(c->lastEvent(ZEL_EVENT_UNIVERSE_DISCONNECT), nullptr);
      EXPECT_EQ(c->lastEvent(ZEL_EVENT_WORLD_DISCONNECT), nullptr);
    }

    // The sessions are still there for both clients.
    ASSERT_EQ(Z(zel_say, bob.h, "still awake"), ZEL_RC_SUCCESS);
    ASSERT_EQ(Z(zel_world_list, alice.h, 0), ZEL_RC_SUCCESS);
    EXPECT_TRUE(drive(
        counted, alice,
        [&] {
          auto* e = bob.lastEvent(ZEL_EVENT_CHAT);
          return e && e->s(ZEL_CHAT_MESSAGE) == "still awake" &&
                 alice.hasCallback(ZEL_CALLBACK_WORLD_LIST);
        },
        8000));
  }
  Z(zel_net_epoll_destroy, &table);
  EXPECT_EQ(Z(zel_net_epoll_fd, &table), -1);
}

}  // namespace
}  // namespace e2e
