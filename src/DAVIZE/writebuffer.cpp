// SPDX-License-Identifier: Apache-2.0
#include "writebuffer.h"

#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>

namespace davize {

// Queues bytes in a list of fixed-size parts: AddData fills the back, GetData copies from the
// front without consuming, and ClearData discards what the caller has finished with. Each part's
// unread bytes lie in [start, end), and drained parts are removed at once.
WriteBuffer::~WriteBuffer() {
  while (!parts_.empty()) dropFirst();
}

void WriteBuffer::dropFirst() {
  // Wipes from offset 0, not start, because bytes already cleared are still in the array.
  writebuffer_part& first = parts_.front();
  mbedtls_platform_zeroize(first.data, static_cast<std::size_t>(first.end));
  parts_.pop_front();
  --partCount_;
}

// With 1000 bytes in the last part, adding 1500 puts 24 there, then 1024 and 452 in new parts.
void WriteBuffer::AddData(const char* data, int length) {
  if (length <= 0) return;
  if (!parts_.empty()) {
    writebuffer_part& last = parts_.back();
    const int room = kPartSize - last.end;
    const int n = std::min(room, length);
    std::memcpy(last.data + last.end, data, static_cast<std::size_t>(n));
    last.end += n;
    data += n;
    length -= n;
  }
  while (length > 0) {
    parts_.emplace_back();
    ++partCount_;
    writebuffer_part& part = parts_.back();
    const int n = std::min(kPartSize, length);
    std::memcpy(part.data, data, static_cast<std::size_t>(n));
    part.start = 0;
    part.end = n;
    data += n;
    length -= n;
  }
}

int WriteBuffer::GetData(int maximum, char* destination) const {
  int copied = 0;
  for (const writebuffer_part& part : parts_) {
    if (copied >= maximum) break;
    const int n = std::min(part.end - part.start, maximum - copied);
    std::memcpy(destination + copied, part.data + part.start, static_cast<std::size_t>(n));
    copied += n;
  }
  return copied;
}

void WriteBuffer::ClearData(int count) {
  while (!parts_.empty()) {
    writebuffer_part& first = parts_.front();
    const int held = first.end - first.start;
    // An exact match drops the part, so no empty one stays queued.
    if (count < held) {
      first.start += count;
      return;
    }
    count -= held;
    dropFirst();
  }
}

}  // namespace davize
