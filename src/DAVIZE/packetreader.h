// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Endian.h"
#include "attributestring.h"

namespace davize {

// A bounds-checked cursor over one message body it does not own. A failed
// read leaves both the cursor and the destination untouched.
//
// The fixed-width reads are defined here: handlers make thousands of them per
// terrain answer, and a call each cost more than the read.
class PacketReader {
 public:
  PacketReader(const char* data, unsigned short length)
      : begin_(data), cursor_(data), end_(data + length) {}

  std::size_t getRemainingBytes() const { return static_cast<std::size_t>(end_ - cursor_); }
  std::size_t getConsumedBytes() const { return static_cast<std::size_t>(cursor_ - begin_); }

  bool readUInt8(unsigned char* out) {
    if (getRemainingBytes() < 1) return false;
    *out = static_cast<unsigned char>(*cursor_++);
    return true;
  }
  bool readInt16(short* out) { return readScalar(out); }
  bool readUInt16(unsigned short* out) { return readScalar(out); }
  bool readInt32(int* out) { return readScalar(out); }
  bool readUInt32(unsigned int* out) { return readScalar(out); }
  bool readFloat(float* out) {
    // Through the bit pattern so NaN payloads and signed zeros survive.
    std::uint32_t bits;
    if (!readScalar(&bits)) return false;
    std::memcpy(out, &bits, sizeof(float));
    return true;
  }
  bool readFloat(double* out) {
    float value;
    if (!readFloat(&value)) return false;
    *out = static_cast<double>(value);
    return true;
  }
  bool readDouble(double* out) {
    std::uint64_t bits;
    if (!readScalar(&bits)) return false;
    std::memcpy(out, &bits, sizeof(double));
    return true;
  }
  bool read(void* out, std::size_t n);
  // The next n bytes in place, or null (nothing consumed) when fewer remain.
  const char* take(std::size_t n) {
    if (getRemainingBytes() < n) return nullptr;
    const char* at = cursor_;
    cursor_ += n;
    return at;
  }
  // On a short body the length prefix stays consumed (the wire format gives
  // no way back to a consistent position anyway). Inline: a handler reads
  // several strings from every message.
  bool readString(std::string* out) {
    unsigned char n;
    return readUInt8(&n) && readBytes(out, n);
  }
  bool readString(AttributeString* out) {
    unsigned char n;
    if (!readUInt8(&n) || getRemainingBytes() < n) return false;
    out->assign(cursor_, n);
    cursor_ += n;
    return true;
  }
  bool readLongString(std::string* out) {
    unsigned short n;
    return readUInt16(&n) && readBytes(out, n);
  }

  // Fixed-width fields of a run that take() handed out whole, so that a
  // handler checks the run's length once instead of each field's.
  static std::int32_t int32At(const char* at) { return scalarAt<std::int32_t>(at); }
  static double floatAt(const char* at) {
    const std::uint32_t bits = scalarAt<std::uint32_t>(at);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return static_cast<double>(value);
  }
  static double doubleAt(const char* at) {
    const std::uint64_t bits = scalarAt<std::uint64_t>(at);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

 private:
  template <typename T>
  static T scalarAt(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return Endian::swapIfLittle(value);
  }
  template <typename T>
  bool readScalar(T* out) {
    if (getRemainingBytes() < sizeof(T)) return false;
    *out = scalarAt<T>(cursor_);
    cursor_ += sizeof(T);
    return true;
  }
  bool readBytes(std::string* out, std::size_t n) {
    if (getRemainingBytes() < n) return false;
    out->assign(cursor_, n);
    cursor_ += n;
    return true;
  }

  const char* begin_;
  const char* cursor_;
  const char* end_;
};

}  // namespace davize
