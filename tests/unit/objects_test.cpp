// SPDX-License-Identifier: Apache-2.0
// Objects, cells and terrain through the fake back end: exact request
// bodies, the records they leave, and the decoding of what the world sends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "session_fixture.h"

using zeltest::Body;
using zeltest::Bytes;
using zeltest::CallbackCall;
using zeltest::framed;
using zeltest::hex;
using zeltest::result;
using zeltest::SessionTest;
using zeltest::toHex;

namespace {

// Float fields as they appear on the wire in the object bodies below.
const char* const kFloats =
    "3F 80 00 00 40 00 00 00 40 40 00 00 3F 00 00 00 3E 80 00 00 BF 80 00 00";
// The four bytes are 90.0f. The angle is kept apart from the six floats because load sends it
// right after them, while add and change send it only after the texts and data.
const char* const kAngle = "42 B4 00 00";
// These are 1.0, 2.0 and 3.0 again, this time as 8-byte doubles. The object bodies carry the
// position twice, as floats near the front and as doubles at the very end.
const char* const kDoubles =
    "3F F0 00 00 00 00 00 00 40 00 00 00 00 00 00 00 40 08 00 00 00 00 00 00";

// Fixture for the object tests. Its helpers only fill attributes and send nothing, so a test picks
// the request and can reuse the same attributes for several requests in a row.
class Objects : public SessionTest {
 protected:
  // Gives each field a value that can be told apart in a hex dump, so a swapped pair of fields
  // shows up as a mismatch. Changing a value here means changing kFloats, kAngle, kDoubles and the
  // texts expected in AddChangeAndLoadBodies, and the untouched values that
  // FailedGetLeavesEveryObjectAttributeAlone looks for.
  void setObject() {
    zel_int_set(i, ZEL_OBJECT_ID, 9);
    zel_int_set(i, ZEL_OBJECT_TYPE, 300);  // only its low byte, 2C, is sent
    zel_int_set(i, ZEL_OBJECT_TIME, 0x11);
    zel_int_set(i, ZEL_OBJECT_OWNER, 0x22);
    const double values[] = {1.0, 2.0, 3.0, 0.5, 0.25, -1.0, 90.0};
    // Relies on seven consecutive attribute numbers starting at ZEL_OBJECT_X: three for the
    // position, three for the rotation, then the angle. Renumbering them would send these values
    // to the wrong attributes.
    for (int n = 0; n < 7; ++n) zel_double_set(i, ZEL_OBJECT_X + n, values[n]);
    zel_string_set(i, ZEL_OBJECT_MODEL, "m");
    zel_string_set(i, ZEL_OBJECT_DESCRIPTION, "d");
    zel_string_set(i, ZEL_OBJECT_ACTION, "a");
    zel_data_set(i, ZEL_OBJECT_DATA, 2, "\x01\x02");
  }

  // A failed ASSERT inside a helper returns only from the helper, so the calling test would carry
  // on with the data it had before.
  void setData(std::size_t length) {
    const std::string bytes(length, 'z');
    ASSERT_EQ(zel_data_set(i, ZEL_OBJECT_DATA, static_cast<int>(length), bytes.data()), 0);
  }
};

}  // namespace

// ---------------------------------------------------------------- object requests

TEST_F(Objects, AddChangeAndLoadBodies) {
  enterPlainWorld();
  setObject();
  // Each text has a one-byte length in front (01 6D is "m"), in the order model, description,
  // action. The data has a two-byte length: 00 02, then 01 02.
  const std::string texts = "01 6D 01 64 01 61 00 02 01 02";
  EXPECT_EQ(zel_object_add(i), 0);
  // After the request code 0A come the four-byte transaction id, 0 for the first request, and the
  // type byte. The object id 9, the time and the owner are set but do not appear in an add.
  EXPECT_EQ(toHex(onlyFrame(*world)), std::string("0A 00 00 00 00 2C ") + kFloats + " " + texts +
                                          " " + kAngle + " " + kDoubles);
  EXPECT_EQ(zel_object_change(i), 0);
  // The id has moved on to 1, and the object id 9 now stands between it and the type. Those four
  // extra bytes are the only difference in layout from add.
  EXPECT_EQ(toHex(onlyFrame(*world)), std::string("0B 00 00 00 01 00 00 00 09 2C ") + kFloats +
                                          " " + texts + " " + kAngle + " " + kDoubles);
  // Load: owner before time, and the angle before the texts.
  EXPECT_EQ(zel_object_load(i), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), std::string("23 00 00 00 02 2C 00 00 00 22 00 00 00 11 ") +
                                          kFloats + " " + kAngle + " " + texts + " " + kDoubles);
  EXPECT_EQ(zel_object_delete(i, 5), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), "0C 00 00 00 03 00 00 00 05");
  // A negative object id is not rejected locally; it goes out as FF FF FF FF.
  EXPECT_EQ(zel_object_get(i, -1), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), "1D 00 00 00 04 FF FF FF FF");
  // Add, change, load, delete and get each leave one record, and all five remain because no result
  // has been delivered.
  EXPECT_EQ(self()->worldRecordCount(), 5u);
}

