// SPDX-License-Identifier: Apache-2.0
// Field encodings: reader and writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "fake_net.h"
#include "packetreader.h"
#include "packetwriter.h"

using davize::PacketReader;
using davize::PacketWriter;
using zeltest::hex;
using zeltest::toHex;

namespace {

// Pins down the byte layout of the field encodings in both directions. Reader tests decode hex
// literals through readerOver and also check what a refused read leaves behind; writer tests
// encode values and compare the finished frame as hex. A frame is a two-byte big-endian body
// length followed by the body, and getData is what supplies that length, so it is called after the
// fields are written. frameOf turns a null result from getData into an empty string.
std::string frameOf(PacketWriter& w) {
  int size = 0;
  const char* data = w.getData(&size);
  return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The length is narrowed to 16 bits, so bytes must hold no more than 65,535. Callers keep the
// string in a named variable that outlives the reader, since the reader is given a bare pointer.
PacketReader readerOver(const std::string& bytes) {
  return PacketReader(bytes.data(), static_cast<unsigned short>(bytes.size()));
}

}  // namespace

TEST(PacketReader, EmptyBodyRefusesEveryRead) {
  const std::string none;
  PacketReader r = readerOver(none);
  // A value other than zero shows that the refused read did not write to the destination.
  unsigned char b = 7;
  EXPECT_FALSE(r.readUInt8(&b));
  EXPECT_EQ(b, 7);
  EXPECT_EQ(r.getRemainingBytes(), 0u);
}

TEST(PacketReader, FixedWidthReadsAreBigEndianAndBounded) {
  const std::string four = hex("00 00 01 2C");
  PacketReader r = readerOver(four);
  int v = 0;
  ASSERT_TRUE(r.readInt32(&v));
  EXPECT_EQ(v, 300);
  EXPECT_EQ(r.getRemainingBytes(), 0u);
  v = 5;
  EXPECT_FALSE(r.readInt32(&v));
  EXPECT_EQ(v, 5);

  const std::string ff = hex("FF FE");
  PacketReader s = readerOver(ff);
  short signedValue = 0;
  ASSERT_TRUE(s.readInt16(&signedValue));
  // FF FE is 65,534 unsigned; as a signed 16-bit value that is 65,534 - 65,536 = -2.
  EXPECT_EQ(signedValue, -2);
  PacketReader u = readerOver(ff);
  unsigned short unsignedValue = 0;
  ASSERT_TRUE(u.readUInt16(&unsignedValue));
  EXPECT_EQ(unsignedValue, 65534);
}

TEST(PacketReader, ShortStringKeepsDestinationAndConsumesPrefix) {
  const std::string body = hex("05 41 42 43");
  PacketReader r = readerOver(body);
  std::string out = "keep";
  // The prefix promises five bytes and three follow. The read fails with the destination
  // untouched, yet the prefix is gone: three bytes remain, not four, so a failed string read
  // cannot simply be repeated.
  EXPECT_FALSE(r.readString(&out));
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(r.getRemainingBytes(), 3u);

  const std::string emptyString = hex("00");
  PacketReader e = readerOver(emptyString);
  out = "x";
  EXPECT_TRUE(e.readString(&out));
  EXPECT_EQ(out, "");

  const std::string longBody = hex("00 03 61 00 62");
  PacketReader l = readerOver(longBody);
  ASSERT_TRUE(l.readLongString(&out));
  EXPECT_EQ(out, std::string("a\0b", 3));  // zero bytes inside a string are kept
}

TEST(PacketReader, FloatsCrossAsBitPatterns) {
  const std::string one = hex("3F 80 00 00");
  float f = 0;
  double d = 0;
  PacketReader a = readerOver(one);
  ASSERT_TRUE(a.readFloat(&f));
  EXPECT_EQ(f, 1.0f);
  PacketReader b = readerOver(one);
  // With a double as destination, readFloat still takes four bytes from the wire and widens the
  // value.
  ASSERT_TRUE(b.readFloat(&d));
  EXPECT_EQ(d, 1.0);

  const std::string tenth = hex("3D CC CC CD");
  PacketReader c = readerOver(tenth);
  ASSERT_TRUE(c.readFloat(&d));
  EXPECT_EQ(d, static_cast<double>(0.1f));  // widened, not re-rounded

  const std::string doubleOne = hex("3F F0 00 00 00 00 00 00");
  PacketReader e = readerOver(doubleOne);
  ASSERT_TRUE(e.readDouble(&d));
  EXPECT_EQ(d, 1.0);

  const std::string nan = hex("7F C0 12 34");
  PacketReader n = readerOver(nan);
  ASSERT_TRUE(n.readFloat(&f));
  // A NaN is unequal even to itself, so the bits are compared. This also shows that the low bits
  // 0x1234 survive the read.
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  EXPECT_EQ(bits, 0x7FC01234u);
}

TEST(PacketWriter, FramesCarryTheBodyLength) {
  PacketWriter empty(0);
  EXPECT_EQ(toHex(frameOf(empty)), "00 00");

  PacketWriter heartbeat(64);
  heartbeat.writeUInt8(28);
  heartbeat.writeInt32(0);
  // The body is one type byte and a four-byte integer, hence length 5; 28 is 0x1C. The length does
  // not count its own two bytes.
  EXPECT_EQ(toHex(frameOf(heartbeat)), "00 05 1C 00 00 00 00");
  // Appending after getData is allowed; the next getData writes the new length.
  heartbeat.writeUInt8(1);
  EXPECT_EQ(toHex(frameOf(heartbeat)), "00 06 1C 00 00 00 00 01");
}

// The lambdas capture nothing, which lets them convert to the plain function pointer in Case.
TEST(PacketWriter, FieldEncodings) {
  struct Case {
    const char* name;
    void (*write)(PacketWriter&);
    const char* expected;
  } cases[] = {
      {"double 1.0", [](PacketWriter& w) { w.writeDouble(1.0); }, "3F F0 00 00 00 00 00 00"},
      {"float -0.0", [](PacketWriter& w) { w.writeFloat(-0.0f); }, "80 00 00 00"},
      {"int16 -2", [](PacketWriter& w) { w.writeInt16(-2); }, "FF FE"},
      {"uint32", [](PacketWriter& w) { w.writeUInt32(0xA1B2C3D4u); }, "A1 B2 C3 D4"},
      {"empty string", [](PacketWriter& w) { w.writeString(""); }, "00"},
      {"string", [](PacketWriter& w) { w.writeString("hi"); }, "02 68 69"},
      {"long string", [](PacketWriter& w) { w.writeLongString("hi"); }, "00 02 68 69"},
  };
  for (const Case& c : cases) {
    PacketWriter w(8);
    c.write(w);
    // The first two bytes are the frame's length and are dropped, so the rows list the field bytes
    // alone.
    EXPECT_EQ(toHex(frameOf(w).substr(2)), c.expected) << c.name;
  }
}

TEST(PacketWriter, LongStringsAreCutAtTheirLengthField) {
  PacketWriter w(0);
  // The prefix is one byte, so 255 of the 300 characters are kept. The writer was built with 0 and
  // still takes them: the constructor's argument is no upper limit.
  w.writeString(std::string(300, 'x'));
  const std::string frame = frameOf(w);
  ASSERT_EQ(frame.size(), 2u + 1 + 255);
  EXPECT_EQ(static_cast<unsigned char>(frame[2]), 255);

  PacketWriter l(0);
  l.writeLongString(std::string(70000, 'y'));
  EXPECT_EQ(l.bodySize(), 2u + 65535);  // FF FF and the first 65,535 bytes
}

TEST(PacketWriter, RefusesABodyTheLengthCannotDescribe) {
  PacketWriter fits(0);
  fits.write(std::string(65535, 'a').data(), 65535);
  EXPECT_TRUE(fits.fits());
  EXPECT_EQ(frameOf(fits).size(), 65537u);
  EXPECT_EQ(toHex(frameOf(fits).substr(0, 2)), "FF FF");

  PacketWriter tooLong(0);
  // 65,536 is one more than a 16-bit length can express; cut to 16 bits it would read as 0.
  tooLong.write(std::string(65536, 'a').data(), 65536);
  EXPECT_FALSE(tooLong.fits());
  // Starting at 99 shows that a refused getData sets the size to 0 itself.
  int size = 99;
  EXPECT_EQ(tooLong.getData(&size), nullptr);
  EXPECT_EQ(size, 0);
}
