// SPDX-License-Identifier: Apache-2.0
// Request records, transaction ids, the response queue and the blocking
// calls that wait on it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_net.h"
#include "fake_session.h"
#include "instance.h"
#include "packetreader.h"

using davize::CallbackInfo;
using davize::ObjectCallbackInfo;
using davize::ZELInstance_;
using zeltest::Body;
using zeltest::Bytes;
using zeltest::FakeNet;
using zeltest::FakeSocket;

namespace {

// What the handlers below saw during one test. recordCallback appends to results and references
// together, so the same index in both belongs to one callback; nested holds the return codes of
// calls made from inside a handler.
struct Seen {
  std::vector<int> results;
  std::vector<int> references;
  std::vector<int> nested;
  std::vector<int> events;
};
// Shared by all tests of this file, because the handlers are plain functions that capture nothing.
// Requests::SetUp empties it, so a test that bypasses the fixture would see leftovers.
Seen seen;

void recordCallback(zel_instance, int result, int reference) {
  seen.results.push_back(result);
  seen.references.push_back(reference);
}
// Event handler that starts a login while the library is already inside a wait. With no login
// callback set this is the blocking form, whose return code is kept for the test to check.
void loginFromHandler(zel_instance instance, zel_event_t) {
  seen.nested.push_back(zel_login(instance, "user", "pass", "avatar"));
}
void connectFromHandler(zel_instance instance, zel_event_t) {
  seen.nested.push_back(zel_connect_universe(instance, "again.test", 1));
}
void countEvent(zel_instance, zel_event_t event) { seen.events.push_back(event); }

// Type and transaction id of a request body.
struct Sent {
  int type;
  int id;
};
// Reads the id that follows the type byte after idOffset further bytes. A world list carries a
// 4-byte argument first, so its offset is 4; for the bodies that go straight from type to id it is
// 0. The id starts at -1, a value the counters, which begin at 0, do not hand out here.
Sent parse(const Bytes& body, int idOffset) {
  davize::PacketReader r(body.data(), static_cast<unsigned short>(body.size()));
  unsigned char type = 0;
  r.readUInt8(&type);
  Bytes skip(static_cast<std::size_t>(idOffset), '\0');
  // With an offset of 0 there is nothing to skip, and skip has no element of its own to read into.
  if (idOffset > 0) r.read(&skip[0], skip.size());
  int id = -1;
  r.readInt32(&id);
  return {type, id};
}

// The status decides the result code the tests expect: 1 gives ZEL_RC_INVALID_LOGIN and 3 gives
// ZEL_RC_LOGIN_REFUSED. Using different statuses for two answers lets a test tell which of them a
// call took.
Bytes loginAnswer(int status, int userId = 9) {
  return Body(ZEL_MSG_LOGIN).u8(status).i32(userId).str("Me");
}
// A byte of 0 reports success and 1 comes out as ZEL_RC_FAILED. The id alone does not name a
// request: it must be delivered on the connection whose counter issued it.
Bytes transactionResult(int id, int byte) {
  return Body(ZEL_MSG_TRANSACTION_RESULT).i32(id).u8(byte);
}

class Requests : public zeltest::FakeInstanceTest {
 protected:
  void SetUp() override {
    // Must be reset for every instance, not only once per program: seen outlives the fixture, and
    // RecordsStayWhenTheSendFails runs SetUp again for each of its cases.
    seen = Seen();
    FakeInstanceTest::SetUp();
  }
};

}  // namespace

// ------------------------------------------------------------ transactions

