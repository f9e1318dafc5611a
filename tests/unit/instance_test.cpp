// SPDX-License-Identifier: Apache-2.0
// The instance frame: version check, handler tables, user data, zel_wait and
// its re-entrancy guard, destruction, and how back-end notifications reach
// the instance.
#include "instance.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "ZEL_Net_BSD.h"
#include "fake_net.h"
#include "fake_session.h"

using davize::ZELInstance_;
using zeltest::Body;
using zeltest::FakeNet;
using zeltest::FakeSocket;

namespace {

// Drives instances through the public calls against a fake back end and checks result codes,
// handler calls and the order of back-end calls. The handlers are plain functions, so they record
// into the single global seen. The fixture clears it before each of its tests, and the standalone
// tests that read it clear it themselves. Steps queued in net.duringWait run while a wait is in
// progress, which is how a frame reaches a handler with zel_wait still active. The log in
// net.calls shows what reached the back end and in which order.
struct Seen {
  std::vector<int> events;
  std::vector<int> currentEvent;
  std::vector<int> callbacks;  // result of each callback call
  std::vector<int> currentCallback;
  std::vector<int> nested;  // results of calls made from inside handlers
  zel_instance other = nullptr;
};
Seen seen;

// The current event number is read while the handler runs, so it can be compared with the number
// passed as argument.
void recordEvent(zel_instance instance, zel_event_t event) {
  seen.events.push_back(event);
  seen.currentEvent.push_back(zel_int(instance, ZEL_CURRENT_EVENT));
}
// Records 1000, which is no event number, and gives the tests a handler address that differs from
// recordEvent.
void otherEvent(zel_instance, zel_event_t) { seen.events.push_back(1000); }
// Each call adds two entries to seen.callbacks, the result and then the reference: a call with 13
// and 77 reads back as {13, 77}.
void recordCallback(zel_instance instance, int result, int reference) {
  seen.callbacks.push_back(result);
  seen.callbacks.push_back(reference);
  seen.currentCallback.push_back(zel_int(instance, ZEL_CURRENT_CALLBACK));
}
// Waits on the instance whose handler is running and keeps the result for the test to check
// afterwards.
void waitFromHandler(zel_instance instance, zel_event_t) {
  seen.nested.push_back(zel_wait(instance, 100));
}
// Waits on a second instance, so seen.other must be set before the event is raised.
void waitOtherFromHandler(zel_instance, zel_event_t) {
  seen.nested.push_back(zel_wait(seen.other, 100));
}

class Instance : public zeltest::FakeInstanceTest {
 protected:
  void SetUp() override {
    // Cleared before the base class sets up, so nothing recorded by an earlier test in the same
    // process is left.
    seen = Seen();
    FakeInstanceTest::SetUp();
  }
};

}  // namespace

TEST(InstanceInit, OnlyVersion5IsAccepted) {
  // The rows take both neighbours of 5, its negative and the largest int, so a check such as "at
  // least 5" or one that ignores the sign would fail.
  const struct {
    int version;
    int rc;
  } rows[] = {{5, ZEL_RC_SUCCESS},           {4, ZEL_RC_VERSION_MISMATCH},
              {6, ZEL_RC_VERSION_MISMATCH},  {0, ZEL_RC_VERSION_MISMATCH},
              {-5, ZEL_RC_VERSION_MISMATCH}, {INT_MAX, ZEL_RC_VERSION_MISMATCH}};
  for (const auto& r : rows) EXPECT_EQ(zel_init(r.version), r.rc) << r.version;
  EXPECT_EQ(zel_init(5), 0);  // any number of times
}

TEST_F(Instance, NewInstanceIsEmpty) {
  EXPECT_EQ(self()->universe(), nullptr);
  EXPECT_EQ(self()->world(), nullptr);
  EXPECT_EQ(zel_user_data(inst), nullptr);
  for (zel_event_handler h : self()->eventHandlers) EXPECT_EQ(h, nullptr);
  for (zel_callback_handler h : self()->callbackHandlers) EXPECT_EQ(h, nullptr);
  EXPECT_EQ(self()->peekUniverseTransactionID(), 0);
  EXPECT_EQ(self()->peekWorldTransactionID(), 0);
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
  EXPECT_FALSE(self()->universeReady);
  EXPECT_FALSE(self()->worldReady);
  // Creating connects nothing.
  EXPECT_TRUE(net.calls.empty());
}