TEST_F(Objects, ClickAndBumpsCarryNoTransaction) {
  enterPlainWorld();
  EXPECT_EQ(zel_object_click(i, 5, 7, 1.0f, 2.0f, 3.0f), 0);
  // Looks at the raw bytes, length prefix included: 00 15 is 21, made of 1 code byte, 4 for the 5,
  // 12 for three floats and 4 for the 7. The 7 is passed before the coordinates but travels after
  // them.
  EXPECT_EQ(toHex(net.takeSent(*world)),
            "00 15 10 00 00 00 05 3F 80 00 00 40 00 00 00 40 40 00 00 00 00 00 07");
  EXPECT_EQ(zel_object_bump_begin(i, 5, 7), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), "21 00 00 00 05 00 00 00 07");
  EXPECT_EQ(zel_object_bump_end(i, -5, 7), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), "22 FF FF FF FB 00 00 00 07");
  // With no record there is nothing for a later result to match, and the next transaction id is
  // still 0, so these calls can be mixed with recorded requests without shifting their ids.
  EXPECT_EQ(self()->worldRecordCount(), 0u);
  EXPECT_EQ(self()->peekWorldTransactionID(), 0);
}

// No world has been entered here, so each request must stop before it takes an id or leaves a
// record. Compare the next test, where the world exists but is not ready.
TEST_F(Objects, NothingIsRecordedWithoutAWorld) {
  EXPECT_EQ(zel_object_add(i), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_object_change(i), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_object_load(i), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_object_delete(i, 1), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_object_get(i, 1), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_object_click(i, 1, 1, 0, 0, 0), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_object_bump_begin(i, 1, 1), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_object_bump_end(i, 1, 1), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_query_cell(i, 1, 1), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_terrain_query(i, 0, 0, nullptr), ZEL_RC_NOT_IN_WORLD);
  zel_terrain_cell_t cells[64] = {};
  EXPECT_EQ(zel_terrain_node_set(i, 0, 0, 0, 0, cells), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(self()->worldRecordCount(), 0u);
  EXPECT_EQ(self()->peekWorldTransactionID(), 0);
  // A null instance has its own code, distinct from the one for having no world.
  EXPECT_EQ(zel_object_add(nullptr), ZEL_RC_INVALID_INDEX);
}

// The return code is the same as without a world, but the state left behind differs: add, delete
// and get have each stored a record by the time the send is refused. The cell query and the click
// store none, hence 3 records from five calls.
TEST_F(Objects, UnreadyWorldKeepsTheRecordOfARefusedSend) {
  enterPlainWorld();
  self()->worldReady = false;
  EXPECT_EQ(zel_object_add(i), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_object_delete(i, 1), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_object_get(i, 1), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_query_cell(i, 1, 1), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(zel_object_click(i, 1, 1, 0, 0, 0), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(self()->worldRecordCount(), 3u);
  EXPECT_EQ(net.takeSent(*world), "");
}

TEST_F(Objects, TextLimitsAreCheckedBeforeAnIdIsTaken) {
  enterPlainWorld();
  const std::string max(255, 't');
  const std::string over(256, 't');
  zel_string_set(i, ZEL_OBJECT_MODEL, max.c_str());
  EXPECT_EQ(zel_object_add(i), 0);
  // The model text starts at offset 30: 1 code byte, 4 for the id, 1 for the type and 24 for six
  // floats. Its length byte FF is 255, the largest a single byte can hold, which is why 256
  // characters are refused.
  EXPECT_EQ(onlyFrame(*world).substr(30, 256), "\xFF" + max);
  for (int text : {ZEL_OBJECT_MODEL, ZEL_OBJECT_DESCRIPTION, ZEL_OBJECT_ACTION}) {
    SCOPED_TRACE(text);
    // Empties the model, which still holds 255 characters on the first pass, so that only the text
    // under test is too long. When the model itself is under test, the next line overwrites it
    // again.
    zel_string_set(i, ZEL_OBJECT_MODEL, "");
    zel_string_set(i, text, over.c_str());
    EXPECT_EQ(zel_object_add(i), ZEL_RC_STRING_TOO_LONG);
    EXPECT_EQ(zel_object_change(i), ZEL_RC_STRING_TOO_LONG);
    EXPECT_EQ(zel_object_load(i), ZEL_RC_STRING_TOO_LONG);
    zel_string_set(i, text, "");
  }
  EXPECT_EQ(net.takeSent(*world), "");
  // Nine refused calls have moved nothing: the next id is 1 and the one record is that of the add
  // that fitted.
  EXPECT_EQ(self()->peekWorldTransactionID(), 1);
  EXPECT_EQ(self()->worldRecordCount(), 1u);
}

// Fixed fields: add 63 bytes, change 67, load 71; the rest of the 65,535 is data.
TEST_F(Objects, DataUpToTheFrameLimitIsSentAndBeyondItRefused) {
  enterPlainWorld();
  // The fixed part of add is 1 code byte, 4 for the id, 1 for the type, 24 for floats, 3 text
  // lengths, 2 for the data length, 4 for the angle and 24 for doubles: 63. Change adds the 4-byte
  // object id, load adds owner and time. The sums hold only while all three texts are empty, so no
  // test step here may set one.
  struct Case {
    const char* name;
    int (*request)(zel_instance);
    std::size_t fixed;
  };
  const Case cases[] = {{"add", zel_object_add, 63},
                        {"change", zel_object_change, 67},
                        {"load", zel_object_load, 71}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t fits = 65535 - c.fixed;
    // One byte too many for the whole frame, though the data alone would still fit its two-byte
    // length: for add, 65,535 - 63 + 1 = 65,473 bytes. This reaches the check on the total size.
    setData(fits + 1);
    const int id = self()->peekWorldTransactionID();
    EXPECT_EQ(c.request(i), ZEL_RC_INVALID_SIZE);
    EXPECT_STREQ(zel_error_detail(i),
                 "a message of 65536 bytes is over the 65,535-byte frame limit and was not sent");
    // Now the data by itself is over 65,535 bytes, which is caught by a different check with its
    // own detail text. The return code is the same, so only the text tells the two apart.
    setData(70000);
    EXPECT_EQ(c.request(i), ZEL_RC_INVALID_SIZE);
    EXPECT_STREQ(zel_error_detail(i), "object data over 65,535 bytes");
    EXPECT_EQ(net.takeSent(*world), "");
    EXPECT_EQ(self()->peekWorldTransactionID(), id);

    setData(fits);
    EXPECT_EQ(c.request(i), 0);
    const Bytes sent = net.takeSent(*world);
    // The body of 65,535 bytes plus the two-byte length prefix, which is then at its maximum, FF
    // FF.
    ASSERT_EQ(sent.size(), 65537u);
    EXPECT_EQ(toHex(sent.substr(0, 2)), "FF FF");
    EXPECT_EQ(self()->peekWorldTransactionID(), id + 1);
  }
  EXPECT_EQ(self()->worldRecordCount(), 3u);
}

// ---------------------------------------------------------------- object results

TEST_F(Objects, ChangeAndDeleteResultsGiveBackTheRecordedId) {
  enterPlainWorld();
  zel_int_set(i, ZEL_OBJECT_ID, 31);
  ASSERT_EQ(zel_object_change(i), 0);
  ASSERT_EQ(zel_object_delete(i, 5), 0);
  // Overwrites the attribute after both requests, so the ids seen below can only have come from
  // the records.
  zel_int_set(i, ZEL_OBJECT_ID, 99);
  // Answers the second request first, which shows that results are matched by transaction id and
  // not by order. The 77 in the body is ignored: the delete gives back the 5 it was called with.
  net.deliverFrame(*world, result(1, 0).i32(77));
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_ID), 5);
  net.deliverFrame(*world, result(0, 2));
  // The recorded id comes back for a failed change too; here result 2 is reported as
  // ZEL_RC_NOT_ALLOWED.
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_ID), 31);
  ASSERT_EQ(rec.callbacks.size(), 2u);
  EXPECT_EQ(rec.callbacks[0].callback, ZEL_CALLBACK_OBJECT_DELETE);
  EXPECT_EQ(rec.callbacks[1].result, ZEL_RC_NOT_ALLOWED);
}

