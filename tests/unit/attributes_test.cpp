// SPDX-License-Identifier: Apache-2.0
// The attribute store: range checks, the shared float/double storage,
// strings, data entries, and the strings emptied after their event.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_net.h"
#include "fake_session.h"
#include "instance.h"

using zeltest::Body;
using zeltest::FakeNet;
using zeltest::FakeSocket;

namespace {

// Checks an instance's numbered attributes through the public C calls: integers 0 to 44, doubles 0
// to 34, strings 0 to 23 and data entries 0 and 1. The fixture gives each test a fresh instance on
// a fake network, so attributes start out unset. Most tests write and read back directly. The
// event tests instead deliver frames through the fake network and compare what a handler saw
// during the event with what remains after it.
class Attributes : public ::testing::Test {
 protected:
  void SetUp() override { inst = net.createInstance(); }
  void TearDown() override { zel_destroy(inst); }

  FakeNet net;
  zel_instance inst = nullptr;
};

// One row per number: in range or not, for a kind whose highest number is given.
struct Index {
  int number;
  bool valid;
};

std::string describe(int n) { return "number " + std::to_string(n); }

}  // namespace

TEST_F(Attributes, IntegersAreRangeCheckedAsUnsigned) {
  // Seen as unsigned, -1 is 4294967295 and the last row 2147483648, so both lie above 44 just as
  // 1000 does: one upper limit covers either end.
  const Index rows[] = {{0, true},   {44, true},    {45, false},
                        {-1, false}, {1000, false}, {static_cast<int>(0x80000000u), false}};
  for (const Index& r : rows) {
    SCOPED_TRACE(describe(r.number));
    EXPECT_EQ(zel_int_set(inst, r.number, 7), r.valid ? ZEL_RC_SUCCESS : ZEL_RC_INVALID_INDEX);
    EXPECT_EQ(zel_int(inst, r.number), r.valid ? 7 : 0);
    // The start value differs both from the stored 7 and from the 0 that zel_int gives for a
    // refused number, so a write of either would show.
    int v = -99;
    EXPECT_EQ(zel_int_get(inst, r.number, &v), r.valid ? ZEL_RC_SUCCESS : ZEL_RC_INVALID_INDEX);
    EXPECT_EQ(v, r.valid ? 7 : -99);  // untouched when refused
  }
  // Refused numbers changed nothing anywhere.
  for (int n = 1; n < 44; ++n) EXPECT_EQ(zel_int(inst, n), 0) << n;
}

TEST_F(Attributes, FloatsAndDoublesAreRangeCheckedAsUnsigned) {
  const Index rows[] = {{0, true}, {34, true}, {35, false}, {-1, false}, {45, false}};
  for (const Index& r : rows) {
    SCOPED_TRACE(describe(r.number));
    const int expected = r.valid ? ZEL_RC_SUCCESS : ZEL_RC_INVALID_INDEX;
    EXPECT_EQ(zel_double_set(inst, r.number, 2.5), expected);
    EXPECT_EQ(zel_double(inst, r.number), r.valid ? 2.5 : 0.0);
    EXPECT_EQ(zel_float_set(inst, r.number, 1.5f), expected);
    EXPECT_EQ(zel_float(inst, r.number), r.valid ? 1.5f : 0.0f);
    double d = -9.0;
    float f = -9.0f;
    EXPECT_EQ(zel_double_get(inst, r.number, &d), expected);
    EXPECT_EQ(zel_float_get(inst, r.number, &f), expected);
    // 1.5 and not 2.5, because the float set came after the double set and both write the same
    // slot. Both values are exact in binary, so plain equality is enough.
    EXPECT_EQ(d, r.valid ? 1.5 : -9.0);
    EXPECT_EQ(f, r.valid ? 1.5f : -9.0f);
  }
  for (int n = 1; n < 34; ++n) EXPECT_EQ(zel_double(inst, n), 0.0) << n;
}

TEST_F(Attributes, FloatAndDoubleAccessorsShareOneDoubleStorage) {
  ASSERT_EQ(zel_float_set(inst, 3, 1.5f), 0);
  EXPECT_EQ(zel_double(inst, 3), 1.5);

  ASSERT_EQ(zel_double_set(inst, 3, 0.1), 0);
  // 0.1 is exact in neither type and rounds differently in each. Had the slot kept only a float,
  // the double read on the next line would differ from 0.1.
  EXPECT_EQ(zel_float(inst, 3), static_cast<float>(0.1));
  EXPECT_EQ(zel_double(inst, 3), 0.1);  // stored whole, narrowed only on the way out
  float f = 0;
  ASSERT_EQ(zel_float_get(inst, 3, &f), 0);
  EXPECT_EQ(f, static_cast<float>(0.1));

  // A value set as float reads back exactly either way.
  const float third = 1.0f / 3.0f;
  // A third is rounded once, when the float is made. Widening it to double loses nothing, so
  // narrowing gives the same float back.
  ASSERT_EQ(zel_float_set(inst, 34, third), 0);
  EXPECT_EQ(zel_float(inst, 34), third);
  EXPECT_EQ(zel_double(inst, 34), static_cast<double>(third));

  // Beyond float's range: the double keeps it.
  ASSERT_EQ(zel_double_set(inst, 0, 1e300), 0);
  // The largest float is about 3.4e38, so only the double reader is asked here.
  EXPECT_EQ(zel_double(inst, 0), 1e300);
}

