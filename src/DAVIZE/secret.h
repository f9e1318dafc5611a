// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <memory>

namespace davize {

// Bytes that must not outlive their use in the heap (passwords, keys):
// the whole storage is zeroed before it is replaced or released, whatever
// the length, and it is never copied behind the owner's back. A string
// would keep a short value inside itself, where a swap or a move copies it
// and leaves the old bytes behind.
class Secret {
 public:
  Secret() = default;
  Secret(const char* text, std::size_t length) { assign(text, length); }
  ~Secret() { wipe(); }
  Secret(const Secret& other) { assign(other.data(), other.size()); }
  Secret& operator=(const Secret& other) {
    if (this != &other) assign(other.data(), other.size());
    return *this;
  }
  // Moves hand the storage over: nothing is left to wipe in the source.
  Secret(Secret&& other) noexcept { take(other); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe();
      take(other);
    }
    return *this;
  }

  void assign(const char* text, std::size_t length);
  // Zeroes the storage and releases it.
  void wipe() noexcept;
  // Always NUL-terminated, so that it can be handed on as a C string.
  const char* c_str() const { return bytes_ ? bytes_.get() : ""; }
  const char* data() const { return c_str(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void take(Secret& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = other.size_;
    other.size_ = 0;
  }
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace davize