TEST_F(Objects, LoadResultWithoutAnIdGivesZero) {
  enterPlainWorld();
  // A value other than zero, so that the 0 checked below must have been written by the result.
  // Load has no recorded object id to fall back on, unlike change and delete.
  zel_int_set(i, ZEL_OBJECT_ID, 99);
  ASSERT_EQ(zel_object_load(i), 0);
  net.deliverFrame(*world, result(0, 0));
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_ID), 0);
  ASSERT_EQ(rec.callbacks.size(), 1u);
  EXPECT_EQ(rec.callbacks[0].result, 0);
}

TEST_F(Objects, GetResultFillsEveryObjectAttributeAndKeepsTheTexts) {
  enterPlainWorld();
  ASSERT_EQ(zel_object_get(i, 12), 0);
  // The texts arrive as model, action, description, whereas requests send model, description,
  // action. The position comes twice, and the closing doubles win: X ends as 10.125, not 1.5.
  net.deliverFrame(*world, result(0, 0)
                               .i32(12)
                               .u8(7)
                               .f32(1.5f)
                               .f32(2.5f)
                               .f32(3.5f)
                               .f32(0.1f)
                               .f32(0.2f)
                               .f32(0.3f)
                               .f32(45.0f)
                               .i32(1000)
                               .i32(2000)
                               .str("mod")
                               .str("act")
                               .str("desc")
                               .lstr("DATA")
                               .f64(10.125)
                               .f64(20.25)
                               .f64(30.5));
  ASSERT_EQ(rec.callbacks.size(), 1u);
  EXPECT_EQ(rec.callbacks[0].result, 0);
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_ID), 12);
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_TYPE), 7);
  EXPECT_EQ(zel_double(i, ZEL_OBJECT_X), 10.125);
  EXPECT_EQ(zel_double(i, ZEL_OBJECT_Y), 20.25);
  EXPECT_EQ(zel_double(i, ZEL_OBJECT_Z), 30.5);
  // The rotation exists only as a float on the wire. Widening 0.1f does not give the double 0.1,
  // so the expected value has to go through float as well.
  EXPECT_EQ(zel_double(i, ZEL_OBJECT_ROTATION_X), static_cast<double>(0.1f));
  EXPECT_EQ(zel_double(i, ZEL_OBJECT_ROTATION_Z), static_cast<double>(0.3f));
  EXPECT_EQ(zel_double(i, ZEL_OBJECT_ROTATION_ANGLE), 45.0);
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_TIME), 1000);
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_OWNER), 2000);
  EXPECT_EQ(str(ZEL_OBJECT_MODEL), "mod");
  EXPECT_EQ(str(ZEL_OBJECT_ACTION), "act");
  EXPECT_EQ(str(ZEL_OBJECT_DESCRIPTION), "desc");
  int length = 0;
  const char* data = zel_data(i, ZEL_OBJECT_DATA, &length);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(data, static_cast<std::size_t>(length)), "DATA");
}

