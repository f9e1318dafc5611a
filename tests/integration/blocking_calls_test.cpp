// SPDX-License-Identifier: Apache-2.0
// Blocking calls over the default back end: a failed connect's outcome is not
// taken by the next connect, a flood of unsolicited answers is not kept, and
// zel_wait is a real pause even with nothing to wait for.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "instance.h"
#include "scripted_peer.h"
#include "zel.h"

using zeltest::BodyBuilder;
using zeltest::PeerOptions;
using zeltest::ScriptedPeer;
using Bytes = std::vector<uint8_t>;

TEST(BlockingCalls, ConnectAfterAFailedOneGetsItsOwnOutcome) {
  ScriptedPeer universe(PeerOptions::universe());
  zel_instance instance = zel_create(nullptr);
  // The resolver's failure is reported from inside connect and returned.
  EXPECT_EQ(zel_connect_universe(instance, "no-such-host.invalid", 1), ZEL_RC_CONNECTION_ERROR);
  EXPECT_EQ(zel_connect_universe(instance, "localhost", universe.port()), ZEL_RC_SUCCESS);
  EXPECT_EQ(universe.nextBody(), Bytes({ZEL_MSG_START_TLS}));
  zel_destroy(instance);
}

TEST(BlockingCalls, UnsolicitedLoginAnswersAreNotKept) {
  ScriptedPeer universe(PeerOptions::universe());
  zel_instance instance = zel_create(nullptr);
  ASSERT_EQ(zel_connect_universe(instance, "localhost", universe.port()), ZEL_RC_SUCCESS);
  ASSERT_EQ(universe.nextBody(), Bytes({ZEL_MSG_START_TLS}));
  davize::ZELInstance_* self = davize::ZELInstance_::from(instance);
  const std::size_t before = self->outcomeCount();
  const int kAnswers = 20000;
  Bytes flood;
  for (int n = 0; n < kAnswers; ++n) {
    const Bytes frame = zeltest::frame({ZEL_MSG_LOGIN, 1, 0});
    flood.insert(flood.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(universe.sendRaw(flood));
  for (int n = 0; n < 400 && self->outcomeCount() - before < kAnswers; ++n) {
    zel_wait(instance, 20);
    ASSERT_EQ(self->queuedResponseCount(), 0u);
  }
  EXPECT_EQ(self->outcomeCount() - before, static_cast<std::size_t>(kAnswers));
  // The count of requests is not shifted: a real login gets its own answer.
  universe.replyTo(ZEL_MSG_LOGIN, BodyBuilder(ZEL_MSG_LOGIN).u8(2).i32(0));
  EXPECT_EQ(zel_login(instance, "u", "p", "a"), ZEL_RC_NOT_FOUND);
  zel_destroy(instance);
}

TEST(BlockingCalls, WaitWithNothingToWaitForIsAPause) {
  // A retry loop that pauses with zel_wait makes one attempt per pause.
  zel_instance instance = zel_create(nullptr);
  int attempts = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000)) {
    ++attempts;
    if (zel_connect_universe(instance, "no-such-host.invalid", 6670) == ZEL_RC_SUCCESS) break;
    EXPECT_EQ(zel_wait(instance, 250), ZEL_RC_CONNECTION_ERROR);
  }
  EXPECT_LE(attempts, 5);
  EXPECT_GE(attempts, 2);
  zel_destroy(instance);
}
