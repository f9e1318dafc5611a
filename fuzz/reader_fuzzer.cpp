// SPDX-License-Identifier: Apache-2.0
// The packet reader against a model of the wire format: a script of reads
// over an arbitrary body. Every read must stay inside the body, decode the
// big-endian value at the cursor, and on a short body fail without moving
// the cursor or touching the destination (a string's length prefix aside).
//
// Input: byte 0 is the script length k, bytes 1..k the script (the low
// nibble of each byte picks the read, the high one sizes a raw read), the
// rest the body (at most 65,535 bytes, as a frame can carry).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "packetreader.h"

namespace {

using davize::PacketReader;

// The model: an unsigned big-endian number of width bytes at pos.
std::uint64_t wireValue(const unsigned char* body, std::size_t pos, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < width; ++k) v = (v << 8) | body[pos + k];
  return v;
}

template <typename T, typename Read>
void checkScalar(PacketReader& reader, const unsigned char* body, std::size_t& pos,
                 std::size_t length, Read read) {
  T value;
  std::memset(&value, 0xA5, sizeof value);
  T untouched = value;
  const bool ok = read(reader, &value);
  FUZZ_CHECK(ok == (length - pos >= sizeof(T)));
  if (!ok) {
    FUZZ_CHECK(std::memcmp(&value, &untouched, sizeof value) == 0);
    return;
  }
  const std::uint64_t expected = wireValue(body, pos, sizeof(T));
  std::uint64_t got = 0;
  if (sizeof(T) == 1) {
    unsigned char b;
    std::memcpy(&b, &value, 1);
    got = b;
  } else if (sizeof(T) == 2) {
    std::uint16_t b;
    std::memcpy(&b, &value, 2);
    got = b;
  } else if (sizeof(T) == 4) {
    std::uint32_t b;
    std::memcpy(&b, &value, 4);
    got = b;
  } else {
    std::memcpy(&got, &value, 8);
  }
  FUZZ_CHECK(got == expected);
  pos += sizeof(T);
}

void checkWidenedFloat(PacketReader& reader, const unsigned char* body, std::size_t& pos,
                       std::size_t length) {
  double value = -12345.0;
  const bool ok = reader.readFloat(&value);
  FUZZ_CHECK(ok == (length - pos >= 4));
  if (!ok) {
    FUZZ_CHECK(value == -12345.0);
    return;
  }
  const std::uint32_t bits = static_cast<std::uint32_t>(wireValue(body, pos, 4));
  float f;
  std::memcpy(&f, &bits, sizeof f);
  if (std::isnan(f)) {
    FUZZ_CHECK(std::isnan(value));
  } else {
    FUZZ_CHECK(value == static_cast<double>(f) && std::signbit(value) == std::signbit(f));
  }
  pos += 4;
}

void checkRaw(PacketReader& reader, const unsigned char* body, std::size_t& pos, std::size_t length,
              std::size_t n) {
  std::string out(n + 1, '\x5A');
  const bool ok = reader.read(&out[0], n);
  FUZZ_CHECK(ok == (length - pos >= n));
  FUZZ_CHECK(out[n] == '\x5A');
  if (!ok) {
    FUZZ_CHECK(out == std::string(n + 1, '\x5A'));
    return;
  }
  FUZZ_CHECK(n == 0 || std::memcmp(out.data(), body + pos, n) == 0);
  pos += n;
}

void checkString(PacketReader& reader, const unsigned char* body, std::size_t& pos,
                 std::size_t length, std::size_t prefix) {
  std::string out = "untouched";
  const bool ok = prefix == 1 ? reader.readString(&out) : reader.readLongString(&out);
  if (length - pos < prefix) {
    FUZZ_CHECK(!ok && out == "untouched");
    return;
  }
  const std::size_t n = static_cast<std::size_t>(wireValue(body, pos, prefix));
  pos += prefix;  // consumed also when the text is cut off
  FUZZ_CHECK(ok == (length - pos >= n));
  if (!ok) {
    FUZZ_CHECK(out == "untouched");
    return;
  }
  FUZZ_CHECK(out.size() == n && (n == 0 || std::memcmp(out.data(), body + pos, n) == 0));
  pos += n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t scriptLength = std::min<std::size_t>(data[0], size - 1);
  const uint8_t* script = data + 1;
  std::size_t length = std::min<std::size_t>(size - 1 - scriptLength, 65535);
  // A copy of exactly the body, so that a read past it is an overflow the
  // address sanitizer sees.
  std::unique_ptr<unsigned char[]> body(new unsigned char[length == 0 ? 1 : length]);
  if (length > 0) std::memcpy(body.get(), script + scriptLength, length);

  PacketReader reader(reinterpret_cast<const char*>(body.get()),
                      static_cast<unsigned short>(length));
  std::size_t pos = 0;
  for (std::size_t s = 0; s < scriptLength; ++s) {
    const unsigned char step = script[s];
    const unsigned char* b = body.get();
    switch ((step & 15) % 11) {
      case 0:
        checkScalar<unsigned char>(reader, b, pos, length, [](PacketReader& r, unsigned char* v) {
          return r.readUInt8(v);
        });
        break;
      case 1:
        checkScalar<short>(reader, b, pos, length,
                           [](PacketReader& r, short* v) { return r.readInt16(v); });
        break;
      case 2:
        checkScalar<unsigned short>(reader, b, pos, length, [](PacketReader& r, unsigned short* v) {
          return r.readUInt16(v);
        });
        break;
      case 3:
        checkScalar<int>(reader, b, pos, length,
                         [](PacketReader& r, int* v) { return r.readInt32(v); });
        break;
      case 4:
        checkScalar<unsigned int>(reader, b, pos, length,
                                  [](PacketReader& r, unsigned int* v) { return r.readUInt32(v); });
        break;
      case 5:
        checkScalar<float>(reader, b, pos, length,
                           [](PacketReader& r, float* v) { return r.readFloat(v); });
        break;
      case 6: checkWidenedFloat(reader, b, pos, length); break;
      case 7:
        checkScalar<double>(reader, b, pos, length,
                            [](PacketReader& r, double* v) { return r.readDouble(v); });
        break;
      case 8:
        checkRaw(reader, b, pos, length, static_cast<std::size_t>(step >> 4) * (step >> 4) * 37);
        break;
      case 9: checkString(reader, b, pos, length, 1); break;
      default: checkString(reader, b, pos, length, 2); break;
    }
    FUZZ_CHECK(reader.getConsumedBytes() == pos);
    FUZZ_CHECK(reader.getRemainingBytes() == length - pos);
  }
  return 0;
}