TEST_F(Objects, FailedGetLeavesEveryObjectAttributeAlone) {
  enterPlainWorld();
  setObject();
  ASSERT_EQ(zel_object_get(i, 12), 0);
  // The body carries an id, a type, a coordinate and a text even though the result is a failure,
  // so the test would notice if any of them were decoded before the result is checked.
  net.deliverFrame(*world, result(0, 1).i32(12).u8(7).f32(1.5f).str("x"));
  ASSERT_EQ(rec.callbacks.size(), 1u);
  EXPECT_EQ(rec.callbacks[0].result, ZEL_RC_OBJECT_GET_REFUSED);
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_ID), 9);
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_TYPE), 300);
  EXPECT_EQ(zel_double(i, ZEL_OBJECT_X), 1.0);
  EXPECT_EQ(str(ZEL_OBJECT_MODEL), "m");
  int length = 0;
  zel_data(i, ZEL_OBJECT_DATA, &length);
  EXPECT_EQ(length, 2);
}

// ---------------------------------------------------------------- incoming objects

TEST_F(Objects, IncomingRecordTextsComeModelActionDescriptionAndLastOnlyInTheEvent) {
  enterPlainWorld();
  for (int type : {ZEL_MSG_OBJECT, ZEL_MSG_OBJECT_CHANGE}) {
    SCOPED_TRACE(type);
    rec.clear();
    std::string inside;
    // Reads the texts while the event is running, the only moment they are available; after
    // delivery they are empty. The handler refers to a string local to this pass, so it must be
    // set anew before each delivery.
    rec.onEvent = [&](zel_instance inst, int) {
      inside = std::string(zel_string(inst, ZEL_OBJECT_MODEL)) + "|" +
               zel_string(inst, ZEL_OBJECT_ACTION) + "|" + zel_string(inst, ZEL_OBJECT_DESCRIPTION);
    };
    net.deliverFrame(*world, Body(static_cast<unsigned char>(type))
                                 .i32(33)
                                 .str("m")
                                 .str("a")
                                 .str("d")
                                 .f32(1.5f)
                                 .f32(2.5f)
                                 .f32(3.5f)
                                 .f32(4.0f)
                                 .f32(5.0f)
                                 .f32(6.0f)
                                 .i32(111)
                                 .i32(222)
                                 .u8(250)
                                 .lstr(std::string("\0\1", 2))
                                 .f32(7.0f)
                                 .i32(44)
                                 .f64(100.125)
                                 .f64(200.25)
                                 .f64(300.5));
    EXPECT_EQ(rec.events, std::vector<int>{type == ZEL_MSG_OBJECT ? ZEL_EVENT_OBJECT
                                                                  : ZEL_EVENT_OBJECT_CHANGE});
    EXPECT_EQ(inside, "m|a|d");
    EXPECT_EQ(str(ZEL_OBJECT_MODEL), "");
    EXPECT_EQ(str(ZEL_OBJECT_ACTION), "");
    EXPECT_EQ(str(ZEL_OBJECT_DESCRIPTION), "");
    EXPECT_EQ(zel_int(i, ZEL_OBJECT_ID), 33);
    // The doubles at the end of the record replace the float position sent earlier, so X is
    // 100.125 and not 1.5.
    EXPECT_EQ(zel_double(i, ZEL_OBJECT_X), 100.125);
    EXPECT_EQ(zel_double(i, ZEL_OBJECT_Z), 300.5);
    EXPECT_EQ(zel_double(i, ZEL_OBJECT_ROTATION_Y), 5.0);
    EXPECT_EQ(zel_double(i, ZEL_OBJECT_ROTATION_ANGLE), 7.0);
    EXPECT_EQ(zel_int(i, ZEL_OBJECT_TIME), 111);
    EXPECT_EQ(zel_int(i, ZEL_OBJECT_OWNER), 222);
    EXPECT_EQ(zel_int(i, ZEL_OBJECT_TYPE), 250);
    EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 44);
    int length = 0;
    const char* data = zel_data(i, ZEL_OBJECT_DATA, &length);
    ASSERT_NE(data, nullptr);
    // The explicit length matters: the data begins with a zero byte, and a plain C string would
    // compare as empty.
    EXPECT_EQ(std::string(data, static_cast<std::size_t>(length)), std::string("\0\1", 2));
  }
}