TEST_F(Attributes, StringsAreCopiedAndNeverNull) {
  char buffer[] = "abc";
  zel_string_set(inst, 23, buffer);
  buffer[0] = 'X';  // the caller's buffer may be reused at once
  EXPECT_STREQ(zel_string(inst, 23), "abc");
  const char* out = nullptr;
  EXPECT_EQ(zel_string_get(inst, 23, &out), ZEL_RC_SUCCESS);
  EXPECT_STREQ(out, "abc");

  zel_string_set(inst, 23, nullptr);
  ASSERT_NE(zel_string(inst, 23), nullptr);
  EXPECT_STREQ(zel_string(inst, 23), "");

  // Never-set attributes are the empty text too.
  ASSERT_NE(zel_string(inst, 0), nullptr);
  EXPECT_STREQ(zel_string(inst, 0), "");

  // Bytes are kept as they are, without conversion.
  zel_string_set(inst, 5, "\xC3\xA9\xFF");
  EXPECT_EQ(std::string(zel_string(inst, 5)), "\xC3\xA9\xFF");
}

TEST_F(Attributes, StringsOutOfRangeChangeNothing) {
  const Index rows[] = {{24, false}, {-1, false}, {100, false}, {0, true}, {23, true}};
  for (const Index& r : rows) {
    SCOPED_TRACE(describe(r.number));
    zel_string_set(inst, r.number, "abc");
    if (r.valid) {
      EXPECT_STREQ(zel_string(inst, r.number), "abc");
    } else {
      // Null marks a number out of range, while a valid number that was never set gives the empty
      // text. Callers can tell the two apart.
      EXPECT_EQ(zel_string(inst, r.number), nullptr);
    }
    const char* out = "untouched";
    EXPECT_EQ(zel_string_get(inst, r.number, &out),
              r.valid ? ZEL_RC_SUCCESS : ZEL_RC_INVALID_INDEX);
    EXPECT_STREQ(out, r.valid ? "abc" : "untouched");
  }
  for (int n = 1; n < 23; ++n) EXPECT_STREQ(zel_string(inst, n), "") << n;
}

