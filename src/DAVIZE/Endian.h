#pragma once

#include <cstdint>
#include <cstring>

namespace davize {

class Endian {
 public:
  static bool systemIsLittleEndian() {
    const std::uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
  }

  // Reverses the bytes exactly when the host is little-endian, so the same
  // call converts host to wire order and back.
  template <typename T>
  static T swapIfLittle(T value) {
    if (!systemIsLittleEndian()) return value;
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
      unsigned char t = bytes[i];
      bytes[i] = bytes[sizeof(T) - 1 - i];
      bytes[sizeof(T) - 1 - i] = t;
    }
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }
};

}  // namespace davize
