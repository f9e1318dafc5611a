// SPDX-License-Identifier: Apache-2.0
// The receive path's reused storage: frames decoded where they were received,
// data attributes that keep their buffer.
// Reuse must never let a short message show what a longer one left behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_net.h"
#include "fake_session.h"
#include "instance.h"
#include "socket.h"

using zeltest::Body;
using zeltest::Bytes;
using zeltest::framed;

class ReusedStorage : public zeltest::FakeInstanceTest {
 public:
  std::vector<std::string> seen;  // filled by the event handlers

 protected:
  void SetUp() override {
    FakeInstanceTest::SetUp();
    zel_user_data_set(inst, this);
    world = &zeltest::enterPlainWorld(net, zeltest::connectReadyUniverse(net, inst));
  }

  zeltest::FakeSocket* world = nullptr;
};

TEST_F(ReusedStorage, AShortChatAfterALongOneShowsNothingOfIt) {
  zel_event_set(inst, ZEL_EVENT_CHAT, [](zel_instance i, zel_event_t) {
    static_cast<ReusedStorage*>(zel_user_data(i))
        ->seen.push_back(std::string(zel_string(i, ZEL_AVATAR_NAME)) + "|" +
                         zel_string(i, ZEL_CHAT_MESSAGE));
  });
  const std::string longLine(200, 'x');
  net.deliverFrame(*world, Body(ZEL_MSG_CHAT).str("Alice").str(longLine).i32(7).u8(0));
  // Cut after the name: the message reads as empty, not as the bytes the
  // longer body left in the connection's buffer.
  net.deliverFrame(*world, Body(ZEL_MSG_CHAT).str("Bob"));
  // A length prefix that promises more than the body holds.
  net.deliverFrame(*world, Body(ZEL_MSG_CHAT).str("Carol").u8(50).raw("only this"));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "Alice|" + longLine);
  EXPECT_EQ(seen[1], "Bob|");
  EXPECT_EQ(seen[2], "Carol|");
}

TEST_F(ReusedStorage, ObjectDataHoldsExactlyEachRecordsBytes) {
  zel_event_set(inst, ZEL_EVENT_OBJECT, [](zel_instance i, zel_event_t) {
    int length = -1;
    const char* data = zel_data(i, ZEL_OBJECT_DATA, &length);
    static_cast<ReusedStorage*>(zel_user_data(i))
        ->seen.push_back(data == nullptr ? std::string("none")
                                         : std::string(data, static_cast<std::size_t>(length)));
  });
  auto record = [](const std::string& data) {
    return Body(ZEL_MSG_OBJECT)
        .i32(1)
        .str("m")
        .str("a")
        .str("d")
        .f32(0)
        .f32(0)
        .f32(0)
        .f32(0)
        .f32(0)
        .f32(0)
        .i32(0)
        .i32(0)
        .u8(0)
        .lstr(data);
  };
  struct Case {
    const char* name;
    Bytes body;
    std::string expected;
  };
  const std::string big(300, 'B');
  const Case cases[] = {
      {"large", record(big), big},
      {"smaller, into the same buffer", record("ten bytes!"), "ten bytes!"},
      {"empty: present but empty", record(""), ""},
      {"cut before the data: present but empty", Body(ZEL_MSG_OBJECT).i32(1).str("m"), ""},
      {"length beyond the body: present but empty",
       Body(ZEL_MSG_OBJECT)
           .i32(1)
           .str("m")
           .str("a")
           .str("d")
           .f32(0)
           .f32(0)
           .f32(0)
           .f32(0)
           .f32(0)
           .f32(0)
           .i32(0)
           .i32(0)
           .u8(0)
           .u16(40)
           .raw("short"),
       ""},
      {"larger than the buffer again", record(big + big), big + big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    net.deliverFrame(*world, c.body);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.expected);
  }
}

// Frames are decoded where they were received. A permission list raises one
// event per entry and reads the next entry after each, so a handler that
// tears down the connection (or the whole instance) on the first entry
// leaves the library reading the rest of that frame: memcheck and the
// address sanitizer see any read of the released receive storage.
namespace {

struct Teardown {
  std::function<int(zel_instance)> act;
  std::vector<std::string> names;
  int rc = -1;
};

void tearDownOnFirstEntry(zel_instance i, zel_event_t) {
  Teardown& t = *static_cast<Teardown*>(zel_user_data(i));
  t.names.push_back(zel_string(i, ZEL_PERMISSION_NAME));
  if (t.names.size() == 1) t.rc = t.act(i);
}

}  // namespace