TEST_F(Requests, UniverseAndWorldCountersAreIndependentAndStartAtZero) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  FakeSocket& world = zeltest::enterPlainWorld(net, universe);
  // Body layouts: world list = type, argument, id; the others = type, id.
  ASSERT_EQ(zel_world_list(inst, 0), 0);
  // Universe and world requests alternate on purpose. With one shared counter the ids would run 0
  // to 5 across both connections; with two, each connection sees 0, 1, 2.
  ASSERT_EQ(zel_world_permissions_get_my(inst), 0);
  ASSERT_EQ(zel_world_list(inst, 0), 0);
  ASSERT_EQ(zel_friends_get(inst), 0);
  ASSERT_EQ(zel_object_delete(inst, 5), 0);
  ASSERT_EQ(zel_world_permissions_get_all(inst), 0);

  const std::vector<Bytes> u = net.takeFrames(universe);
  const std::vector<Bytes> w = net.takeFrames(world);
  ASSERT_EQ(u.size(), 3u);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(parse(u[0], 4).id, 0);
  EXPECT_EQ(parse(u[1], 4).id, 1);
  EXPECT_EQ(parse(u[2], 0).id, 2);
  EXPECT_EQ(parse(u[2], 0).type, ZEL_MSG_FRIENDS);
  EXPECT_EQ(parse(w[0], 0).id, 0);
  EXPECT_EQ(parse(w[1], 0).id, 1);
  EXPECT_EQ(parse(w[2], 0).id, 2);
  // No answer was delivered, so all three records of each side are still waiting.
  EXPECT_EQ(self()->universeRecordCount(), 3u);
  EXPECT_EQ(self()->worldRecordCount(), 3u);
}

TEST_F(Requests, RecordKeepsCallbackReferenceAndObjectId) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  zeltest::enterPlainWorld(net, universe);
  // The reference is read when the request is made, so changing it between two requests gives each
  // record its own: 31 for the friend, 32 for the object.
  zel_int_set(inst, ZEL_REFERENCE_NUMBER, 31);
  ASSERT_EQ(zel_friend_delete(inst, 4), 0);
  zel_int_set(inst, ZEL_REFERENCE_NUMBER, 32);
  zel_int_set(inst, ZEL_OBJECT_ID, 99);  // delete records its argument, not this
  ASSERT_EQ(zel_object_delete(inst, 5), 0);

  // Both records have id 0, one per side, so each must be taken from its own store.
  std::unique_ptr<CallbackInfo> u = self()->takeUniverseRecord(0);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->transactionId, 0);
  EXPECT_EQ(u->callback, ZEL_CALLBACK_FRIEND_DELETE);
  EXPECT_EQ(u->reference, 31);
  std::unique_ptr<CallbackInfo> w = self()->takeWorldRecord(0);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->callback, ZEL_CALLBACK_OBJECT_DELETE);
  EXPECT_EQ(w->reference, 32);
  // Object requests keep a derived record that also carries the object id; the cast fails if a
  // plain CallbackInfo was stored instead.
  const auto* object = dynamic_cast<const ObjectCallbackInfo*>(w.get());
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->objectId, 5);
}

TEST_F(Requests, OutcomeReachesTheCallbackWithItsReferenceOnce) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  FakeSocket& world = zeltest::enterPlainWorld(net, universe);
  zel_callback_set(inst, ZEL_CALLBACK_WORLD_LIST, recordCallback);
  zel_callback_set(inst, ZEL_CALLBACK_OBJECT_DELETE, recordCallback);
  zel_int_set(inst, ZEL_REFERENCE_NUMBER, 7);
  ASSERT_EQ(zel_world_list(inst, 0), 0);
  zel_int_set(inst, ZEL_REFERENCE_NUMBER, 8);
  ASSERT_EQ(zel_object_delete(inst, 5), 0);
  // Cleared after both sends, so the references 8 and 7 seen later can only come from the records,
  // not from the current attribute.
  zel_int_set(inst, ZEL_REFERENCE_NUMBER, 0);

  // Both requests have id 0. The world's is answered first although it was sent second, hence the
  // order 8, 7 below, and each outcome must find the record of its own connection.
  net.deliverFrame(world, transactionResult(0, 0));
  // The test never sets this attribute itself: completing the delete puts the recorded object id
  // there for the handler to read.
  EXPECT_EQ(zel_int(inst, ZEL_OBJECT_ID), 5);
  net.deliverFrame(universe, transactionResult(0, 0));
  net.deliverFrame(universe, transactionResult(0, 0));  // already completed: ignored
  EXPECT_EQ(seen.results, (std::vector<int>{0, 0}));
  EXPECT_EQ(seen.references, (std::vector<int>{8, 7}));
  EXPECT_EQ(self()->universeRecordCount(), 0u);
  EXPECT_EQ(self()->worldRecordCount(), 0u);
}