TEST_F(Objects, ShortIncomingRecordKeepsItsFloatsAndClearsTheSession) {
  enterPlainWorld();
  zel_int_set(i, ZEL_AVATAR_SESSION, 70);
  zel_int_set(i, ZEL_OBJECT_OWNER, 5);
  zel_int_set(i, ZEL_OBJECT_TYPE, 6);
  zel_data_set(i, ZEL_OBJECT_DATA, 3, "abc");
  // Ends right after the session: the position stays at float precision.
  net.deliverFrame(*world, Body(ZEL_MSG_OBJECT)
                               .i32(1)
                               .str("m")
                               .str("a")
                               .str("d")
                               .f32(1.1f)
                               .f32(2.2f)
                               .f32(3.3f)
                               .f32(0)
                               .f32(0)
                               .f32(0)
                               .i32(1)
                               .i32(2)
                               .u8(3)
                               .lstr("")
                               .f32(0)
                               .i32(9));
  // Without the trailing doubles X keeps the widened float 1.1f, which differs from the double
  // 1.1.
  EXPECT_EQ(zel_double(i, ZEL_OBJECT_X), static_cast<double>(1.1f));
  EXPECT_EQ(zel_double(i, ZEL_OBJECT_Z), static_cast<double>(3.3f));
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 9);
  // Starts at -1 so that the 0 expected below proves the call wrote the length.
  int length = -1;
  EXPECT_NE(zel_data(i, ZEL_OBJECT_DATA, &length), nullptr);  // empty, not absent
  EXPECT_EQ(length, 0);

  // Ends after the time: owner and type keep their values, the data and the
  // session do not.
  zel_int_set(i, ZEL_AVATAR_SESSION, 70);
  zel_data_set(i, ZEL_OBJECT_DATA, 3, "abc");
  zel_int_set(i, ZEL_OBJECT_OWNER, 5);
  // The body stops after the time, 8. Owner keeps the 5 set just above, and type keeps the 3 left
  // by the previous message rather than the 6 set at the start. Data and session are reset
  // although the body never reaches them, and the event is still raised.
  net.deliverFrame(*world, Body(ZEL_MSG_OBJECT)
                               .i32(1)
                               .str("")
                               .str("")
                               .str("")
                               .f32(0)
                               .f32(0)
                               .f32(0)
                               .f32(0)
                               .f32(0)
                               .f32(0)
                               .i32(8));
  EXPECT_EQ(rec.count(ZEL_EVENT_OBJECT), 2);
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_TIME), 8);
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_OWNER), 5);
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_TYPE), 3);
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 0);
  zel_data(i, ZEL_OBJECT_DATA, &length);
  EXPECT_EQ(length, 0);
}

TEST_F(Objects, IncomingDeleteClickAndBumps) {
  enterPlainWorld();
  net.deliverFrame(*world, Body(ZEL_MSG_OBJECT_DELETE).i32(12).i32(4));
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_ID), 12);
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 4);
  // A delete without its second field gives session 0 instead of leaving the earlier 4, and an
  // empty body gives 0 for both. All three forms raise the event.
  net.deliverFrame(*world, Body(ZEL_MSG_OBJECT_DELETE).i32(13));
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_ID), 13);
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 0);
  net.deliverFrame(*world, Body(ZEL_MSG_OBJECT_DELETE));
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_ID), 0);
  EXPECT_EQ(rec.count(ZEL_EVENT_OBJECT_DELETE), 3);

  // The clicking avatar's name stays after the event.
  net.deliverFrame(
      *world, Body(ZEL_MSG_OBJECT_CLICK).i32(6).str("Ann").i32(14).f32(1.0f).f32(2.0f).f32(3.0f));
  EXPECT_EQ(rec.events.back(), ZEL_EVENT_OBJECT_CLICK);
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 6);
  EXPECT_EQ(str(ZEL_AVATAR_NAME), "Ann");
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_ID), 14);
  EXPECT_EQ(zel_double(i, ZEL_CLICK_HIT_Z), 3.0);
  // A click cut off after the session clears the name but leaves the object id 14 and the hit
  // position from the click before, so those values may be stale when the event runs.
  net.deliverFrame(*world, Body(ZEL_MSG_OBJECT_CLICK).i32(7));
  EXPECT_EQ(rec.count(ZEL_EVENT_OBJECT_CLICK), 2);
  EXPECT_EQ(str(ZEL_AVATAR_NAME), "");
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_ID), 14);
  EXPECT_EQ(zel_double(i, ZEL_CLICK_HIT_Z), 3.0);

  rec.clear();
  // A bump needs both four-byte fields. Bodies with 4 and with 7 bytes after the code raise no
  // event and store nothing, not even the complete first field: the session stays at the 7 from
  // the last click.
  for (int type : {ZEL_MSG_OBJECT_BUMP_BEGIN, ZEL_MSG_OBJECT_BUMP_END}) {
    net.deliverFrame(*world, Body(static_cast<unsigned char>(type)).i32(1));
    net.deliverFrame(*world, Body(static_cast<unsigned char>(type)).i32(1).u8(0).u8(0).u8(0));
  }
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 7);
  net.deliverFrame(*world, Body(ZEL_MSG_OBJECT_BUMP_BEGIN).i32(21).i32(22));
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 21);
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_ID), 22);
  net.deliverFrame(*world, Body(ZEL_MSG_OBJECT_BUMP_END).i32(23).i32(24));
  EXPECT_EQ(zel_int(i, ZEL_AVATAR_SESSION), 23);
  EXPECT_EQ(zel_int(i, ZEL_OBJECT_ID), 24);
  EXPECT_EQ(rec.events, (std::vector<int>{ZEL_EVENT_OBJECT_BUMP_BEGIN, ZEL_EVENT_OBJECT_BUMP_END}));
}