TEST_F(Attributes, DataEntriesHoldCopiesEmptiesAndZeroLengthBuffers) {
  struct Case {
    const char* name;
    int number;
    int length;
    const char* data;
    int rc;
    bool present;          // buffer non-null afterwards
    std::string contents;  // afterwards, when present
  };
  // Each row starts from an entry holding "old".
  const Case cases[] = {
      {"three bytes", 0, 3, "abc", ZEL_RC_SUCCESS, true, "abc"},
      {"bytes with NULs", 1, 4, "a\0b\0", ZEL_RC_SUCCESS, true, std::string("a\0b\0", 4)},
      {"null data empties", 0, 5, nullptr, ZEL_RC_SUCCESS, false, ""},
      {"null data, length 0", 0, 0, nullptr, ZEL_RC_SUCCESS, false, ""},
      {"length 0, non-null data", 1, 0, "", ZEL_RC_SUCCESS, true, ""},
      {"negative length keeps the old", 0, -1, "abc", ZEL_RC_INVALID_SIZE, true, "old"},
      {"negative length with null", 1, -5, nullptr, ZEL_RC_INVALID_SIZE, true, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(zel_data_set(inst, c.number, 3, "old"), 0);
    // The length is judged before the pointer: null with length 5 empties the entry, but null with
    // -5 is refused and keeps "old".
    EXPECT_EQ(zel_data_set(inst, c.number, c.length, c.data), c.rc);
    int n = -7;
    const char* p = zel_data(inst, c.number, &n);
    if (c.present) {
      // Must stop the test on null, since the string built below reads n bytes from p.
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(n, static_cast<int>(c.contents.size()));
      // Compared by length, because "a\0b\0" is four bytes and a C string comparison would end
      // after the "a".
      EXPECT_EQ(std::string(p, static_cast<std::size_t>(n)), c.contents);
    } else {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(n, 0);
    }
  }
}

TEST_F(Attributes, DataOutOfRangeIsRefusedAndLeavesTheLengthAlone) {
  ASSERT_EQ(zel_data_set(inst, 1, 2, "xy"), 0);
  const int numbers[] = {2, -1, 45};
  for (int number : numbers) {
    SCOPED_TRACE(describe(number));
    EXPECT_EQ(zel_data_set(inst, number, 1, "a"), ZEL_RC_INVALID_INDEX);
    // The index is checked before the length.
    EXPECT_EQ(zel_data_set(inst, number, -1, "a"), ZEL_RC_INVALID_INDEX);
    int n = -7;
    EXPECT_EQ(zel_data(inst, number, &n), nullptr);
    // A refused number leaves n alone, unlike an empty entry, which sets it to 0.
    EXPECT_EQ(n, -7);
  }
  int n = 0;
  EXPECT_EQ(std::string(zel_data(inst, 1, &n), 2), "xy");
  // Entry 0 was never set, so the refused writes did not land there either.
  EXPECT_EQ(zel_data(inst, 0, &n), nullptr);
}

TEST_F(Attributes, DataIsCopiedFromTheCaller) {
  char bytes[] = {1, 2, 3};
  ASSERT_EQ(zel_data_set(inst, 0, 3, bytes), 0);
  bytes[0] = 9;
  int n = 0;
  const char* p = zel_data(inst, 0, &n);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(p[0], 1);
  EXPECT_NE(p, bytes);
}

// Needs no fixture, as no instance is involved. Number 0 is valid for each kind, so the errors
// come from the null instance alone, and the start values must survive the calls.
TEST(AttributesNullInstance, ReportOrGiveNothing) {
  int v = 5;
  double d = 5.0;
  float f = 5.0f;
  const char* s = "kept";
  int n = 5;
  EXPECT_EQ(zel_int_set(nullptr, 0, 1), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(zel_int_get(nullptr, 0, &v), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(zel_int(nullptr, 0), 0);
  EXPECT_EQ(zel_double_set(nullptr, 0, 1.0), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(zel_double_get(nullptr, 0, &d), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(zel_double(nullptr, 0), 0.0);
  EXPECT_EQ(zel_float_set(nullptr, 0, 1.0f), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(zel_float_get(nullptr, 0, &f), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(zel_float(nullptr, 0), 0.0f);
  EXPECT_EQ(zel_string_get(nullptr, 0, &s), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(zel_string(nullptr, 0), nullptr);
  zel_string_set(nullptr, 0, "x");  // must simply return
  EXPECT_EQ(zel_data_set(nullptr, 0, 1, "x"), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(zel_data(nullptr, 0, &n), nullptr);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(d, 5.0);
  EXPECT_EQ(f, 5.0f);
  EXPECT_STREQ(s, "kept");
  EXPECT_EQ(n, 5);
}

// All writes come before the first read. If two numbers shared a slot, the later write would win
// and the earlier number would read wrong; integer 3, for example, must still be 1003 after 4
// became 1004.
TEST_F(Attributes, EveryNumberHasItsOwnSlot) {
  for (int n = 0; n <= 44; ++n) zel_int_set(inst, n, 1000 + n);
  for (int n = 0; n <= 34; ++n) zel_double_set(inst, n, 0.5 + n);
  for (int n = 0; n <= 23; ++n) zel_string_set(inst, n, std::to_string(n).c_str());
  for (int n = 0; n <= 44; ++n) EXPECT_EQ(zel_int(inst, n), 1000 + n);
  for (int n = 0; n <= 34; ++n) EXPECT_EQ(zel_double(inst, n), 0.5 + n);
  for (int n = 0; n <= 23; ++n) EXPECT_EQ(std::string(zel_string(inst, n)), std::to_string(n));
}

namespace {
std::string seenInside;
void rememberChat(zel_instance instance, zel_event_t) {
  // Copied into a std::string because the instance empties both texts once the event is over; a
  // kept pointer could not show what the handler saw.
  seenInside = zel_string(instance, ZEL_CHAT_MESSAGE);
  seenInside += "|";
  seenInside += zel_string(instance, ZEL_AVATAR_NAME);
}
void ignoreEvent(zel_instance, zel_event_t) {}
}  // namespace

TEST_F(Attributes, ChatTextIsReadableOnlyInsideItsEvent) {
  // The world is entered by way of a ready universe connection, so these two steps must keep this
  // order.
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  FakeSocket& world = zeltest::enterPlainWorld(net, universe);
  zel_event_set(inst, ZEL_EVENT_CHAT, rememberChat);
  // This global outlives a single test run, so an old value could otherwise pass for a fresh one.
  seenInside.clear();
  net.deliverFrame(world, Body(ZEL_MSG_CHAT).str("Bob").str("hello there").i32(9).u8(0));
  // The frame carries the name before the text, while the handler joins them the other way round.
  EXPECT_EQ(seenInside, "hello there|Bob");
  EXPECT_STREQ(zel_string(inst, ZEL_CHAT_MESSAGE), "");
  EXPECT_STREQ(zel_string(inst, ZEL_AVATAR_NAME), "");
  EXPECT_EQ(zel_int(inst, ZEL_AVATAR_SESSION), 9);  // integers stay
  // A shorter line into the storage the longer one left: nothing of it shows.
  net.deliverFrame(world, Body(ZEL_MSG_CHAT).str("Al").str("hi").i32(9).u8(0));
  // If "hi" were written over "hello there" without its end mark, this would read "hillo there".
  EXPECT_EQ(seenInside, "hi|Al");
}

TEST_F(Attributes, ObjectClickKeepsTheClickersName) {
  FakeSocket& universe = zeltest::connectReadyUniverse(net, inst);
  FakeSocket& world = zeltest::enterPlainWorld(net, universe);
  zel_event_set(inst, ZEL_EVENT_OBJECT_CLICK, ignoreEvent);
  net.deliverFrame(world,
                   Body(ZEL_MSG_OBJECT_CLICK).i32(3).str("Ann").i32(77).f32(1).f32(2).f32(3));
  // Read after the event has returned: the name stays here, whereas a chat line's name is emptied.
  EXPECT_STREQ(zel_string(inst, ZEL_AVATAR_NAME), "Ann");
  EXPECT_EQ(zel_int(inst, ZEL_OBJECT_ID), 77);
  // The three floats differ, so a mix-up of the coordinates would show.
  EXPECT_EQ(zel_float(inst, ZEL_CLICK_HIT_Y), 2.0f);
}

TEST_F(Attributes, StringPointerStaysValidUntilTheAttributeIsWritten) {
  zel_string_set(inst, 7, "first");
  const char* p = zel_string(inst, 7);
  zel_string_set(inst, 8, "another attribute");
  // Same number as the string but another kind, so it must not touch the text p points to.
  zel_int_set(inst, 7, 1);
  EXPECT_STREQ(p, "first");
}

// An application may hand back what it read: the text must survive being
// copied onto itself, whether its storage is reused or replaced.
TEST_F(Attributes, AStringMayBeSetFromItsOwnText) {
  zel_string_set(inst, 7, "a longer first text");
  // Source and destination are the same storage here, so freeing or clearing it before the copy
  // would lose the text.
  zel_string_set(inst, 7, zel_string(inst, 7));
  EXPECT_STREQ(zel_string(inst, 7), "a longer first text");
  // A tail of itself: shorter, into the same storage.
  zel_string_set(inst, 7, zel_string(inst, 7) + 9);
  // Skipping 9 characters drops "a longer " and leaves 10, which move down within the storage they
  // are read from.
  EXPECT_STREQ(zel_string(inst, 7), "first text");
  // Longer than any storage it had: from another attribute, then back.
  const std::string big(5000, 'b');
  zel_string_set(inst, 8, big.c_str());
  // The source belongs to attribute 8, so it stays valid while attribute 7 grows to 5000
  // characters.
  zel_string_set(inst, 7, zel_string(inst, 8));
  EXPECT_EQ(std::string(zel_string(inst, 7)), big);
  zel_string_set(inst, 7, "");
  EXPECT_STREQ(zel_string(inst, 7), "");
  zel_string_set(inst, 7, "again");
  EXPECT_STREQ(zel_string(inst, 7), "again");
}

// Every short length is copied whole into storage a longer text left, also
// from its own text one byte on (overlapping).
TEST_F(Attributes, EveryLengthIsCopiedWholeIntoReusedStorage) {
  // 44 different characters, enough for the longest length of 40; as none repeats, a shifted or
  // misplaced byte shows.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH";
  for (std::size_t n = 0; n <= 40; ++n) {
    // Longer than any text tried and made of a character the alphabet lacks, so leftovers are easy
    // to spot.
    zel_string_set(inst, 9, std::string(64, '#').c_str());
    const std::string text = alphabet.substr(0, n);
    zel_string_set(inst, 9, text.c_str());
    ASSERT_EQ(std::string(zel_string(inst, 9)), text) << n;
    // An empty text has no first character to skip; one byte on would lie past its end mark.
    if (n == 0) continue;
    // For n = 3, "abc" becomes "bc": each byte moves down by one, so it must be read before it is
    // overwritten. For n = 1 the result is empty.
    zel_string_set(inst, 9, zel_string(inst, 9) + 1);
    ASSERT_EQ(std::string(zel_string(inst, 9)), text.substr(1)) << n;
  }
}