// A request that does not block has nobody to collect its outcome later. Without a callback the
// answer must therefore remove the record and leave nothing in the response queue.
TEST_F(Requests, OutcomeWithoutAHandlerIsDroppedWithItsRecord) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  ASSERT_EQ(zel_friends_get(inst), 0);
  net.deliverFrame(universe, transactionResult(0, 0));
  EXPECT_EQ(self()->universeRecordCount(), 0u);
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
}

TEST_F(Requests, RecordsStayWhenTheSendFails) {
  struct Case {
    const char* name;
    bool universeConnected;
    bool universeReady;
    bool wireFails;
    int listRc;
  };
  const Case cases[] = {
      {"handshake not finished", true, false, false, ZEL_RC_NOT_IN_UNIVERSE},
      {"send fails on the wire", true, true, true, ZEL_RC_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh instance for each case restarts the counter at 0, which is what makes one record and
    // a next id of 1 the right numbers both times.
    TearDown();
    SetUp();
    if (c.universeConnected) zeltest::connectReadyUniverse(net, inst);
    // Overrides the ready state the helper left behind, so the first case has a connection whose
    // handshake still counts as unfinished.
    self()->universeReady = c.universeReady;
    // The back end's next send yields 0. The request still returns success, so the caller does not
    // learn of this failure from the return code.
    if (c.wireFails) net.sendScript = {0};
    EXPECT_EQ(zel_world_list(inst, 0), c.listRc);
    EXPECT_EQ(self()->universeRecordCount(), 1u);
    // Id 0 is used up even though the request did not get through; the next request gets 1 and
    // cannot be confused with the record that stayed.
    EXPECT_EQ(self()->peekUniverseTransactionID(), 1);
    net.sendScript.clear();
  }
}

// These requests create their record before they look for a world. Three refusals thus use ids 0,
// 1 and 2 and leave the world counter at 3, without a single call to the back end.
TEST_F(Requests, WorldRequestsWithoutAWorldReturn8AndKeepTheirRecords) {
  EXPECT_EQ(zel_world_permissions_get_by_user(inst, 3), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_world_permissions_get_my(inst), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_world_setting_set(inst, "k", "v", 1), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(self()->worldRecordCount(), 3u);
  EXPECT_EQ(self()->peekWorldTransactionID(), 3);
  EXPECT_EQ(self()->universeRecordCount(), 0u);
  EXPECT_TRUE(net.calls.empty());
}

TEST_F(Requests, InviteWithoutAUniverseKeepsItsRecord) {
  EXPECT_EQ(zel_invite(inst, 4, "w", 0, 0, 0, 0, 0), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(self()->universeRecordCount(), 1u);
  // Requests refused before the record: nothing recorded, no id used.
  EXPECT_EQ(zel_world_list(inst, 0), ZEL_RC_NOT_IN_UNIVERSE);
  // A null world name is refused before anything is recorded, so the count and the next id stay as
  // the first invite left them.
  EXPECT_EQ(zel_invite(inst, 4, nullptr, 0, 0, 0, 0, 0), ZEL_RC_FAILED);
  EXPECT_EQ(self()->universeRecordCount(), 1u);
  EXPECT_EQ(self()->peekUniverseTransactionID(), 1);
}

// The counter must not restart with a connection: record 0 of the first one is still held, and a
// second request numbered 0 would share its id.
TEST_F(Requests, CountersContinueAcrossANewConnection) {
  FakeSocket& first = zeltest::connectReadyUniverse(net, inst);
  ASSERT_EQ(zel_world_list(inst, 0), 0);
  EXPECT_EQ(parse(net.takeFrames(first).at(0), 4).id, 0);
  FakeSocket& second = zeltest::connectReadyUniverse(net, inst);
  ASSERT_TRUE(first.destroyed);
  ASSERT_EQ(zel_world_list(inst, 0), 0);
  EXPECT_EQ(parse(net.takeFrames(second).at(0), 4).id, 1);
  // The old record survives the new connection and completes on it.
  EXPECT_EQ(self()->universeRecordCount(), 2u);
  // Set only now, after both requests were sent: the handler is looked up when the outcome
  // arrives, not when the request is made.
  zel_callback_set(inst, ZEL_CALLBACK_WORLD_LIST, recordCallback);
  net.deliverFrame(second, transactionResult(0, 1));
  EXPECT_EQ(seen.results, std::vector<int>{ZEL_RC_FAILED});
}

// A lost connection has no socket left: requests are refused at once
// instead of being queued for nobody, and the loss is reported once.
TEST_F(Requests, AfterALossRequestsAreRefused) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  zel_event_set(inst, ZEL_EVENT_UNIVERSE_DISCONNECT, countEvent);
  net.notify(universe, ZEL_NET_NOTIFY_DISCONNECT, 0);
  EXPECT_EQ(zel_int(inst, ZEL_DISCONNECT_ERROR_CODE), -1);
  // Scripts a failing send, so a request that got as far as the wire would hit it. The expected
  // refusal comes earlier, and takeSent confirms that no bytes left.
  net.sendScript = {-1};
  EXPECT_EQ(zel_world_list(inst, 0), ZEL_RC_NOT_IN_UNIVERSE);
  EXPECT_EQ(seen.events, std::vector<int>{ZEL_EVENT_UNIVERSE_DISCONNECT});
  EXPECT_EQ(net.takeSent(universe), "");
}

// ------------------------------------------------------------ blocking calls

TEST_F(Requests, LoginWithItsCallbackReturnsRightAfterSending) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  zel_callback_set(inst, ZEL_CALLBACK_LOGIN, recordCallback);
  EXPECT_EQ(zel_login(inst, "user", "pass", "avatar"), ZEL_RC_SUCCESS);
  // A login callback turns zel_login into a plain send: it returns without waiting once, and the
  // answer goes to the handler instead of the queue.
  EXPECT_EQ(net.waitCalls, 0);
  EXPECT_EQ(net.takeFrames(universe).size(), 1u);
  net.deliverFrame(universe, loginAnswer(3));
  EXPECT_EQ(seen.results, std::vector<int>{ZEL_RC_LOGIN_REFUSED});
  EXPECT_EQ(seen.references, std::vector<int>{0});
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
}

TEST_F(Requests, BlockingLoginReturnsTheAnswerThatArrivesWhileWaiting) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  // Each wait moves the fake clock on by one second, whatever timeout it was asked for. Each
  // duringWait entry runs in one wait, so the empty first one makes the answer arrive in the
  // second.
  net.secondsPerWait = 1;
  net.duringWait.push_back([] {});
  net.duringWait.push_back([&] { net.deliverFrame(universe, loginAnswer(1)); });
  EXPECT_EQ(zel_login(inst, "user", "pass", "avatar"), ZEL_RC_INVALID_LOGIN);
  EXPECT_EQ(net.waitCalls, 2);
  // The blocking call waits in slices of 100 ms and looks for its outcome after each.
  EXPECT_EQ(net.waitMilliseconds, (std::vector<int>{100, 100}));
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
}

