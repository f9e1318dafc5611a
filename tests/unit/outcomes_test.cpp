// SPDX-License-Identifier: Apache-2.0
// Blocking connect, login and enter take the outcome of their own request
// only; outcomes nobody can claim any more are not kept.
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace zeltest {
namespace {

using Outcomes = SessionTest;

Body loginAnswer(unsigned status) { return Body(ZEL_MSG_LOGIN).u8(status).i32(0); }

TEST_F(Outcomes, EnterFromAHandlerDoesNotAnswerALaterBlockingEnter) {
  enterPlainWorld();
  int nested = -1;
  rec.onEvent = [&](zel_instance inst, int event) {
    if (event == ZEL_EVENT_CHAT) nested = zel_enter(inst, "Harbour");
  };
  net.duringWait.push_back(
      [&] { net.deliverFrame(*world, Body(ZEL_MSG_CHAT).str("a").str("go").i32(1).u8(0)); });
  EXPECT_EQ(zel_wait(i, 0), 0);
  ASSERT_EQ(nested, ZEL_RC_RECURSIVE_WAIT);
  rec.onEvent = nullptr;
  net.takeFrames(*universe);

  // The first enter's world is entered while the second waits; the second
  // is refused by the universe and must say so.
  net.duringWait.push_back([&] {
    net.deliverFrame(*universe, enterReply("harbour.test", 7000, 0, 5));
    FakeSocket& harbour = net.last();
    net.notify(harbour, ZEL_NET_NOTIFY_CONNECT, 0);
    net.deliverFrame(harbour, Body(ZEL_MSG_LOGIN).u8(0));
  });
  net.duringWait.push_back([&] { net.deliverFrame(*universe, Body(ZEL_MSG_ENTER).u8(1)); });
  EXPECT_EQ(zel_enter(i, "NoSuchWorld"), ZEL_RC_ENTER_REFUSED);
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
}

TEST_F(Outcomes, LoginFromAHandlerDoesNotAnswerALaterBlockingLogin) {
  connectUniverse();
  int nested = -1;
  rec.onEvent = [&](zel_instance inst, int) { nested = zel_login(inst, "u", "p", "a"); };
  net.duringWait.push_back([&] { net.deliverFrame(*universe, Body(ZEL_MSG_USER_ATTRIBUTES)); });
  EXPECT_EQ(zel_wait(i, 0), 0);
  ASSERT_EQ(nested, ZEL_RC_RECURSIVE_WAIT);
  rec.onEvent = nullptr;
  // Its success arrives during the next blocking login, whose answer is a refusal.
  net.duringWait.push_back([&] { net.deliverFrame(*universe, loginAnswer(0)); });
  net.duringWait.push_back([&] { net.deliverFrame(*universe, loginAnswer(1)); });
  EXPECT_EQ(zel_login(i, "u", "wrong", "a"), ZEL_RC_INVALID_LOGIN);
}

TEST_F(Outcomes, LateOutcomeOfATimedOutCallIsDropped) {
  connectUniverse();
  EXPECT_EQ(zel_login(i, "u", "p", "a"), ZEL_RC_TIMEOUT);
  EXPECT_STREQ(zel_error_detail(i), "no outcome of the login within 10 s");
  net.deliverFrame(*universe, loginAnswer(0));
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
  net.duringWait.push_back([&] { net.deliverFrame(*universe, loginAnswer(2)); });
  EXPECT_EQ(zel_login(i, "u", "p", "a"), ZEL_RC_NOT_FOUND);
}

TEST_F(Outcomes, CallbackHandlersStillGetEveryOutcome) {
  connectUniverse();
  zel_callback_set(i, ZEL_CALLBACK_LOGIN, recordCallback);
  ASSERT_EQ(zel_login(i, "u", "p", "a"), 0);
  net.deliverFrame(*universe, loginAnswer(0));
  net.deliverFrame(*universe, loginAnswer(3));  // unsolicited
  ASSERT_EQ(rec.callbacks.size(), 2u);
  EXPECT_EQ(rec.callbacks[0].result, ZEL_RC_SUCCESS);
  EXPECT_EQ(rec.callbacks[1].result, ZEL_RC_LOGIN_REFUSED);
}

TEST_F(Outcomes, UnsolicitedAnswersAreNotKeptAndDoNotShiftTheCount) {
  connectUniverse();
  // Thousands of 3-byte login answers nobody asked for.
  for (int n = 0; n < 5000; ++n) net.deliverFrame(*universe, Body(ZEL_MSG_LOGIN).u8(1).u8(0));
  for (int n = 0; n < 5000; ++n) net.deliverFrame(*universe, Body(ZEL_MSG_ENTER).u8(1).u8(0));
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
  // A real login still gets its own answer.
  net.duringWait.push_back([&] { net.deliverFrame(*universe, loginAnswer(0)); });
  EXPECT_EQ(zel_login(i, "u", "p", "a"), ZEL_RC_SUCCESS);
  // And a flood during a blocking call leaves at most that call's outcome.
  net.duringWait.push_back([&] {
    for (int n = 0; n < 5000; ++n) net.deliverFrame(*universe, loginAnswer(1));
    EXPECT_LE(self()->queuedResponseCount(), 1u);
  });
  EXPECT_EQ(zel_login(i, "u", "p", "a"), ZEL_RC_INVALID_LOGIN);
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
}

TEST_F(Outcomes, AnswersOnAReplacedConnectionAreNotCountedForTheNewOne) {
  connectUniverse();
  zel_callback_set(i, ZEL_CALLBACK_LOGIN, recordCallback);
  ASSERT_EQ(zel_login(i, "u", "p", "a"), 0);  // never answered
  zel_callback_set(i, ZEL_CALLBACK_LOGIN, nullptr);
  FakeSocket* old = universe;
  connectUniverse();
  ASSERT_NE(universe, old);
  net.duringWait.push_back([&] { net.deliverFrame(*universe, loginAnswer(2)); });
  EXPECT_EQ(zel_login(i, "u", "p", "a"), ZEL_RC_NOT_FOUND);
}

}  // namespace
}  // namespace zeltest
