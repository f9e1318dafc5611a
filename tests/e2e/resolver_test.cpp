// SPDX-License-Identifier: Apache-2.0
// Names resolved inside the back ends' waiting, through a DNS server of the
// test's own that answers late (tests/support/slow_dns.py): a connect is
// pending while its name resolves, and the loop goes on meanwhile.
#include <valgrind/valgrind.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "harness.h"
#include "slow_dns.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The longest pause allowed between two chat lines that arrive every 20 ms.
// Sanitizers and memcheck slow every pass several times over; their
// allowance still lies far below the 2 s a blocking lookup would take.
int allowedGapMs() {
#if defined(__SANITIZE_ADDRESS__)
  return 1000;
#else
  return RUNNING_ON_VALGRIND ? 1000 : 100;
#endif
}

class ResolverTest : public ServerTest {
 protected:
  // Connects c to the universe under name through dns, blocking; the
  // outcome of zel_connect_universe.
  int connectByName(Client& c, const zeltest::SlowDns& dns, const char* name) {
    EXPECT_EQ(Z(zel_resolver_set, c.h, dns.servers().c_str()), ZEL_RC_SUCCESS);
    return Z(zel_connect_universe, c.h, name, server.universePort());
  }
};

TEST_F(ResolverTest, ChatKeepsFlowingOnTheTableWhileAnotherInstanceResolves) {
  zeltest::SlowDns dns(2.0, {"slow.zel.test=A:127.0.0.1"});
  ASSERT_TRUE(dns.running()) << dns.error();
  zel_net_config table{};
  ASSERT_EQ(Z(zel_net_epoll_init, &table), ZEL_RC_SUCCESS);
  {
    std::unique_ptr<Client> bob = inWorld("bob", kPlainWorld);
    Client alice("alice", &table);
    ASSERT_EQ(alice.connect(server), ZEL_RC_SUCCESS);
    ASSERT_EQ(alice.login("alice"), ZEL_RC_SUCCESS);
    ASSERT_EQ(Z(zel_enter, alice.h, kPlainWorld), ZEL_RC_SUCCESS);
    Client carol("carol", &table);
    carol.recordOutcome(ZEL_CALLBACK_CONNECT_UNIVERSE);
    ASSERT_EQ(Z(zel_resolver_set, carol.h, dns.servers().c_str()), ZEL_RC_SUCCESS);

    const Clock::time_point start = Clock::now();
    std::vector<long long> arrivals;
    alice.onEvent = [&](Client&, const Snapshot& e) {
      if (e.number == ZEL_EVENT_CHAT) arrivals.push_back(msSince(start));
    };
    long long connectCalledAt = -1;
    int sent = 0;
    while (msSince(start) < 8000 && !(carol.hasCallback(ZEL_CALLBACK_CONNECT_UNIVERSE) &&
                                      msSince(start) > connectCalledAt + 300)) {
      if (msSince(start) >= sent * 20) {
        ASSERT_EQ(Z(zel_say, bob->h, ("line " + std::to_string(sent)).c_str()), ZEL_RC_SUCCESS);
        ++sent;
      }
      if (connectCalledAt < 0 && msSince(start) >= 300) {
        connectCalledAt = msSince(start);
        ASSERT_EQ(Z(zel_connect_universe, carol.h, "slow.zel.test", server.universePort()),
                  ZEL_RC_SUCCESS);
      }
      Z(zel_wait, alice.h, 5);
      Z(zel_wait, bob->h, 0);
    }
    ASSERT_TRUE(carol.hasCallback(ZEL_CALLBACK_CONNECT_UNIVERSE));
    // The development certificate names *.zel.test: the whole handshake ran.
    EXPECT_EQ(carol.lastCallback(ZEL_CALLBACK_CONNECT_UNIVERSE)->result, ZEL_RC_SUCCESS)
        << Z(zel_error_detail, carol.h);
    ASSERT_GE(arrivals.size(), 10u);
    long long longest = 0;
    for (std::size_t i = 1; i < arrivals.size(); ++i)
      longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
    EXPECT_LT(longest, allowedGapMs())
        << arrivals.size() << " lines arrived; the connect was called at " << connectCalledAt
        << " ms";
    // The name did go through the slow server: the lines flowed during its wait.
    const long long during = std::count_if(arrivals.begin(), arrivals.end(), [&](long long t) {
      return t > connectCalledAt + 200 && t < connectCalledAt + 1800;
    });
    EXPECT_GE(during, 10) << "too few lines while the name resolved";
  }
  Z(zel_net_epoll_destroy, &table);
}

