// Receive ring and send queue.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "ringbuffer.h"
#include "writebuffer.h"

using davize::RingBuffer;
using davize::WriteBuffer;

namespace {

std::string pattern(std::size_t n, char first = 'a') {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + static_cast<char>(i % 26));
  return s;
}

// A ring over a small storage with a guard byte on either side, so a write
// past the storage shows.
struct SmallRing {
  explicit SmallRing(unsigned int capacity)
      : storage(capacity + 2, '#'), ring(&storage[1], capacity) {}

  void add(const std::string& bytes) {
    ring.addData(bytes.data(), static_cast<unsigned int>(bytes.size()));
  }
  // One Get_Data call: what it copied.
  std::string take(unsigned int ask) {
    std::string out(ask, '\0');
    ring.Get_Data(&out[0], ask);
    out.resize(ask);
    return out;
  }
  const char* start() const { return &storage[1]; }
  bool guardsIntact() const { return storage.front() == '#' && storage.back() == '#'; }

  std::string storage;
  RingBuffer ring;
};

}  // namespace

TEST(RingBuffer, NewBufferIsEmptyAtTheStartOfItsStorage) {
  SmallRing r(8);
  EXPECT_EQ(r.ring.heldLength(), 0);
  EXPECT_EQ(r.ring.contiguousFree(), 8);
  EXPECT_EQ(r.ring.contiguousReadable(), 0);
  EXPECT_EQ(r.ring.capacity(), 8);
  EXPECT_EQ(r.ring.readPosition(), r.start());
  EXPECT_EQ(r.ring.writePosition(), r.start());
  EXPECT_EQ(r.take(4), "");
}

TEST(RingBuffer, DataWrapsAroundTheEndAndTakesTwoReads) {
  SmallRing r(8);
  r.add("abcdef");
  EXPECT_EQ(r.take(6), "abcdef");
  // Empty again, but the positions stay at offset 6: no rewind.
  EXPECT_EQ(r.ring.writePosition(), r.start() + 6);
  EXPECT_EQ(r.ring.contiguousFree(), 2);

  r.add("12345");
  EXPECT_EQ(r.ring.heldLength(), 5);
  EXPECT_EQ(r.storage.substr(1, 8), "345def12");
  EXPECT_EQ(r.ring.writePosition(), r.start() + 3);
  EXPECT_EQ(r.ring.contiguousReadable(), 2);
  EXPECT_EQ(r.take(5), "12");
  EXPECT_EQ(r.take(5), "345");
  EXPECT_EQ(r.ring.heldLength(), 0);
  EXPECT_TRUE(r.guardsIntact());
}

TEST(RingBuffer, FullBufferHasEqualPositionsAndNoFreeRun) {
  SmallRing r(8);
  r.add("xyz");
  EXPECT_EQ(r.take(3), "xyz");
  r.add("ABCDEFGH");  // fills from offset 3, wrapping
  EXPECT_EQ(r.ring.heldLength(), 8);
  EXPECT_EQ(r.ring.readPosition(), r.ring.writePosition());
  EXPECT_EQ(r.ring.contiguousFree(), 0);
  EXPECT_EQ(r.ring.contiguousReadable(), 5);  // up to the end of the storage
  EXPECT_EQ(r.take(8), "ABCDE");
  EXPECT_EQ(r.take(8), "FGH");
  EXPECT_TRUE(r.guardsIntact());
}

TEST(RingBuffer, FullFromTheStartReadsEverythingAtOnce) {
  SmallRing r(8);
  r.add("ABCDEFGH");
  // The write position wrapped to the start: equal to the read position.
  EXPECT_EQ(r.ring.writePosition(), r.start());
  EXPECT_EQ(r.ring.contiguousFree(), 0);
  EXPECT_EQ(r.ring.contiguousReadable(), 8);
  EXPECT_EQ(r.take(8), "ABCDEFGH");
  EXPECT_EQ(r.ring.contiguousFree(), 8);
}

