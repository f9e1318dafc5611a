// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <memory>

#include "check.h"

namespace davize {

// Bytes received and not yet cut into frames, kept in one run so that every
// frame can be decoded where it lies. Storage is taken when bytes arrive,
// grows to hold a large frame, and is given back once everything held has
// been consumed: an idle connection holds none.
class ReceiveBuffer {
 public:
  // The least storage taken: a read (up to a TLS record) and the start of a
  // frame it cut off.
  static constexpr std::size_t kMinimumCapacity = 20480;

  // At least want bytes of room after the held ones, moving what is held to
  // the front or growing the storage; the room starts at the result.
  char* reserve(std::size_t want);
  std::size_t room() const { return capacity_ - end_; }
  // After writing n bytes at reserve()'s pointer; n must fit in the room.
  void commit(std::size_t n);

  const char* data() const { return storage_.get() + start_; }
  std::size_t held() const { return end_ - start_; }
  std::size_t capacity() const { return capacity_; }
  // Consumed bytes stay where they are until the next reserve or release,
  // so a frame handed out by data() may be read after it was consumed.
  void consume(std::size_t n) {
    DAVIZE_CHECK(n <= end_ - start_);
    start_ += n;
  }
  void clear() { start_ = end_ = 0; }
  // Gives the storage back when nothing is held.
  void releaseIfEmpty();
  // Hands the storage over (to whoever still reads a frame in it); the
  // buffer is left empty.
  std::unique_ptr<char[]> take();

 private:
  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace davize