TEST_F(Requests, BlockingCallsGiveUpAfterTheirLimit) {
  struct Case {
    const char* name;
    int seconds;
  };
  const Case cases[] = {{"login", 10}, {"enter", 20}, {"connect", 15}};
  // At one second per wait, the number of waits equals the limit in seconds: 10 for a login, 20
  // for an enter, 15 for a connect.
  net.secondsPerWait = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    if (name != "connect") zeltest::connectReadyUniverse(net, inst);
    // Set to zero after the helper, so that only the waits of the call under test are counted.
    net.waitCalls = 0;
    int rc = -1;
    if (name == "login") rc = zel_login(inst, "u", "p", "a");
    if (name == "enter") rc = zel_enter(inst, "w");
    if (name == "connect") rc = zel_connect_universe(inst, "universe.test", 1);
    EXPECT_EQ(rc, ZEL_RC_TIMEOUT);
    EXPECT_EQ(net.waitCalls, c.seconds);
  }
}

TEST_F(Requests, LateAnswerIsNotTakenByTheNextCallOfItsKind) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  net.secondsPerWait = 1;
  ASSERT_EQ(zel_login(inst, "u", "p", "a"), ZEL_RC_TIMEOUT);
  net.deliverFrame(universe, loginAnswer(2));  // the first login's answer, late
  ASSERT_EQ(self()->queuedResponseCount(), 0u);
  net.waitCalls = 0;
  // The two answers differ so that a mix-up shows: had the late status 2 been kept, this login
  // would return ZEL_RC_NOT_FOUND without waiting at all, instead of ZEL_RC_INVALID_LOGIN after
  // one wait.
  net.duringWait.push_back([&] { net.deliverFrame(universe, loginAnswer(1)); });
  EXPECT_EQ(zel_login(inst, "u", "p", "a"), ZEL_RC_INVALID_LOGIN);
  EXPECT_EQ(net.waitCalls, 1);
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
}

