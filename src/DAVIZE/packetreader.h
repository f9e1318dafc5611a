#pragma once

#include <cstddef>
#include <string>

namespace davize {

// A bounds-checked cursor over one message body it does not own. A failed
// read leaves both the cursor and the destination untouched.
class PacketReader {
 public:
  PacketReader(const char* data, unsigned short length);

  std::size_t getRemainingBytes() const { return static_cast<std::size_t>(end_ - cursor_); }
  std::size_t getConsumedBytes() const { return static_cast<std::size_t>(cursor_ - begin_); }

  bool readUInt8(unsigned char* out);
  bool readInt16(short* out);
  bool readUInt16(unsigned short* out);
  bool readInt32(int* out);
  bool readUInt32(unsigned int* out);
  bool readFloat(float* out);
  bool readFloat(double* out);
  bool readDouble(double* out);
  bool read(void* out, std::size_t n);
  // On a short body the length prefix stays consumed (the wire format gives
  // no way back to a consistent position anyway).
  bool readString(std::string* out);
  bool readLongString(std::string* out);

 private:
  template <typename T>
  bool readScalar(T* out);

  const char* begin_;
  const char* cursor_;
  const char* end_;
};

}  // namespace davize
