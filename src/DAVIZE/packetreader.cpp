#include "packetreader.h"

#include <cstring>

#include "Endian.h"

namespace davize {

PacketReader::PacketReader(const char* data, unsigned short length)
    : begin_(data), cursor_(data), end_(data + length) {}

template <typename T>
bool PacketReader::readScalar(T* out) {
  if (getRemainingBytes() < sizeof(T)) return false;
  T value;
  std::memcpy(&value, cursor_, sizeof(T));
  cursor_ += sizeof(T);
  *out = Endian::swapIfLittle(value);
  return true;
}

bool PacketReader::readUInt8(unsigned char* out) {
  if (getRemainingBytes() < 1) return false;
  *out = static_cast<unsigned char>(*cursor_++);
  return true;
}

bool PacketReader::readInt16(short* out) { return readScalar(out); }
bool PacketReader::readUInt16(unsigned short* out) { return readScalar(out); }
bool PacketReader::readInt32(int* out) { return readScalar(out); }
bool PacketReader::readUInt32(unsigned int* out) { return readScalar(out); }

bool PacketReader::readFloat(float* out) {
  // Through the bit pattern so NaN payloads and signed zeros survive.
  std::uint32_t bits;
  if (!readScalar(&bits)) return false;
  std::memcpy(out, &bits, sizeof(float));
  return true;
}

bool PacketReader::readFloat(double* out) {
  float value;
  if (!readFloat(&value)) return false;
  *out = static_cast<double>(value);
  return true;
}

bool PacketReader::readDouble(double* out) {
  std::uint64_t bits;
  if (!readScalar(&bits)) return false;
  std::memcpy(out, &bits, sizeof(double));
  return true;
}

bool PacketReader::read(void* out, std::size_t n) {
  if (getRemainingBytes() < n) return false;
  if (n > 0) std::memcpy(out, cursor_, n);
  cursor_ += n;
  return true;
}

bool PacketReader::readString(std::string* out) {
  unsigned char n;
  if (!readUInt8(&n)) return false;
  if (getRemainingBytes() < n) return false;
  out->assign(cursor_, n);
  cursor_ += n;
  return true;
}

bool PacketReader::readLongString(std::string* out) {
  unsigned short n;
  if (!readUInt16(&n)) return false;
  if (getRemainingBytes() < n) return false;
  out->assign(cursor_, n);
  cursor_ += n;
  return true;
}

}  // namespace davize