TEST(RingBuffer, BufferDataTakesOnlyTheContiguousRun) {
  SmallRing r(8);
  r.add("abcdef");
  r.take(3);
  unsigned int n = 5;
  const std::string five = "VWXYZ";
  r.ring.Buffer_Data(five.data(), n);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(r.ring.heldLength(), 5);
  EXPECT_EQ(r.ring.contiguousFree(), 3);  // from the start up to the unread data
}

TEST(RingBuffer, SkipDataDiscardsAcrossTheWrapAndReportsTheCount) {
  struct Case {
    const char* name;
    unsigned int consumeFirst;  // moves the positions before the data
    std::string data;
    unsigned int ask;
    unsigned int skipped;
    std::string left;
  };
  const Case cases[] = {
      {"more than held", 0, "abcd", 10, 4, ""},    {"part of a run", 0, "abcd", 3, 3, "d"},
      {"across the wrap", 6, "123456", 5, 5, "6"}, {"all of a wrapped run", 6, "123456", 6, 6, ""},
      {"nothing held", 0, "", 4, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallRing r(8);
    r.add(std::string(c.consumeFirst, '.'));
    r.take(c.consumeFirst);
    r.add(c.data);
    unsigned int n = c.ask;
    r.ring.SkipData(n);
    EXPECT_EQ(n, c.skipped);
    EXPECT_EQ(r.ring.heldLength(), static_cast<int>(c.left.size()));
    EXPECT_EQ(r.take(8), c.left);
  }
}

TEST(RingBuffer, LongStreamThroughAConnectionSizedRingComesOutUnchanged) {
  // The connection's pattern: 10,240-byte slices in, frames of varying size out.
  std::vector<char> storage(81920);
  RingBuffer ring(storage.data(), 81920);
  const std::string in = pattern(400000);
  std::string out;
  std::size_t fed = 0;
  unsigned int chunk = 1;
  while (out.size() < in.size()) {
    if (fed < in.size() && ring.heldLength() + 10240 <= 81920) {
      const unsigned int n =
          static_cast<unsigned int>(std::min<std::size_t>(10240, in.size() - fed));
      ring.addData(in.data() + fed, n);
      fed += n;
    }
    std::string piece(chunk, '\0');
    unsigned int got = chunk;
    ring.Get_Data(&piece[0], got);
    out.append(piece, 0, got);
    chunk = chunk * 7 % 65521 + 1;
    ASSERT_GE(ring.heldLength(), 0);
    ASSERT_LE(ring.heldLength(), 81920);
  }
  EXPECT_EQ(out, in);
}

TEST(RingBufferDeathTest, OfferingMoreThanTheFreeSpaceStops) {
  std::vector<char> storage(8);
  RingBuffer ring(storage.data(), 8);
  const std::string nine(9, 'x');
  EXPECT_DEATH(ring.addData(nine.data(), 9), "bufferedLength == length");
}

namespace {

std::vector<std::pair<int, int>> partsOf(const WriteBuffer& w) {
  std::vector<std::pair<int, int>> out;
  for (const auto& p : w.parts()) out.emplace_back(p.start, p.end);
  return out;
}

std::string contents(const WriteBuffer& w, int maximum = 1 << 20) {
  std::string out(static_cast<std::size_t>(maximum), '\0');
  out.resize(static_cast<std::size_t>(w.GetData(maximum, &out[0])));
  return out;
}

using Parts = std::vector<std::pair<int, int>>;

}  // namespace

TEST(WriteBuffer, AddDataPacksIntoTheLastPartThenFillsNewOnes) {
  struct Case {
    const char* name;
    std::vector<int> adds;
    Parts parts;
  };
  const Case cases[] = {
      {"empty add on empty queue", {0}, {}},
      {"negative length adds nothing", {-5}, {}},
      {"one small", {10}, {{0, 10}}},
      {"exactly one part", {1024}, {{0, 1024}}},
      {"one over a part", {1025}, {{0, 1024}, {0, 1}}},
      {"1,500 then 600", {1500, 600}, {{0, 1024}, {0, 1024}, {0, 52}}},
      {"small frames share a part", {7, 7, 7}, {{0, 21}}},
      {"exact fill of the room", {1000, 24, 1}, {{0, 1024}, {0, 1}}},
      {"long frame", {3 * 1024 + 5}, {{0, 1024}, {0, 1024}, {0, 1024}, {0, 5}}},
      {"empty add keeps parts", {10, 0}, {{0, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBuffer w;
    std::string expected;
    char next = 'a';
    for (int n : c.adds) {
      const std::string bytes = n > 0 ? pattern(static_cast<std::size_t>(n), next) : std::string();
      w.AddData(bytes.data(), n);
      expected += bytes;
      ++next;
    }
    EXPECT_EQ(partsOf(w), c.parts);
    EXPECT_EQ(w.partCount(), static_cast<int>(c.parts.size()));
    EXPECT_EQ(w.ContainsData(), !c.parts.empty());
    EXPECT_EQ(contents(w), expected);
  }
}

TEST(WriteBuffer, GetDataCopiesAcrossPartsUpToTheMaximumAndRemovesNothing) {
  WriteBuffer w;
  const std::string bytes = pattern(3000);
  w.AddData(bytes.data(), 3000);
  EXPECT_EQ(contents(w, 10240), bytes);
  EXPECT_EQ(contents(w, 10240), bytes);  // unchanged by the first copy
  EXPECT_EQ(contents(w, 1500), bytes.substr(0, 1500));
  EXPECT_EQ(contents(w, 0), "");
  EXPECT_EQ(w.partCount(), 3);

  WriteBuffer empty;
  EXPECT_EQ(contents(empty, 10240), "");
}

TEST(WriteBuffer, ClearDataRemovesFromTheFront) {
  struct Case {
    const char* name;
    int clear;
    Parts parts;
  };
  // Queue: 3,000 bytes in parts of 1,024, 1,024 and 952.
  const Case cases[] = {
      {"nothing", 0, {{0, 1024}, {0, 1024}, {0, 952}}},
      {"inside the first part", 10, {{10, 1024}, {0, 1024}, {0, 952}}},
      {"exactly the first part", 1024, {{0, 1024}, {0, 952}}},
      {"into the second part", 1030, {{6, 1024}, {0, 952}}},
      {"everything", 3000, {}},
      {"more than held", 5000, {}},
  };
  const std::string bytes = pattern(3000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBuffer w;
    w.AddData(bytes.data(), 3000);
    w.ClearData(c.clear);
    EXPECT_EQ(partsOf(w), c.parts);
    EXPECT_EQ(w.partCount(), static_cast<int>(c.parts.size()));
    EXPECT_EQ(contents(w),
              bytes.substr(std::min<std::size_t>(3000, static_cast<std::size_t>(c.clear))));
  }
}

TEST(WriteBuffer, ClearingPastAPartlySentFirstPartTakesTheRestFromTheNext) {
  WriteBuffer w;
  const std::string bytes = pattern(1100);
  w.AddData(bytes.data(), 1100);
  w.ClearData(1020);  // the first part keeps 4 unsent bytes
  ASSERT_EQ(partsOf(w), (Parts{{1020, 1024}, {0, 76}}));
  w.ClearData(10);
  EXPECT_EQ(partsOf(w), (Parts{{6, 76}}));
  EXPECT_EQ(contents(w), bytes.substr(1030));
}

TEST(WriteBuffer, AddingAfterAPartialClearAppendsBehindTheUnsentBytes) {
  WriteBuffer w;
  w.AddData("abcdef", 6);
  w.ClearData(4);
  w.AddData("XYZ", 3);
  EXPECT_EQ(partsOf(w), (Parts{{4, 9}}));
  EXPECT_EQ(contents(w), "efXYZ");
  w.ClearData(5);
  EXPECT_FALSE(w.ContainsData());
  EXPECT_EQ(w.partCount(), 0);
}
