// SPDX-License-Identifier: Apache-2.0
// Misuse and failure paths that must leave an instance usable and its memory
// intact.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "fake_net.h"
#include "fake_session.h"
#include "zel.h"

TEST(Hardening, DataSetFromTheSlotsOwnBufferCopiesBeforeReleasing) {
  zeltest::FakeNet net;
  zel_instance i = net.createInstance();
  ASSERT_EQ(zel_data_set(i, ZEL_OBJECT_DATA, 6, "abcdef"), ZEL_RC_SUCCESS);
  int length = 0;
  const char* own = zel_data(i, ZEL_OBJECT_DATA, &length);
  // Handing back what zel_data returned, shortened: the old buffer is the source.
  ASSERT_EQ(zel_data_set(i, ZEL_OBJECT_DATA, 3, own), ZEL_RC_SUCCESS);
  const char* now = zel_data(i, ZEL_OBJECT_DATA, &length);
  ASSERT_EQ(length, 3);
  EXPECT_EQ(std::string(now, 3), "abc");
  zel_destroy(i);
}

namespace {
int throwingWait(void*, int) { throw std::bad_alloc(); }
}  // namespace

TEST(Hardening, AWaitThatThrowsStillLeavesTheInstanceWaitable) {
  zeltest::FakeNet net;
  zel_net_config table = net.table();
  table.wait = throwingWait;
  zel_instance i = zel_create(&table);
  EXPECT_EQ(zel_wait(i, 0), ZEL_RC_CONNECTION_ERROR);
  // Not refused as recursive: the in-wait mark went with the failed wait.
  EXPECT_EQ(zel_wait(i, 0), ZEL_RC_CONNECTION_ERROR);
  zel_destroy(i);

  zel_instance j = net.createInstance();
  EXPECT_EQ(zel_wait(j, 0), ZEL_RC_SUCCESS);
  zel_destroy(j);
}

// ------------------------------------------------- destroying from a handler

namespace {

// What a handler that destroys its own instance saw, kept by the test: the
// instance is gone afterwards.
struct DestroyProbe {
  int events = 0;
  int destroyResult = -1;
  std::vector<int> later;  // results of calls on the handle after the destroy
  void* userDataLater = nullptr;
  const char* stringLater = "unread";
};

void destroyFromHandler(zel_instance i, zel_event_t) {
  DestroyProbe* p = static_cast<DestroyProbe*>(zel_user_data(i));
  p->events++;
  p->destroyResult = zel_destroy(i);
  p->later = {zel_say(i, "x"),
              zel_wait(i, 0),
              zel_login(i, "u", "p", "a"),
              zel_enter(i, "w"),
              zel_int_set(i, ZEL_APPLICATION_INT, 1),
              zel_destroy(i)};
  p->userDataLater = zel_user_data(i);
  p->stringLater = zel_string(i, ZEL_AVATAR_NAME);
}

}  // namespace