// ---------------------------------------------------------------- cells

class Cells : public SessionTest {};

TEST_F(Cells, QueryBodiesAndCellEnds) {
  enterPlainWorld();
  EXPECT_EQ(zel_query_cell(i, 3, -2), 0);
  EXPECT_EQ(zel_query_cell(i, 3, -2), 0);
  const std::vector<Bytes> frames = net.takeFrames(*world);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(toHex(frames[0]), "06 00 00 00 03 FF FF FF FE 00 00 00 00");
  // The two frames are identical because a cell query carries no transaction id, and the repeated
  // query is sent again rather than dropped. The last four bytes are the revision, 0 for the plain
  // call.
  EXPECT_EQ(frames[1], frames[0]);
  EXPECT_EQ(zel_query_cell_revision(i, 1, 2, -7), 0);
  EXPECT_EQ(toHex(onlyFrame(*world)), "06 00 00 00 01 00 00 00 02 FF FF FF F9");
  EXPECT_EQ(self()->worldRecordCount(), 0u);

  net.deliverFrame(*world, hex("06 00 00 00 03 FF FF FF FE 00 00 00 07 01"));
  EXPECT_EQ(rec.events, std::vector<int>{ZEL_EVENT_CELL_END});
  EXPECT_EQ(zel_int(i, ZEL_CELL_X), 3);
  EXPECT_EQ(zel_int(i, ZEL_CELL_Z), -2);
  EXPECT_EQ(zel_int(i, ZEL_CELL_REVISION), 7);
  EXPECT_EQ(zel_int(i, ZEL_CELL_STATUS), 1);
  // A shortened cell end still raises its event, and the missing fields read as 0 instead of
  // keeping the -2 and 1 of the message before.
  net.deliverFrame(*world, hex("06 00 00 00 05"));
  EXPECT_EQ(zel_int(i, ZEL_CELL_X), 5);
  EXPECT_EQ(zel_int(i, ZEL_CELL_Z), 0);
  EXPECT_EQ(zel_int(i, ZEL_CELL_STATUS), 0);
  net.deliverFrame(*world, hex("06"));
  EXPECT_EQ(zel_int(i, ZEL_CELL_X), 0);
  EXPECT_EQ(zel_int(i, ZEL_CELL_REVISION), 0);
  EXPECT_EQ(rec.count(ZEL_EVENT_CELL_END), 3);
}

// ---------------------------------------------------------------- terrain

class Terrain : public SessionTest {
 protected:
  // Every node and cell gets its own height, as k stays below 100. The largest, 15 * 100 + 63 +
  // 0.5 = 1563.5, is exact in a float, so tests can compare for equality.
  static float height(int node, int k) { return static_cast<float>(node * 100 + k) + 0.5f; }
  // The largest value, 15 * 1000 + 63 = 15063, fits the 16 bits used on the wire.
  static unsigned texture(int node, int k) { return static_cast<unsigned>(node * 1000 + k); }

  // An answer with the given revision per node (z outer, x inner); nodes
  // with a revision of 0 or more carry their 64 cells.
  static Body answer(int id, int tileX, int tileZ, const std::vector<int>& revisions) {
    Body b(ZEL_MSG_TERRAIN_QUERY);
    b.i32(id).i32(12345).i32(tileX).i32(tileZ);
    for (std::size_t node = 0; node < revisions.size(); ++node) {
      b.i32(revisions[node]);
      // A skipped node is just its negative revision, with no cells, so the next revision follows
      // at once.
      if (revisions[node] < 0) continue;
      for (int k = 0; k < 64; ++k)
        b.f32(height(static_cast<int>(node), k)).u16(texture(static_cast<int>(node), k));
    }
    return b;
  }

