// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace davize {

// A string attribute. Handlers rewrite a few of these for every message a
// world sends, so storing one must be a length check and a copy into the
// storage it already has: std::string's general assignment (aliasing and
// growth checks, out of line) was a fifth of an object record's cost. Half
// std::string's size, too, which matters with tens of thousands of bots.
class AttributeString {
 public:
  AttributeString() = default;
  AttributeString(const AttributeString&) = delete;
  AttributeString& operator=(const AttributeString&) = delete;

  // Stored up to `n` bytes, with a NUL behind; `bytes` may point into this
  // string's own storage (an application handing back what it read).
  void assign(const char* bytes, std::size_t n) {
    if (storage_ && n <= capacity_) {
      move(storage_.get(), bytes, n);
      storage_[n] = '\0';
      size_ = static_cast<std::uint32_t>(n);
      return;
    }
    grow(bytes, n);
  }
  AttributeString& operator=(std::string_view s) {
    assign(s.data(), s.size());
    return *this;
  }
  AttributeString& operator=(const char* s) { return *this = std::string_view(s); }
  AttributeString& operator=(const std::string& s) { return *this = std::string_view(s); }

  void clear() {
    if (size_ == 0) return;
    size_ = 0;
    storage_[0] = '\0';
  }

  const char* c_str() const { return text_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {c_str(), size_}; }
  std::string str() const { return std::string(view()); }

 private:
  // memmove, with texts of up to 32 bytes (names, models, actions) copied
  // inline: everything is loaded before anything is stored, so an overlap
  // is safe.
  static void move(char* to, const char* from, std::size_t n) {
    struct Sixteen {
      std::uint64_t low, high;
    };
    if (n > 32) {
      std::memmove(to, from, n);
    } else if (n > 16) {
      copyEnds<Sixteen>(to, from, n);
    } else if (n >= 8) {
      copyEnds<std::uint64_t>(to, from, n);
    } else if (n >= 4) {
      copyEnds<std::uint32_t>(to, from, n);
    } else if (n > 0) {
      const char first = from[0], middle = from[n / 2], last = from[n - 1];
      to[0] = first;
      to[n / 2] = middle;
      to[n - 1] = last;
    }
  }
  // n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as a head and a tail
  // that may overlap.
  template <typename Word>
  static void copyEnds(char* to, const char* from, std::size_t n) {
    Word head, tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
  }

  void grow(const char* bytes, std::size_t n) {
    if (n >= UINT32_MAX) throw std::length_error("string attribute too long");
    // Copied before the old storage goes, for the aliasing case above.
    std::unique_ptr<char[]> bigger(new char[n + 1]);
    std::memcpy(bigger.get(), bytes, n);
    bigger[n] = '\0';
    storage_ = std::move(bigger);
    text_ = storage_.get();
    capacity_ = static_cast<std::uint32_t>(n);
    size_ = static_cast<std::uint32_t>(n);
  }

  std::unique_ptr<char[]> storage_;
  // storage_, or a static empty text before there is any: read by every
  // zel_string without a test.
  const char* text_ = "";
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
};

}  // namespace davize
