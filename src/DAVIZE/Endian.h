// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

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
    static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8, "a wire scalar");
    if (!systemIsLittleEndian()) return value;
    // One byte-swap instruction; a byte loop stayed a loop at -O2.
    using Bits =
        std::conditional_t<sizeof(T) == 2, std::uint16_t,
                           std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
    Bits bits;
    std::memcpy(&bits, &value, sizeof(T));
    Bits swapped;
    if constexpr (sizeof(T) == 2)
      swapped = __builtin_bswap16(bits);
    else if constexpr (sizeof(T) == 4)
      swapped = __builtin_bswap32(bits);
    else
      swapped = __builtin_bswap64(bits);
    std::memcpy(&value, &swapped, sizeof(T));
    return value;
  }
};

}  // namespace davize
