#pragma once

namespace davize {

// Fixed-capacity circular byte queue over storage owned by the caller.
class RingBuffer {
 public:
  RingBuffer(void* storage, unsigned int capacity);

  // The caller must never offer more than capacity - heldLength bytes.
  void addData(const void* data, unsigned int length);
  // Copies from the contiguous readable run only; wrapped data takes a
  // second call.
  void Get_Data(void* destination, unsigned int& length);
  void SkipData(unsigned int& length);
  void Buffer_Data(const void* data, unsigned int& length);
  // Receiving straight into the ring saves a copy of every byte: write at
  // writeSpace() (contiguousFree() bytes at most), then commit what was
  // written.
  char* writeSpace() { return writePosition_; }
  void commitWritten(unsigned int length);

  int heldLength() const { return heldLength_; }
  int contiguousFree() const { return contiguousFree_; }
  int contiguousReadable() const { return contiguousReadable_; }
  int capacity() const { return capacity_; }
  const char* readPosition() const { return readPosition_; }
  const char* writePosition() const { return writePosition_; }

 private:
  void Update_State();

  char* writePosition_;
  char* readPosition_;
  char* storageEnd_;
  char* storageStart_;
  int contiguousFree_;
  int contiguousReadable_;
  int heldLength_;
  int capacity_;
};

}  // namespace davize
