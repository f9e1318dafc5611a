// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <list>

namespace davize {

// Unbounded send queue of 1,024-byte parts: small frames pack into shared
// parts and a long backlog needs no large contiguous block.
class WriteBuffer {
 public:
  static constexpr int kPartSize = 1024;

  struct writebuffer_part {
    int start = 0;
    int end = 0;
    char data[kPartSize];
  };

  WriteBuffer() = default;
  ~WriteBuffer();
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;

  void AddData(const char* data, int length);
  int GetData(int maximum, char* destination) const;
  void ClearData(int count);
  bool ContainsData() const { return !parts_.empty(); }
  int partCount() const { return partCount_; }
  const std::list<writebuffer_part>& parts() const { return parts_; }

 private:
  // Zeroed before it goes back: a login's password passes through here.
  void dropFirst();
  std::list<writebuffer_part> parts_;
  int partCount_ = 0;
};

}  // namespace davize