  // What each node event saw, and where the callback came.
  std::vector<std::string> log;
  // Must be called before the answer is delivered. Events and callbacks go into the same log,
  // which is what lets a test check their relative order.
  void watch() {
    rec.onEvent = [&](zel_instance inst, int event) {
      if (event != ZEL_EVENT_TERRAIN_NODE) return;
      int length = 0;
      const char* data = zel_data(inst, ZEL_TERRAIN_NODE_DATA, &length);
      EXPECT_EQ(length, 512);
      // Copies the 512 bytes (64 cells of 8) during the event, since the next node's event
      // presents its own cells through the same attribute.
      blocks.push_back(Bytes(data, static_cast<std::size_t>(length)));
      log.push_back(std::to_string(zel_int(inst, ZEL_TERRAIN_TILE_X)) + "," +
                    std::to_string(zel_int(inst, ZEL_TERRAIN_TILE_Z)) + " " +
                    std::to_string(zel_int(inst, ZEL_TERRAIN_NODE_X)) + "," +
                    std::to_string(zel_int(inst, ZEL_TERRAIN_NODE_Z)) + " r" +
                    std::to_string(zel_int(inst, ZEL_TERRAIN_NODE_REVISION)));
    };
    rec.onCallback = [&](zel_instance, const CallbackCall& c) {
      log.push_back("callback " + std::to_string(c.callback) + " " + std::to_string(c.result) +
                    " ref " + std::to_string(c.reference));
    };
  }
  std::vector<Bytes> blocks;

  static zel_terrain_cell_t cellOf(const Bytes& block, int k) {
    zel_terrain_cell_t cell;
    // Copies the cell out instead of casting the pointer, because a byte string gives no alignment
    // guarantee for the struct. The 8 is the size of one cell in memory; on the wire a cell takes
    // 6 bytes.
    std::memcpy(&cell, block.data() + 8 * k, sizeof cell);
    return cell;
  }
};

TEST_F(Terrain, QueryCarriesTheRevisionsInMemoryOrder) {
  enterPlainWorld();
  int revisions[4][4];
  for (int a = 0; a < 4; ++a) {
    // Fills -1 to 14 in memory order, so any transposition of the two indexes changes the bytes.
    // The -1 appears as the FF FF FF FF that ends the fixed part of the expected text.
    for (int b = 0; b < 4; ++b) revisions[a][b] = a * 4 + b - 1;
  }
  EXPECT_EQ(zel_terrain_query(i, 2, -3, revisions), 0);
  std::string expected = "1A 00 00 00 00 00 00 00 02 FF FF FF FD FF FF FF FF";
  for (int n = 0; n < 15; ++n)
    expected += " 00 00 00 " + toHex(std::string(1, static_cast<char>(n)));
  EXPECT_EQ(toHex(onlyFrame(*world)), expected);
  EXPECT_EQ(zel_terrain_query(i, 0, 0, nullptr), 0);
  // A null table is sent as 16 zero revisions: 8 zero bytes for the tile, then 64 for the table.
  EXPECT_EQ(onlyFrame(*world), hex("1A 00 00 00 01") + Bytes(8 + 64, '\0'));
  EXPECT_EQ(self()->worldRecordCount(), 2u);
}

TEST_F(Terrain, NodeSetIsA405ByteFrame) {
  enterPlainWorld();
  zel_terrain_cell_t cells[64];
  std::memset(cells, 0xEE, sizeof cells);  // the padding is never sent
  for (int k = 0; k < 64; ++k) {
    cells[k].height = static_cast<float>(k);
    cells[k].texture = static_cast<unsigned short>(0x100 + k);
  }
  EXPECT_EQ(zel_terrain_node_set(i, 1, -1, 260, 3, cells), 0);
  const Bytes sent = net.takeSent(*world);
  // 21 bytes up to the first cell plus 64 cells of 6 bytes is 405. The prefix 01 93 is 403, as it
  // does not count its own two bytes.
  ASSERT_EQ(sent.size(), 405u);
  // The node numbers are sent as single bytes, so 260 (0x104) goes out as 04.
  EXPECT_EQ(toHex(sent.substr(0, 21)),
            "01 93 1B 00 00 00 00 00 00 00 01 FF FF FF FF 04 03 00 00 00 00");
  EXPECT_EQ(toHex(sent.substr(21, 6)), "00 00 00 00 01 00");           // cell 0: 0.0f, 0x0100
  EXPECT_EQ(toHex(sent.substr(21 + 6 * 63, 6)), "42 7C 00 00 01 3F");  // cell 63: 63.0f, 0x013F
  EXPECT_EQ(self()->worldRecordCount(), 1u);

  // Null cells are refused before an id is taken or a record made: one record and next id 1, both
  // from the call above.
  EXPECT_EQ(zel_terrain_node_set(i, 1, -1, 0, 0, nullptr), ZEL_RC_FAILED);
  EXPECT_EQ(net.takeSent(*world), "");
  EXPECT_EQ(self()->worldRecordCount(), 1u);
  EXPECT_EQ(self()->peekWorldTransactionID(), 1);
}