TEST_F(Requests, OutcomesOfOneKindDoNotAnswerAnother) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  net.secondsPerWait = 1;
  // An enter waits for its own kind only: login answers do not end it.
  net.duringWait.push_back([&] { net.deliverFrame(universe, loginAnswer(1)); });
  net.duringWait.push_back([&] { net.deliverFrame(universe, loginAnswer(3)); });
  // The two login answers use up two of the twenty waits and the enter runs on to its limit.
  // Nobody waits for a login, so they are not queued either.
  EXPECT_EQ(zel_enter(inst, "w"), ZEL_RC_TIMEOUT);
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
}

TEST_F(Requests, BlockingCallFromInsideAHandlerSendsAndReturns21) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  zel_event_set(inst, ZEL_EVENT_WORLD_LIST, loginFromHandler);
  // The world list arrives inside zel_wait, so its handler runs while a wait is in progress; that
  // is the condition for the nested login to be turned away.
  net.duringWait.push_back(
      [&] { net.deliverFrame(universe, Body(ZEL_MSG_WORLD_LIST).u8(0).str("A").i32(1)); });
  EXPECT_EQ(zel_wait(inst, 100), ZEL_RC_SUCCESS);
  EXPECT_EQ(seen.nested, std::vector<int>{ZEL_RC_RECURSIVE_WAIT});
  const std::vector<Bytes> frames = net.takeFrames(universe);
  // The nested login was sent all the same: ZEL_RC_RECURSIVE_WAIT means that its outcome will not
  // be waited for, not that nothing happened.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][0], ZEL_MSG_LOGIN);
  // Its answer is nobody's: the next blocking login waits for its own.
  net.deliverFrame(universe, loginAnswer(0));
  EXPECT_EQ(self()->queuedResponseCount(), 0u);
  // Had the nested login's success been kept, the next call would return ZEL_RC_SUCCESS; status 3
  // proves that it took its own answer.
  net.duringWait.push_back([&] { net.deliverFrame(universe, loginAnswer(3)); });
  EXPECT_EQ(zel_login(inst, "u", "p", "a"), ZEL_RC_LOGIN_REFUSED);
}

TEST_F(Requests, BlockingConnectFromInsideAHandlerReturns21) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  zel_event_set(inst, ZEL_EVENT_WORLD_LIST, connectFromHandler);
  net.duringWait.push_back(
      [&] { net.deliverFrame(universe, Body(ZEL_MSG_WORLD_LIST).u8(0).str("A").i32(1)); });
  EXPECT_EQ(zel_wait(inst, 100), ZEL_RC_SUCCESS);
  EXPECT_EQ(seen.nested, std::vector<int>{ZEL_RC_RECURSIVE_WAIT});
  // As with the nested login, the work is started before the call returns: a new connection to the
  // requested host exists.
  EXPECT_EQ(net.last().host, "again.test");
}

TEST_F(Requests, FailingWaitEndsABlockingCallAtOnce) {
  zeltest::connectReadyUniverse(net, inst);
  // A wait that fails ends the call with a connection error after the first try, rather than
  // repeating it until the ten-second limit.
  net.waitResult = -1;
  EXPECT_EQ(zel_login(inst, "u", "p", "a"), ZEL_RC_CONNECTION_ERROR);
  EXPECT_EQ(net.waitCalls, 1);
}

