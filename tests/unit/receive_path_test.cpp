// The receive path's reused storage: bytes received in place into the ring,
// one body buffer per connection, data attributes that keep their buffer.
// Reuse must never let a short message show what a longer one left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_net.h"
#include "fake_session.h"
#include "ringbuffer.h"

using davize::RingBuffer;
using zeltest::Body;
using zeltest::Bytes;

namespace {

// Writes text in place as a receiver would: as much as the free run takes.
unsigned int writeInPlace(RingBuffer& ring, const std::string& text) {
  const unsigned int n = std::min<unsigned int>(static_cast<unsigned int>(text.size()),
                                                static_cast<unsigned int>(ring.contiguousFree()));
  text.copy(ring.writeSpace(), n);
  ring.commitWritten(n);
  return n;
}

std::string takeAll(RingBuffer& ring) {
  std::string out;
  while (ring.heldLength() > 0) {
    std::string part(static_cast<std::size_t>(ring.contiguousReadable()), '\0');
    unsigned int n = static_cast<unsigned int>(part.size());
    ring.Get_Data(&part[0], n);
    out += part.substr(0, n);
  }
  return out;
}

}  // namespace

TEST(RingBufferInPlace, WritesUpToTheEndThenFromTheStart) {
  std::string storage(10, '#');
  RingBuffer ring(&storage[1], 8);
  ASSERT_EQ(writeInPlace(ring, "abcdef"), 6u);
  EXPECT_EQ(takeAll(ring), "abcdef");
  // Two bytes of free run before the end; the rest comes from the start.
  EXPECT_EQ(writeInPlace(ring, "123456"), 2u);
  EXPECT_EQ(ring.writeSpace(), &storage[1]);
  EXPECT_EQ(writeInPlace(ring, "3456"), 4u);
  EXPECT_EQ(ring.heldLength(), 6);
  EXPECT_EQ(takeAll(ring), "123456");
  EXPECT_EQ(storage.front(), '#');
  EXPECT_EQ(storage.back(), '#');
}

TEST(RingBufferInPlaceDeathTest, CommittingMoreThanTheFreeRunStops) {
  std::string storage(8, '\0');
  RingBuffer ring(&storage[0], 8);
  ring.commitWritten(5);
  EXPECT_DEATH(ring.commitWritten(4), "");
}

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
