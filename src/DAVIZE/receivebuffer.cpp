// SPDX-License-Identifier: Apache-2.0
#include "receivebuffer.h"

#include <cstring>

#include "check.h"

namespace davize {

char* ReceiveBuffer::reserve(std::size_t want) {
  const std::size_t held = end_ - start_;
  // Enough room at the end: nothing moves, and consumed frames stay readable.
  if (capacity_ - end_ >= want) return storage_.get() + end_;
  if (capacity_ - held >= want) {
    // What is left is at most a frame's start: a short move.
    std::memmove(storage_.get(), storage_.get() + start_, held);
  } else {
    // Doubles until the held bytes and want both fit: with no storage, nothing held and want
    // 30000, 20480 becomes 40960.
    std::size_t capacity = capacity_ < kMinimumCapacity ? kMinimumCapacity : capacity_;
    while (capacity - held < want) capacity *= 2;
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (held > 0) std::memcpy(grown.get(), storage_.get() + start_, held);
    storage_ = std::move(grown);
    capacity_ = capacity;
  }
  start_ = 0;
  end_ = held;
  return storage_.get() + end_;
}

void ReceiveBuffer::commit(std::size_t n) {
  // The check keeps end_ within the storage, on which room() depends.
  DAVIZE_CHECK(n <= capacity_ - end_);
  end_ += n;
}

void ReceiveBuffer::releaseIfEmpty() {
  if (start_ != end_ || !storage_) return;
  storage_.reset();
  capacity_ = start_ = end_ = 0;
}

std::unique_ptr<char[]> ReceiveBuffer::take() {
  capacity_ = start_ = end_ = 0;
  // With the counters at zero and the pointer moved out, the next reserve() allocates afresh.
  return std::move(storage_);
}

}  // namespace davize
