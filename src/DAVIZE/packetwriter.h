// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace davize {

// Builds one outgoing frame: two reserved length bytes, then the body.
class PacketWriter {
 public:
  static constexpr std::size_t kMaxBody = 65535;

  explicit PacketWriter(std::size_t capacityHint);

  void write(const void* data, std::size_t n);
  void writeInt8(char v);
  void writeUInt8(unsigned char v);
  void writeInt16(short v);
  void writeUInt16(unsigned short v);
  void writeInt32(int v);
  void writeUInt32(unsigned int v);
  void writeFloat(float v);
  void writeDouble(double v);
  void writeString(std::string_view s);
  // No temporary string: it would leave a copy of a password in the heap.
  void writeString(const char* s);
  void writeLongString(const std::string& s);

  std::size_t bodySize() const { return buffer_.size() - 2; }
  // A body beyond the 16-bit length field cannot be framed: getData refuses
  // it (returns null, *size 0) instead of sending a truncated length.
  bool fits() const { return bodySize() <= kMaxBody; }

  const char* getData(int* size);
  // Zeroes what was written (a login carries a password); the writer is
  // empty afterwards. Only bytes still in the buffer are reached, so a
  // writer for a secret is made with room for all of it up front.
  void wipe();

 private:
  template <typename T>
  void writeScalar(T v);

  std::vector<char> buffer_;
};

}  // namespace davize
