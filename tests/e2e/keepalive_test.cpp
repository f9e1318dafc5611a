// SPDX-License-Identifier: Apache-2.0
// Idle clients stay connected because the library sends keep-alives that
// the server counts as input. Slow by nature: it waits out the interval.
#include "harness.h"

namespace e2e {
namespace {

class KeepAliveTest : public ServerTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Z(zel_init, ZEL_VERSION), ZEL_RC_SUCCESS);
    ASSERT_EQ(server.start("", ZEL_E2E_PKI_DIR, "idle.json"), "");
  }
};

TEST_F(KeepAliveTest, IdleConnectionsOutliveTheServersIdleLimit) {
  auto alice = inWorld("alice", kTlsWorld);
  auto bob = inWorld("bob", kPlainWorld);
  const std::vector<Client*> both = {alice.get(), bob.get()};
  pumpFor(both, 66000);  // the server drops what is silent for 62 s
  for (Client* c : both) {
    SCOPED_TRACE(c->label);
    EXPECT_EQ(c->lastEvent(ZEL_EVENT_UNIVERSE_DISCONNECT), nullptr);
    EXPECT_EQ(c->lastEvent(ZEL_EVENT_WORLD_DISCONNECT), nullptr);
    ASSERT_EQ(Z(zel_say, c->h, "still awake"), ZEL_RC_SUCCESS);
    ASSERT_EQ(Z(zel_world_list, c->h, 0), ZEL_RC_SUCCESS);
    EXPECT_TRUE(pumpUntil({c}, [&] {
      auto* e = c->lastEvent(ZEL_EVENT_CHAT);
      return e && e->s(ZEL_CHAT_MESSAGE) == "still awake" &&
             c->hasCallback(ZEL_CALLBACK_WORLD_LIST);
    }));
  }
}

}  // namespace
}  // namespace e2e