TEST_F(Instance, EventAndCallbackNumbersAreRangeCheckedAsUnsigned) {
  struct Row {
    int number;
    int eventRc;
    int callbackRc;
  };
  // Events end at 25 and callbacks at 21, so 22 and 25 are good event numbers but are refused with
  // 12 as callback numbers. Read as unsigned, -1 is 4,294,967,295 and far above both limits.
  const Row rows[] = {{0, 0, 0},    {21, 0, 0},   {22, 0, 12},       {25, 0, 12},
                      {26, 12, 12}, {-1, 12, 12}, {INT_MIN, 12, 12}, {1000, 12, 12}};
  // Slot 0 already has a handler, so the first row shows a replacement and not just the filling of
  // an empty slot.
  zel_event_set(inst, ZEL_EVENT_CHAT, otherEvent);
  zel_callback_set(inst, ZEL_CALLBACK_OBJECT_ADD, recordCallback);
  for (const Row& r : rows) {
    SCOPED_TRACE("number " + std::to_string(r.number));
    // Both tables are copied before each attempt so that a write to a wrong slot is noticed too.
    // The sizes 26 and 22 must match the instance's tables, because std::copy does not check the
    // space at its destination.
    zel_event_handler eventsBefore[26];
    zel_callback_handler callbacksBefore[22];
    std::copy(std::begin(self()->eventHandlers), std::end(self()->eventHandlers), eventsBefore);
    std::copy(std::begin(self()->callbackHandlers), std::end(self()->callbackHandlers),
              callbacksBefore);
    EXPECT_EQ(zel_event_set(inst, static_cast<zel_event_t>(r.number), recordEvent), r.eventRc);
    EXPECT_EQ(zel_callback_set(inst, static_cast<zel_callback_t>(r.number), recordCallback),
              r.callbackRc);
    for (int n = 0; n < 26; ++n) {
      // A slot may differ from its copy just when the number was accepted and names that slot; a
      // refused number must leave the whole table as it was.
      const bool changed = r.eventRc == 0 && n == r.number;
      EXPECT_EQ(self()->eventHandlers[n], changed ? recordEvent : eventsBefore[n]) << n;
    }
    for (int n = 0; n < 22; ++n) {
      const bool changed = r.callbackRc == 0 && n == r.number;
      EXPECT_EQ(self()->callbackHandlers[n], changed ? recordCallback : callbacksBefore[n]) << n;
    }
  }
}

TEST_F(Instance, HandlersSeeTheNumberTheyAreCalledFor) {
  zel_event_set(inst, ZEL_EVENT_WORLD_PERMISSION, recordEvent);
  zel_callback_set(inst, ZEL_CALLBACK_WORLD_PERMISSIONS_GET_ALL, recordCallback);
  self()->callEvent(ZEL_EVENT_WORLD_PERMISSION);
  // The return value tells whether a handler was there to call: true here, false for the missing
  // handler in the next test.
  EXPECT_TRUE(self()->callCallback(ZEL_CALLBACK_WORLD_PERMISSIONS_GET_ALL, 13, 77));
  EXPECT_EQ(seen.events, std::vector<int>{25});
  EXPECT_EQ(seen.currentEvent, std::vector<int>{25});
  EXPECT_EQ(seen.callbacks, (std::vector<int>{13, 77}));
  EXPECT_EQ(seen.currentCallback, std::vector<int>{21});
}

TEST_F(Instance, MissingHandlerIsSilentAndLeavesTheCurrentNumbers) {
  zel_event_set(inst, ZEL_EVENT_CHAT, recordEvent);
  self()->callEvent(ZEL_EVENT_CHAT);
  // A null handler clears the slot. The one call recorded before this line is the one the size
  // check below expects.
  zel_event_set(inst, ZEL_EVENT_CHAT, nullptr);
  // 99 and 98 are marks that no handler call would leave, so finding them afterwards proves that a
  // missing handler does not touch the current numbers.
  zel_int_set(inst, ZEL_CURRENT_EVENT, 99);
  zel_int_set(inst, ZEL_CURRENT_CALLBACK, 98);
  self()->callEvent(ZEL_EVENT_CHAT);
  self()->callEvent(ZEL_EVENT_TELEPORT);
  EXPECT_FALSE(self()->callCallback(ZEL_CALLBACK_JOIN, 0, 0));
  EXPECT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(zel_int(inst, ZEL_CURRENT_EVENT), 99);
  EXPECT_EQ(zel_int(inst, ZEL_CURRENT_CALLBACK), 98);
}

TEST_F(Instance, UserDataIsKeptButNeverUsed) {
  int token = 0;
  zel_user_data_set(inst, &token);
  EXPECT_EQ(zel_user_data(inst), &token);
  zel_user_data_set(inst, nullptr);
  EXPECT_EQ(zel_user_data(inst), nullptr);
}

