// SPDX-License-Identifier: Apache-2.0
#include "packetreader.h"

#include <cstring>

namespace davize {

// Copies nothing unless all n bytes remain; a zero-byte read succeeds without touching out.
bool PacketReader::read(void* out, std::size_t n) {
  if (getRemainingBytes() < n) return false;
  if (n > 0) std::memcpy(out, cursor_, n);
  cursor_ += n;
  return true;
}

}  // namespace davize
