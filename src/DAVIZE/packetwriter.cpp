// SPDX-License-Identifier: Apache-2.0
#include "packetwriter.h"

#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Endian.h"

namespace davize {

// The two zero bytes reserve the length prefix that getData() fills in. They stay for the writer's
// whole life, so bodySize() cannot underflow. The hint counts body bytes, hence the extra 2.
PacketWriter::PacketWriter(std::size_t capacityHint) {
  buffer_.reserve(capacityHint + 2);
  buffer_.push_back(0);
  buffer_.push_back(0);
}

void PacketWriter::wipe() {
  // Unlike a plain memset before the buffer is dropped, this zeroing is not optimized away.
  if (!buffer_.empty()) mbedtls_platform_zeroize(buffer_.data(), buffer_.size());
  buffer_.resize(2);
}

void PacketWriter::write(const void* data, std::size_t n) {
  if (n == 0) return;
  const char* p = static_cast<const char*>(data);
  buffer_.insert(buffer_.end(), p, p + n);
}

template <typename T>
void PacketWriter::writeScalar(T v) {
  T wire = Endian::swapIfLittle(v);
  write(&wire, sizeof(T));
}

void PacketWriter::writeInt8(char v) { buffer_.push_back(v); }
void PacketWriter::writeUInt8(unsigned char v) { buffer_.push_back(static_cast<char>(v)); }
void PacketWriter::writeInt16(short v) { writeScalar(v); }
void PacketWriter::writeUInt16(unsigned short v) { writeScalar(v); }
void PacketWriter::writeInt32(int v) { writeScalar(v); }
void PacketWriter::writeUInt32(unsigned int v) { writeScalar(v); }

void PacketWriter::writeFloat(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  writeScalar(bits);
}

void PacketWriter::writeDouble(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  writeScalar(bits);
}

void PacketWriter::writeString(std::string_view s) {
  // Longer strings are cut at 255 bytes, so the one-byte prefix matches what follows: 300
  // characters go out as 255.
  const std::size_t n = std::min<std::size_t>(s.size(), 255);
  writeUInt8(static_cast<unsigned char>(n));
  write(s.data(), n);
}

void PacketWriter::writeString(const char* s) {
  const std::size_t n = std::min<std::size_t>(std::strlen(s), 255);
  writeUInt8(static_cast<unsigned char>(n));
  write(s, n);
}

void PacketWriter::writeLongString(const std::string& s) {
  // The same cut for a two-byte prefix, at 65535 bytes.
  const std::size_t n = std::min<std::size_t>(s.size(), 65535);
  writeUInt16(static_cast<unsigned short>(n));
  write(s.data(), n);
}

const char* PacketWriter::getData(int* size) {
  if (!fits()) {
    *size = 0;
    return nullptr;
  }
  const std::size_t body = bodySize();
  // High byte first: a body of 300 bytes gives 1 and 44. The prefix is recomputed on every call,
  // so writing may go on after getData().
  buffer_[0] = static_cast<char>((body >> 8) & 0xFF);
  buffer_[1] = static_cast<char>(body & 0xFF);
  *size = static_cast<int>(buffer_.size());
  // Points into buffer_: a later write may reallocate it.
  return buffer_.data();
}

}  // namespace davize
