/*
 * Moves bytes in and out of a ring in straight runs. Each operation copies or skips at most one
 * run, advances its position and the held length, then has Update_State() wrap the positions and
 * work out the next runs. Adding and skipping go round twice, because data can cross the end of
 * the storage once. The contiguous counts are therefore valid only after Update_State().
 */
#include "ringbuffer.h"

#include <algorithm>
#include <cstring>

#include "check.h"

namespace davize {

RingBuffer::RingBuffer(void* storage, unsigned int capacity)
    : writePosition_(static_cast<char*>(storage)),
      readPosition_(static_cast<char*>(storage)),
      storageEnd_(static_cast<char*>(storage) + capacity),
      storageStart_(static_cast<char*>(storage)),
      contiguousFree_(static_cast<int>(capacity)),
      contiguousReadable_(0),
      heldLength_(0),
      capacity_(static_cast<int>(capacity)) {}

void RingBuffer::Update_State() {
  if (readPosition_ == storageEnd_) readPosition_ = storageStart_;
  if (writePosition_ == storageEnd_) writePosition_ = storageStart_;
  // Equal positions mean either empty or full; only the held length tells which.
  if (writePosition_ == readPosition_) {
    if (heldLength_ <= 0) {
      contiguousFree_ = static_cast<int>(storageEnd_ - writePosition_);
      contiguousReadable_ = 0;
    } else {
      contiguousFree_ = 0;
      contiguousReadable_ = static_cast<int>(storageEnd_ - readPosition_);
    }
  } else if (writePosition_ > readPosition_) {
    contiguousFree_ = static_cast<int>(storageEnd_ - writePosition_);
    contiguousReadable_ = static_cast<int>(writePosition_ - readPosition_);
  } else {
    // The data wraps, so the free run is the gap up to the read position.
    contiguousFree_ = static_cast<int>(readPosition_ - writePosition_);
    contiguousReadable_ = static_cast<int>(storageEnd_ - readPosition_);
  }
}

void RingBuffer::Buffer_Data(const void* data, unsigned int& length) {
  // length returns what was really copied, which may be less than asked.
  length = std::min(length, static_cast<unsigned int>(contiguousFree_));
  if (length > 0) std::memcpy(writePosition_, data, length);
  writePosition_ += length;
  heldLength_ += static_cast<int>(length);
  Update_State();
}

void RingBuffer::commitWritten(unsigned int length) {
  DAVIZE_CHECK(length <= static_cast<unsigned int>(contiguousFree_));
  writePosition_ += length;
  heldLength_ += static_cast<int>(length);
  Update_State();
}

void RingBuffer::addData(const void* data, unsigned int length) {
  unsigned int bufferedLength = length;
  Buffer_Data(data, bufferedLength);
  // With capacity 8, reading at 3 and writing at 6, four bytes go in as two at the end and two at
  // the start.
  if (bufferedLength < length) {
    unsigned int rest = length - bufferedLength;
    Buffer_Data(static_cast<const char*>(data) + bufferedLength, rest);
    bufferedLength += rest;
  }
  DAVIZE_CHECK(bufferedLength == length);
}

void RingBuffer::Get_Data(void* destination, unsigned int& length) {
  length = std::min(length, static_cast<unsigned int>(contiguousReadable_));
  if (length > 0) std::memcpy(destination, readPosition_, length);
  readPosition_ += length;
  heldLength_ -= static_cast<int>(length);
  Update_State();
}

void RingBuffer::SkipData(unsigned int& length) {
  unsigned int skipped = 0;
  // The second step takes what lies past the wrap; length then returns what was skipped.
  for (int step = 0; step < 2 && skipped < length; ++step) {
    unsigned int n = std::min(length - skipped, static_cast<unsigned int>(contiguousReadable_));
    readPosition_ += n;
    heldLength_ -= static_cast<int>(n);
    skipped += n;
    Update_State();
  }
  length = skipped;
}

}  // namespace davize