TEST_F(Requests, ProxySelectionSendsEveryConnectToTheProxy) {
  zel_callback_set(inst, ZEL_CALLBACK_CONNECT_UNIVERSE, recordCallback);
  for (int type : {ZEL_PROXY_SOCKS4A, ZEL_PROXY_SOCKS5}) {
    zel_int_set(inst, ZEL_PROXY_TYPE, type);
    zel_string_set(inst, ZEL_PROXY_HOST, "proxy.test");
    zel_int_set(inst, ZEL_PROXY_PORT, 1080);
    EXPECT_EQ(zel_connect_universe(inst, "universe.test", 6670), ZEL_RC_SUCCESS);
    // The back end must be given the proxy's address, not the universe's. Sockets are numbered
    // from 0 in order of creation, so the newest has the index size - 1: 0 for the first type, 1
    // for the second.
    EXPECT_EQ(net.calls.back(),
              "connect " + std::to_string(net.sockets.size() - 1) + " proxy.test:1080");
  }
  // Any other value connects directly.
  zel_int_set(inst, ZEL_PROXY_TYPE, 3);
  EXPECT_EQ(zel_connect_universe(inst, "universe.test", 6670), ZEL_RC_SUCCESS);
  EXPECT_EQ(net.calls.back(), "connect 2 universe.test:6670");
  EXPECT_EQ(net.waitCalls, 0);
}

TEST_F(Requests, ProxyWithoutAPortFailsTheWorldConnectOfAnEnter) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  zel_callback_set(inst, ZEL_CALLBACK_ENTER, recordCallback);
  ASSERT_EQ(zel_enter(inst, "w"), ZEL_RC_SUCCESS);
  // Set only after the universe is connected and the enter is sent, so that just the world
  // connection is affected. No proxy port is ever set.
  zel_int_set(inst, ZEL_PROXY_TYPE, 1);
  net.calls.clear();
  net.deliverFrame(universe, zeltest::plainEnterReply());
  EXPECT_EQ(seen.results, std::vector<int>{ZEL_RC_CONNECTION_ERROR});
  // The world's socket is number 1, after the universe's 0. It is created and destroyed with no
  // connect between: the attempt fails before the back end is asked to connect.
  EXPECT_EQ(net.calls, (std::vector<std::string>{"create 1", "timeout 1 -1", "destroy 1"}));
  EXPECT_EQ(self()->world(), nullptr);
}

TEST_F(Requests, EveryFailedWorldConnectCompletesItsOwnEnter) {
  // The first failure is reported from inside connect, the second only by
  // connect's result; the second world connection must not be mistaken for
  // the first one (a new connection may well reuse its memory).
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  zel_callback_set(inst, ZEL_CALLBACK_ENTER, recordCallback);
  net.notifyConnectInside = true;
  net.connectNotifyValue = 111;
  // No zel_enter comes first: with a callback set, the outcome of an enter reply is reported even
  // if nobody asked for it.
  net.deliverFrame(universe, zeltest::plainEnterReply());
  ASSERT_EQ(seen.results, std::vector<int>{ZEL_RC_CONNECTION_ERROR});

  net.notifyConnectInside = false;
  net.connectResult = -1;
  // Each round must add exactly one result, so after attempt 4 there are four. A failure taken for
  // one already reported would leave the list short, and one reported twice would make it too
  // long.
  for (int attempt = 2; attempt <= 4; ++attempt) {
    net.deliverFrame(universe, zeltest::plainEnterReply());
    EXPECT_EQ(seen.results,
              std::vector<int>(static_cast<std::size_t>(attempt), ZEL_RC_CONNECTION_ERROR));
    EXPECT_EQ(self()->world(), nullptr);
  }
}

TEST_F(Requests, LossNeitherCompletesRequestsNorEndsABlockingWait) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  zel_callback_set(inst, ZEL_CALLBACK_WORLD_LIST, recordCallback);
  ASSERT_EQ(zel_world_list(inst, 0), 0);
  net.secondsPerWait = 1;
  // The loss arrives in the first of the ten waits. The login does not end early but runs to its
  // limit and reports a timeout, not a connection error.
  net.duringWait.push_back([&] { net.notify(universe, ZEL_NET_NOTIFY_DISCONNECT, 0); });
  EXPECT_EQ(zel_login(inst, "u", "p", "a"), ZEL_RC_TIMEOUT);
  EXPECT_EQ(net.waitCalls, 10);
  EXPECT_TRUE(seen.results.empty());
  // The pending world list is neither completed nor failed by the loss: its callback stays silent
  // and its record is kept.
  EXPECT_EQ(self()->universeRecordCount(), 1u);
  EXPECT_NE(self()->universe(), nullptr);
  EXPECT_TRUE(self()->universeReady);
}