// Wherever the handler runs (inside zel_wait, inside a blocking call's wait,
// inside a request whose send fails, or from a back end notifying outside
// any call of the instance), the destroy is deferred until the library has
// left the instance: no handler runs after it, every later call is refused
// with 12 (NULL / 0 from the getters), each back-end socket is released
// once, and the memory checkers see no access after the release.
TEST(Hardening, HandlerDestroyingItsOwnInstanceIsDeferredUntilTheLibraryLeavesIt) {
  using zeltest::Body;
  using zeltest::framed;
  const zeltest::Bytes chat = framed(Body(ZEL_MSG_CHAT).str("Bob").str("bye").i32(1).u8(0));
  struct Case {
    const char* name;
    // Drives the instance into the handler; returns the outer call's result.
    std::function<int(zeltest::FakeNet&, zel_instance, zeltest::FakeSocket& universe,
                      zeltest::FakeSocket& world)>
        drive;
    int outerResult;
    int waits;  // wait calls the outer call made
  };
  const std::vector<Case> cases = {
      {"chat inside zel_wait",
       [&](zeltest::FakeNet& net, zel_instance i, zeltest::FakeSocket&, zeltest::FakeSocket& w) {
         net.duringWait.push_back([&net, &w, &chat] { net.deliver(w, chat + chat); });
         return zel_wait(i, 0);
       },
       ZEL_RC_INVALID_INDEX, 1},
      {"world-list entry inside a blocking login",
       [&](zeltest::FakeNet& net, zel_instance i, zeltest::FakeSocket& u, zeltest::FakeSocket&) {
         const zeltest::Bytes entry = framed(Body(ZEL_MSG_WORLD_LIST).u8(1).str("w").i32(2));
         net.duringWait.push_back([&net, &u, entry] { net.deliver(u, entry + entry); });
         return zel_login(i, "u", "p", "a");
       },
       ZEL_RC_INVALID_INDEX, 1},
      {"loss inside a request whose send fails",
       [&](zeltest::FakeNet& net, zel_instance i, zeltest::FakeSocket&, zeltest::FakeSocket&) {
         net.sendScript = {-1};
         return zel_say(i, "hi");
       },
       ZEL_RC_SUCCESS, 0},
      {"chat outside any call",
       [&](zeltest::FakeNet& net, zel_instance, zeltest::FakeSocket&, zeltest::FakeSocket& w) {
         net.deliver(w, chat + chat);
         return ZEL_RC_SUCCESS;
       },
       ZEL_RC_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zeltest::FakeNet net;
    zel_instance i = net.createInstance();
    zeltest::FakeSocket& universe = zeltest::connectReadyUniverse(net, i);
    zeltest::FakeSocket& world = zeltest::enterPlainWorld(net, universe);
    DestroyProbe probe;
    zel_user_data_set(i, &probe);
    for (zel_event_t e : {ZEL_EVENT_CHAT, ZEL_EVENT_WORLD_LIST, ZEL_EVENT_WORLD_DISCONNECT,
                          ZEL_EVENT_UNIVERSE_DISCONNECT}) {
      zel_event_set(i, e, destroyFromHandler);
    }
    const int waits = net.waitCalls;
    EXPECT_EQ(c.drive(net, i, universe, world), c.outerResult);
    EXPECT_EQ(net.waitCalls - waits, c.waits);
    EXPECT_EQ(probe.events, 1);
    EXPECT_EQ(probe.destroyResult, ZEL_RC_SUCCESS);
    const int r = ZEL_RC_INVALID_INDEX;
    EXPECT_EQ(probe.later, (std::vector<int>{r, r, r, r, r, r}));
    EXPECT_EQ(probe.userDataLater, nullptr);
    EXPECT_EQ(probe.stringLater, nullptr);
    for (const auto& s : net.sockets) EXPECT_EQ(s->destroyCalls, 1) << "socket " << s->index;
  }
}

// Destroying another, idle instance from a handler releases it at once.
TEST(Hardening, HandlerDestroyingAnotherInstanceReleasesItAtOnce) {
  zeltest::FakeNet net;
  zel_instance i = net.createInstance();
  zel_instance other = net.createInstance();
  zeltest::connectReadyUniverse(net, other);
  zeltest::FakeSocket& universe = zeltest::connectReadyUniverse(net, i);
  zeltest::FakeSocket& world = zeltest::enterPlainWorld(net, universe);
  static zel_instance victim;
  victim = other;
  zel_event_set(i, ZEL_EVENT_CHAT,
                [](zel_instance, zel_event_t) { EXPECT_EQ(zel_destroy(victim), ZEL_RC_SUCCESS); });
  net.deliverFrame(world, zeltest::Body(ZEL_MSG_CHAT).str("Bob").str("hi").i32(1).u8(0));
  EXPECT_TRUE(net.socket(0).destroyed);
  EXPECT_EQ(zel_say(i, "still here"), ZEL_RC_SUCCESS);
  zel_destroy(i);
}