TEST(FrameInPlace, HandlerTearingDownDuringAFrameLeavesItsBytesReadable) {
  const Bytes list = framed(Body(ZEL_MSG_WORLD_PERMISSION_LIST)
                                .i32(0)
                                .u8(3)
                                .i32(1)
                                .str(std::string(200, 'a'))
                                .i32(2)
                                .str("second")
                                .i32(3)
                                .str("third"));
  struct Case {
    const char* name;
    std::function<int(zel_instance)> act;
    std::vector<std::string> names;  // events raised: none after a destroy
  };
  const std::vector<Case> cases = {
      {"leaves the world", zel_leave, {std::string(200, 'a'), "second", "third"}},
      {"enters another world (its connection is replaced)",
       [](zel_instance i) { return zel_enter(i, "Elsewhere"); },
       {std::string(200, 'a'), "second", "third"}},
      {"destroys the instance", zel_destroy, {std::string(200, 'a')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zeltest::FakeNet net;
    zel_instance inst = net.createInstance();
    zel_callback_set(inst, ZEL_CALLBACK_ENTER, [](zel_instance, int, int) {});
    zeltest::FakeSocket& world =
        zeltest::enterPlainWorld(net, zeltest::connectReadyUniverse(net, inst));
    Teardown t;
    t.act = c.act;
    zel_user_data_set(inst, &t);
    zel_event_set(inst, ZEL_EVENT_WORLD_PERMISSION, tearDownOnFirstEntry);
    // A chat behind the list in the same read: never raised once torn down.
    zel_event_set(inst, ZEL_EVENT_CHAT, tearDownOnFirstEntry);
    net.deliver(world, list + framed(Body(ZEL_MSG_CHAT).str("Bob").str("hi").i32(1).u8(0)));
    EXPECT_EQ(t.rc, ZEL_RC_SUCCESS);
    EXPECT_EQ(t.names, c.names);
    EXPECT_TRUE(world.destroyed);
    if (std::string(c.name) != "destroys the instance") zel_destroy(inst);
  }
}

TEST(FrameInPlace, LargestFrameArrivesWholeInSmallReadsAndItsStorageIsGivenBack) {
  zeltest::FakeNet net;
  zel_instance inst = net.createInstance();
  zeltest::FakeSocket& world =
      zeltest::enterPlainWorld(net, zeltest::connectReadyUniverse(net, inst));
  std::vector<std::string> seen;
  zel_user_data_set(inst, &seen);
  zel_event_set(inst, ZEL_EVENT_URL, [](zel_instance i, zel_event_t) {
    static_cast<std::vector<std::string>*>(zel_user_data(i))->push_back(zel_string(i, ZEL_URL));
  });
  // A URL message whose body is the largest a frame holds: 65,535 bytes.
  const std::string url(65535 - 1 - 4 - 1 - 2, 'u');
  const Bytes big = framed(Body(ZEL_MSG_URL).i32(1).u8(0).lstr(url));
  ASSERT_EQ(big.size(), 65537u);
  const Bytes small = framed(Body(ZEL_MSG_URL).i32(1).u8(0).lstr("x"));
  // Cut anywhere: the reads of a slow connection.
  const Bytes stream = small + big + small;
  const davize::Socket* socket = davize::ZELInstance_::from(inst)->world();
  std::size_t most = 0;
  for (std::size_t at = 0; at < stream.size(); at += 1000) {
    net.deliver(world, stream.substr(at, 1000));
    most = std::max(most, socket->receiveStorage());
  }
  EXPECT_GE(most, big.size());
  EXPECT_LT(most, 2 * big.size()) << "grown for the frame, not far past it";
  EXPECT_EQ(socket->receiveStorage(), 0u) << "given back once the frames were handled";
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "x");
  EXPECT_EQ(seen[1], url);
  EXPECT_EQ(seen[2], "x");
  zel_destroy(inst);
}