TEST(InstanceNull, CallsOnANullInstanceAreRefused) {
  // Destroying null counts as success, unlike the calls below, which are refused with an
  // invalid-index result or, for the getter, null.
  EXPECT_EQ(zel_destroy(nullptr), ZEL_RC_SUCCESS);
  EXPECT_EQ(zel_event_set(nullptr, ZEL_EVENT_CHAT, recordEvent), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(zel_callback_set(nullptr, ZEL_CALLBACK_LOGIN, recordCallback), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(zel_wait(nullptr, 0), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(zel_user_data(nullptr), nullptr);
  int x = 0;
  zel_user_data_set(nullptr, &x);  // must simply return
  EXPECT_EQ(zel_connect_universe(nullptr, "h", 1), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(zel_login(nullptr, "a", "b", "c"), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(zel_leave(nullptr), ZEL_RC_INVALID_INDEX);
}

// ---------------------------------------------------------------- zel_wait

TEST_F(Instance, WaitPassesTheTimeUnchangedAndMapsTheResult) {
  // Zero is the one back-end result here that maps to success. A positive 5 is an error as well,
  // and so is -2, although connect gives -2 a meaning of its own.
  const struct {
    int backEnd;
    int rc;
  } rows[] = {{0, ZEL_RC_SUCCESS},
              {-1, ZEL_RC_CONNECTION_ERROR},
              {5, ZEL_RC_CONNECTION_ERROR},
              {-2, ZEL_RC_CONNECTION_ERROR}};
  for (const auto& r : rows) {
    net.waitResult = r.backEnd;
    EXPECT_EQ(zel_wait(inst, 1234), r.rc) << r.backEnd;
  }
  EXPECT_EQ(net.waitMilliseconds, (std::vector<int>{1234, 1234, 1234, 1234}));
  net.waitResult = 0;
  // The guard was dropped after every failure.
  EXPECT_EQ(zel_wait(inst, -1), ZEL_RC_SUCCESS);
  EXPECT_EQ(net.waitMilliseconds.back(), -1);
}

TEST_F(Instance, WaitFromInsideAHandlerIsRefusedAndTheOuterWaitGoesOn) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  zel_event_set(inst, ZEL_EVENT_WORLD_LIST, waitFromHandler);
  // The step runs inside the back end's wait, so the world-list handler is called while the outer
  // zel_wait is still active.
  net.duringWait.push_back(
      [&] { net.deliverFrame(universe, Body(ZEL_MSG_WORLD_LIST).u8(0).str("A").i32(1)); });
  EXPECT_EQ(zel_wait(inst, 100), ZEL_RC_SUCCESS);
  EXPECT_EQ(seen.nested, std::vector<int>{ZEL_RC_RECURSIVE_WAIT});
  // One back-end wait: the nested call was refused before it got that far.
  EXPECT_EQ(net.waitCalls, 1);

  // Also when the outer wait itself fails.
  net.waitResult = -1;
  net.duringWait.push_back(
      [&] { net.deliverFrame(universe, Body(ZEL_MSG_WORLD_LIST).u8(0).str("B").i32(1)); });
  EXPECT_EQ(zel_wait(inst, 100), ZEL_RC_CONNECTION_ERROR);
  EXPECT_EQ(seen.nested, (std::vector<int>{ZEL_RC_RECURSIVE_WAIT, ZEL_RC_RECURSIVE_WAIT}));

  // Outside the handler the guard is gone again.
  net.waitResult = 0;
  EXPECT_EQ(zel_wait(inst, 100), ZEL_RC_SUCCESS);
}

TEST(InstanceWait, MissingWaitMemberIsNotSupportedAlsoInsideAHandler) {
  seen = Seen();
  FakeNet net;
  net.hasWait = false;
  zel_instance inst = net.createInstance();
  // The missing member is noticed before anything is asked of the back end, so neither a wait nor
  // any other call is logged.
  EXPECT_EQ(zel_wait(inst, 100), ZEL_RC_NOT_SUPPORTED);
  EXPECT_EQ(net.waitCalls, 0);
  EXPECT_TRUE(net.calls.empty());

  // A handler raised by a notification (no wait is running) sees 27 too.
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  zel_event_set(inst, ZEL_EVENT_WORLD_LIST, waitFromHandler);
  net.deliverFrame(universe, Body(ZEL_MSG_WORLD_LIST).u8(0).str("A").i32(1));
  // No outer wait is running here, so the handler's call is turned down for the missing member and
  // not as recursive.
  EXPECT_EQ(seen.nested, std::vector<int>{ZEL_RC_NOT_SUPPORTED});
  // And a blocking call fails with it at once.
  EXPECT_EQ(zel_login(inst, "u", "p", "a"), ZEL_RC_NOT_SUPPORTED);
  zel_destroy(inst);
}

TEST(InstanceWait, HandlerOfOneInstanceMayWaitOnAnother) {
  seen = Seen();
  // Two separate back ends keep the wait counts apart, so second.waitCalls counts waits on b
  // alone.
  FakeNet first;
  FakeNet second;
  zel_instance a = first.createInstance();
  zel_instance b = second.createInstance();
  seen.other = b;
  FakeSocket& universe = zeltest::connectReadyUniverse(first, a);
  zel_event_set(a, ZEL_EVENT_WORLD_LIST, waitOtherFromHandler);
  first.duringWait.push_back(
      [&] { first.deliverFrame(universe, Body(ZEL_MSG_WORLD_LIST).u8(0).str("A").i32(1)); });
  EXPECT_EQ(zel_wait(a, 100), ZEL_RC_SUCCESS);
  // The guard belongs to an instance, not to the process: a is inside its wait, but b is not, so
  // waiting on b from a's handler goes through.
  EXPECT_EQ(seen.nested, std::vector<int>{ZEL_RC_SUCCESS});
  EXPECT_EQ(second.waitCalls, 1);
  zel_destroy(a);
  zel_destroy(b);
}

TEST(InstanceDefaultBackEnd, EachInstanceGetsItsOwnWaiter) {
  zel_instance a = zel_create(nullptr);
  zel_instance b = zel_create(nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const zel_net_config& ca = ZELInstance_::from(a)->netConfig();
  const zel_net_config& cb = ZELInstance_::from(b)->netConfig();
  EXPECT_NE(ca.context, nullptr);
  // The instances share the wait function but not its context, so what one of them waits for stays
  // apart from the other.
  EXPECT_NE(ca.context, cb.context);
  EXPECT_EQ(ca.wait, cb.wait);
  EXPECT_NE(ca.create, nullptr);
  // Nothing registered yet: the select back end has nothing to wait for.
  EXPECT_EQ(zel_wait(a, 0), ZEL_RC_CONNECTION_ERROR);
  // Released with the instance; the sanitizer build reports a leak otherwise.
  EXPECT_EQ(zel_destroy(a), 0);
  EXPECT_EQ(zel_destroy(b), 0);
}

TEST(InstanceAppTable, CopiedAtCreationAndNeverReleased) {
  FakeNet net;
  zel_net_config table = net.table();
  zel_instance inst = zel_create(&table);
  // Changing the application's structure afterwards has no effect.
  table.wait = nullptr;
  table.context = nullptr;
  // Had the instance kept a pointer to the table, wait would now be null and this call would
  // return ZEL_RC_NOT_SUPPORTED.
  EXPECT_EQ(zel_wait(inst, 5), ZEL_RC_SUCCESS);
  EXPECT_EQ(net.waitCalls, 1);
  EXPECT_EQ(zel_destroy(inst), 0);
  // The table and its context still belong to the application after the instance is gone;
  // destroying makes no call on the back end when no socket was opened.
  EXPECT_TRUE(net.calls.empty());
}

// ---------------------------------------------------------------- destroy

TEST_F(Instance, DestroyReleasesUniverseThenWorldAndDeliversNothing) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  FakeSocket& world = zeltest::enterPlainWorld(net, universe);
  // A handler in each of the 26 event and 22 callback slots means that anything delivered during
  // the destroy would be recorded.
  for (int e = 0; e < 26; ++e) zel_event_set(inst, static_cast<zel_event_t>(e), recordEvent);
  for (int c = 0; c < 22; ++c)
    zel_callback_set(inst, static_cast<zel_callback_t>(c), recordCallback);
  // Requests in flight and an outcome nobody asked for (not kept).
  ASSERT_EQ(zel_world_list(inst, 0), 0);
  ASSERT_EQ(zel_world_permissions_get_my(inst), 0);
  // With the login callback removed and no login call waiting, the reply below has nobody to go
  // to, and the queue must stay empty.
  zel_callback_set(inst, ZEL_CALLBACK_LOGIN, nullptr);
  net.deliverFrame(universe, Body(ZEL_MSG_LOGIN).u8(1).i32(5));
  ASSERT_EQ(self()->queuedResponseCount(), 0u);
  // Both records are cleared here so that the checks below see what zel_destroy alone causes.
  seen = Seen();
  net.calls.clear();

  EXPECT_EQ(zel_destroy(inst), 0);
  // The handle is dead after the destroy, so the fixture must not be left holding it.
  inst = nullptr;
  const std::string u = std::to_string(universe.index);
  const std::string w = std::to_string(world.index);
  // For each socket the timer call comes before the destroy, and the universe socket is finished
  // before the world socket is touched.
  EXPECT_EQ(net.calls, (std::vector<std::string>{"timeout " + u + " -1", "destroy " + u,
                                                 "timeout " + w + " -1", "destroy " + w}));
  EXPECT_TRUE(seen.events.empty());
  EXPECT_TRUE(seen.callbacks.empty());
}

// ------------------------------------------------------- notifications

TEST_F(Instance, LossIsReportedAsMinusOneWhateverTheValue) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  zel_event_set(inst, ZEL_EVENT_UNIVERSE_DISCONNECT, recordEvent);
  // The value 7 is there to be ignored: the error code read below is -1. A refused connect, tested
  // further down, does keep its value.
  net.notify(universe, ZEL_NET_NOTIFY_DISCONNECT, 7);
  EXPECT_EQ(seen.events, std::vector<int>{ZEL_EVENT_UNIVERSE_DISCONNECT});
  EXPECT_EQ(zel_int(inst, ZEL_DISCONNECT_ERROR_CODE), -1);
  // The connection object and its ready flag stay.
  EXPECT_NE(self()->universe(), nullptr);
  EXPECT_TRUE(self()->universeReady);
  EXPECT_FALSE(universe.destroyed);
}

TEST_F(Instance, ConnectOutcomeFromInsideConnectIsHandledBeforeConnectReturns) {
  zel_callback_set(inst, ZEL_CALLBACK_CONNECT_UNIVERSE, recordCallback);
  // The fake reports the outcome while connect is still on the stack, so the instance must be
  // ready for a notification before the connect call has returned to it.
  net.notifyConnectInside = true;
  net.connectNotifyValue = 0;
  EXPECT_EQ(zel_connect_universe(inst, "universe.test", 6670), ZEL_RC_SUCCESS);
  // Timer armed and the start-TLS request sent, all inside connect.
  EXPECT_EQ(net.calls, (std::vector<std::string>{"create 0", "connect 0 universe.test:6670",
                                                 "timeout 0 30", "send 0 3"}));
  EXPECT_EQ(zeltest::toHex(net.takeSent(net.socket(0))), "00 01 27");
  // The outcome waits for the handshake.
  EXPECT_TRUE(seen.callbacks.empty());
}

TEST_F(Instance, RefusedUniverseConnectCompletesTheBlockingConnectWith9) {
  // No callback is set, so the connect call blocks. The refusal arrives during its first wait of
  // 100 milliseconds and ends the call there, hence one wait in all.
  net.duringWait.push_back([&] { net.notify(net.socket(0), ZEL_NET_NOTIFY_CONNECT, 111); });
  EXPECT_EQ(zel_connect_universe(inst, "universe.test", 6670), ZEL_RC_CONNECTION_ERROR);
  EXPECT_EQ(zel_int(inst, ZEL_DISCONNECT_ERROR_CODE), 111);
  EXPECT_EQ(net.waitCalls, 1);
  EXPECT_EQ(net.waitMilliseconds, std::vector<int>{100});
  // A failed connect arms no timer.
  EXPECT_EQ(net.socket(0).timeoutCalls, 0);
}

TEST_F(Instance, ConnectResultOtherThanZeroOrWouldBlockFailsAtOnce) {
  const struct {
    int connectResult;
    int rc;
    int waits;
  } rows[] = {
      {-1, ZEL_RC_CONNECTION_ERROR, 0}, {5, ZEL_RC_CONNECTION_ERROR, 0}, {-2, ZEL_RC_TIMEOUT, 15}};
  // Each fake wait counts as one second, so the would-block row reaches its timeout after 15 waits
  // without any real delay.
  net.secondsPerWait = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE("connect returns " + std::to_string(r.connectResult));
    net.connectResult = r.connectResult;
    // The rows share one back end and one instance, so the count starts again for each. It also
    // means that a failed connect must leave the instance able to try another.
    net.waitCalls = 0;
    EXPECT_EQ(zel_connect_universe(inst, "universe.test", 6670), r.rc);
    EXPECT_EQ(net.waitCalls, r.waits);
  }
}