// On both built-in back ends: the default (select) one and an epoll table.
class ResolverOnBothBackEnds : public ResolverTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ResolverTest::SetUp();
    if (GetParam()) {
      ASSERT_EQ(Z(zel_net_epoll_init, &table), ZEL_RC_SUCCESS);
    }
  }
  void TearDown() override {
    if (GetParam()) Z(zel_net_epoll_destroy, &table);
    ResolverTest::TearDown();
  }
  const zel_net_config* backEnd() const { return GetParam() ? &table : nullptr; }
  zel_net_config table{};
};

TEST_P(ResolverOnBothBackEnds, UnroutableIpv6FallsBackToIpv4) {
  // 100::/64 is the discard-only prefix: dropped or unreachable, whatever
  // this machine's routes.
  zeltest::SlowDns dns(0, {"dual.zel.test=AAAA:100::1", "dual.zel.test=A:127.0.0.1"});
  ASSERT_TRUE(dns.running()) << dns.error();
  Client c("alice", backEnd());
  EXPECT_EQ(connectByName(c, dns, "dual.zel.test"), ZEL_RC_SUCCESS) << Z(zel_error_detail, c.h);
}

TEST_P(ResolverOnBothBackEnds, NameThatDoesNotExistFailsInWords) {
  zeltest::SlowDns dns(0, {"known.zel.test=A:127.0.0.1"});
  ASSERT_TRUE(dns.running()) << dns.error();
  Client c("alice", backEnd());
  EXPECT_EQ(connectByName(c, dns, "nowhere.zel.test"), ZEL_RC_CONNECTION_ERROR);
  EXPECT_EQ(std::string(Z(zel_error_detail, c.h)),
            "name lookup of 'nowhere.zel.test' failed: Domain name not found");
}

TEST_P(ResolverOnBothBackEnds, ResolverThatNeverAnswersEndsAtTheConnectTimeLimit) {
  zeltest::DeafDns deaf;
  Client c("alice", backEnd());
  ASSERT_EQ(Z(zel_timeout_set, c.h, ZEL_TIMEOUT_CONNECT, 1000), ZEL_RC_SUCCESS);
  ASSERT_EQ(Z(zel_resolver_set, c.h, deaf.servers().c_str()), ZEL_RC_SUCCESS);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Z(zel_connect_universe, c.h, "deaf.zel.test", server.universePort()), ZEL_RC_TIMEOUT);
  EXPECT_LT(msSince(start), 4000);
  // The lookup is still under way: the instance must go without a word from it.
}

TEST_P(ResolverOnBothBackEnds, InstanceDestroyedWhileItsNameResolvesHearsNothing) {
  zeltest::SlowDns dns(1.0, {"slow.zel.test=A:127.0.0.1"});
  ASSERT_TRUE(dns.running()) << dns.error();
  std::unique_ptr<Client> watcher;
  {
    Client c("alice", backEnd());
    c.recordOutcome(ZEL_CALLBACK_CONNECT_UNIVERSE);
    ASSERT_EQ(Z(zel_resolver_set, c.h, dns.servers().c_str()), ZEL_RC_SUCCESS);
    ASSERT_EQ(Z(zel_connect_universe, c.h, "slow.zel.test", server.universePort()), ZEL_RC_SUCCESS);
    Z(zel_wait, c.h, 50);
    EXPECT_FALSE(c.hasCallback(ZEL_CALLBACK_CONNECT_UNIVERSE)) << "pending while it resolves";
  }
  // The answer arrives after the instance is gone; on a shared table another
  // instance's waiting takes it in. Under the sanitizers a late callback
  // would be a use after free.
  watcher = std::make_unique<Client>("bob", backEnd());
  ASSERT_EQ(watcher->connect(server), ZEL_RC_SUCCESS);
  pumpFor({watcher.get()}, 1500);
  EXPECT_TRUE(watcher->callbacks.empty());
}

TEST_P(ResolverOnBothBackEnds, ServerListsAreCheckedAndTheSystemsRestored) {
  Client c("alice", backEnd());
  EXPECT_EQ(Z(zel_resolver_set, c.h, "not an address"), ZEL_RC_FAILED);
  EXPECT_NE(std::string(Z(zel_error_detail, c.h)).find("not an address"), std::string::npos);
  EXPECT_EQ(Z(zel_resolver_set, c.h, "127.0.0.1:5353,[::1]:53"), ZEL_RC_SUCCESS);
  EXPECT_EQ(Z(zel_resolver_set, c.h, std::string(1025, '1').c_str()), ZEL_RC_STRING_TOO_LONG);
  EXPECT_EQ(Z(zel_resolver_set, nullptr, ""), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(Z(zel_resolver_set, c.h, nullptr), ZEL_RC_SUCCESS);
  // Numeric addresses and the hosts file need no server.
  EXPECT_EQ(Z(zel_connect_universe, c.h, "localhost", server.universePort()), ZEL_RC_SUCCESS)
      << Z(zel_error_detail, c.h);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ResolverOnBothBackEnds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("Epoll") : std::string("Select");
                         });

}  // namespace
}  // namespace e2e