TEST_F(Terrain, AnswerRaisesPresentNodesInOrderThenTheCallback) {
  enterPlainWorld();
  watch();
  zel_int_set(i, ZEL_REFERENCE_NUMBER, 8);
  ASSERT_EQ(zel_terrain_query(i, 4, 5, nullptr), 0);
  std::vector<int> revisions(16, -1);
  // Revision 0 counts as present; only negative ones are skipped. Index n stands for node x = n %
  // 4, z = n / 4, so 4 is node 0,1 and 15 is node 3,3.
  revisions[0] = 0;
  revisions[1] = 3;
  revisions[4] = 7;
  revisions[15] = 2;
  net.deliverFrame(*world, answer(0, 4, 5, revisions));
  EXPECT_EQ(log, (std::vector<std::string>{"4,5 0,0 r0", "4,5 1,0 r3", "4,5 0,1 r7", "4,5 3,3 r2",
                                           "callback 6 0 ref 8"}));
  EXPECT_EQ(self()->worldRecordCount(), 0u);
  ASSERT_EQ(blocks.size(), 4u);
  const int nodes[] = {0, 1, 4, 15};
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    for (int k = 0; k < 64; ++k) {
      const zel_terrain_cell_t cell = cellOf(blocks[b], k);
      EXPECT_EQ(cell.height, height(nodes[b], k));
      EXPECT_EQ(cell.texture, texture(nodes[b], k));
      // The last two bytes of each 8-byte cell are padding and must read as zero, so the block has
      // no undefined bytes.
      EXPECT_EQ(blocks[b][8 * k + 6], 0);
      EXPECT_EQ(blocks[b][8 * k + 7], 0);
    }
  }
}

TEST_F(Terrain, AllNodesSkippedStillCompletesAndUnknownIdsCompleteNothing) {
  enterPlainWorld();
  watch();
  ASSERT_EQ(zel_terrain_query(i, 0, 0, nullptr), 0);
  net.deliverFrame(*world, answer(0, 0, 0, std::vector<int>(16, -1)));
  EXPECT_EQ(log, (std::vector<std::string>{"callback 6 0 ref 0"}));

  log.clear();
  testing::internal::CaptureStdout();
  // Id 0 was completed by the first answer, so no record matches now. The node still raises its
  // event, but no callback follows and nothing is printed.
  net.deliverFrame(*world, answer(0, 1, 1, std::vector<int>{5}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(log, (std::vector<std::string>{"1,1 0,0 r5"}));
}

TEST_F(Terrain, ShortAnswerKeepsThePreviousNodesCells) {
  enterPlainWorld();
  watch();
  ASSERT_EQ(zel_terrain_query(i, 0, 0, nullptr), 0);
  // Node (0,0) complete, node (1,0) with ten cells, then the body ends.
  Body b = answer(0, 9, 9, std::vector<int>{1});
  // Appends a second node by hand: revision 2, then only ten of its 64 cells.
  b.i32(2);
  for (int k = 0; k < 10; ++k) b.f32(-1.0f).u16(7);
  net.deliverFrame(*world, b);
  EXPECT_EQ(log, (std::vector<std::string>{"9,9 0,0 r1", "9,9 1,0 r2", "callback 6 0 ref 0"}));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(cellOf(blocks[1], 9).height, -1.0f);
  EXPECT_EQ(cellOf(blocks[1], 9).texture, 7);
  // Cells the body did not reach still hold node 0's values, here 10.5, because the cell buffer is
  // not cleared between nodes. The query nevertheless completes with result 0.
  EXPECT_EQ(cellOf(blocks[1], 10).height, height(0, 10));
  EXPECT_EQ(cellOf(blocks[1], 63).texture, texture(0, 63));

  // Too short for its id: nothing to complete.
  log.clear();
  ASSERT_EQ(zel_terrain_query(i, 0, 0, nullptr), 0);
  // Only two of the id's four bytes are there, so no record can be found and the second query
  // stays pending.
  net.deliverFrame(*world, hex("1A 00 00"));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(self()->worldRecordCount(), 1u);
}

TEST_F(Terrain, NodeChangedNeedsAllItsFields) {
  enterPlainWorld();
  zel_int_set(i, ZEL_TERRAIN_NODE_REVISION, 66);
  // One byte short of the 11 needed. The whole message is ignored, including the tile fields that
  // did arrive in full.
  net.deliverFrame(*world, hex("24 00 00 00 01 FF FF FF FF 02"));
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(zel_int(i, ZEL_TERRAIN_TILE_X), 0);
  net.deliverFrame(*world, hex("24 00 00 00 01 FF FF FF FF 02 FE"));
  EXPECT_EQ(rec.events, std::vector<int>{ZEL_EVENT_TERRAIN_NODE_CHANGED});
  EXPECT_EQ(zel_int(i, ZEL_TERRAIN_TILE_X), 1);
  EXPECT_EQ(zel_int(i, ZEL_TERRAIN_TILE_Z), -1);
  EXPECT_EQ(zel_int(i, ZEL_TERRAIN_NODE_X), 2);
  // Node numbers are unsigned bytes, so FE is 254 and not -2, while the tile fields are signed
  // 32-bit values.
  EXPECT_EQ(zel_int(i, ZEL_TERRAIN_NODE_Z), 254);
  // The message has no revision or cells, so the earlier 66 stays and the node data remains
  // absent.
  EXPECT_EQ(zel_int(i, ZEL_TERRAIN_NODE_REVISION), 66);
  EXPECT_EQ(zel_data(i, ZEL_TERRAIN_NODE_DATA, nullptr), nullptr);
}
