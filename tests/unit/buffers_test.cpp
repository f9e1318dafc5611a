// SPDX-License-Identifier: Apache-2.0
// Receive buffer and send queue.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "receivebuffer.h"
#include "writebuffer.h"

using davize::ReceiveBuffer;
using davize::WriteBuffer;

namespace {

// Tests the receive buffer and the send queue on their own, without a connection. Patterned bytes
// go in through put or AddData, and what comes back is compared with the source string, so lost,
// repeated or reordered bytes show up. The receive tests follow one cycle: reserve room, commit
// what was written, read at data(), consume, then give the storage back once nothing is held. The
// queue tests check two views of the same state: the start and end offsets of the parts, and the
// bytes copied out of them.
std::string pattern(std::size_t n, char first = 'a') {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + static_cast<char>(i % 26));
  return s;
}

// reserve comes first because it yields the write position; the bytes count as held once commit is
// called. A reserve may move the contents, so a pointer taken from data() before a put must not be
// used after it.
void put(ReceiveBuffer& in, const std::string& bytes) {
  bytes.copy(in.reserve(bytes.size()), bytes.size());
  in.commit(bytes.size());
}

std::string held(const ReceiveBuffer& in) { return std::string(in.data(), in.held()); }

}  // namespace

TEST(ReceiveBuffer, HoldsNoStorageUntilBytesArriveAndGivesItBackWhenEmptied) {
  ReceiveBuffer in;
  EXPECT_EQ(in.capacity(), 0u);
  put(in, "abc");
  EXPECT_EQ(in.capacity(), ReceiveBuffer::kMinimumCapacity);
  // Three bytes are still held, so this call must change nothing; the same call after consume(3)
  // drops the storage.
  in.releaseIfEmpty();
  EXPECT_EQ(held(in), "abc") << "bytes held keep their storage";
  in.consume(3);
  in.releaseIfEmpty();
  EXPECT_EQ(in.capacity(), 0u);
  EXPECT_EQ(in.held(), 0u);
}

TEST(ReceiveBuffer, ALeftOverFrameStartMovesToTheFrontInsteadOfGrowing) {
  ReceiveBuffer in;
  const std::size_t size = ReceiveBuffer::kMinimumCapacity;
  // Filling all but 10 bytes and then consuming size - 20 leaves 10 held bytes with 10 free bytes
  // behind them. The reserve below asks for more than that, so it can avoid growing just by
  // reclaiming the consumed space in front.
  put(in, pattern(size - 10));
  in.consume(size - 20);  // ten bytes of a frame's start are left
  const std::string rest = held(in);
  // Less room than asked for is left after them: they move, the storage stays.
  char* at = in.reserve(size / 2);
  EXPECT_EQ(in.capacity(), size);
  EXPECT_EQ(at, in.data() + 10);
  EXPECT_EQ(held(in), rest);
  EXPECT_GE(in.room(), size / 2);
}

TEST(ReceiveBuffer, GrowsForALargeFrameKeepingWhatItHolds) {
  ReceiveBuffer in;
  const std::string start = pattern(300);
  put(in, start);
  // Consuming first puts the held bytes at an offset, so growth has to carry over the 200 unread
  // bytes and not the 100 already used.
  in.consume(100);
  // The rest of a 65,537-byte frame after the 200 bytes held.
  in.reserve(65537 - 200);
  // 65,537 is the largest frame: two length bytes and a body of 65,535.
  EXPECT_GE(in.capacity(), 65537u);
  EXPECT_LT(in.capacity(), 2 * 65537u) << "grown for the frame, not far past it";
  EXPECT_EQ(held(in), start.substr(100));
  const std::string body = pattern(65537 - 200, 'A');
  put(in, body);
  EXPECT_EQ(held(in), start.substr(100) + body);
  in.consume(in.held());
  in.releaseIfEmpty();
  EXPECT_EQ(in.capacity(), 0u);
}

TEST(ReceiveBuffer, ConsumedBytesStayReadableUntilTheNextReserve) {
  ReceiveBuffer in;
  put(in, "frame-one");
  const char* frame = in.data();
  in.consume(9);
  EXPECT_EQ(std::string(frame, 9), "frame-one");
  // take hands ownership of the storage to the caller, so a frame can outlive the buffer's next
  // use. The frame sits at the start of the storage because nothing was consumed ahead of it.
  std::unique_ptr<char[]> kept = in.take();
  EXPECT_EQ(std::string(kept.get(), 9), "frame-one") << "taken storage is the same bytes";
  EXPECT_EQ(in.capacity(), 0u);
  EXPECT_EQ(in.held(), 0u);
}

TEST(ReceiveBuffer, LongStreamInSlicesComesOutUnchangedInFramesOfEverySize) {
  // The connection's pattern: reads of up to 10,240 bytes in, frames of
  // varying size (up to the largest) out, each taken whole from one run.
  ReceiveBuffer in;
  const std::string stream = pattern(600000);
  std::string out;
  std::size_t fed = 0;
  std::size_t frame = 1;
  while (out.size() < stream.size()) {
    // The last frame is cut to what the stream still has; otherwise the loop below would wait for
    // bytes that never come.
    frame = std::min(frame, stream.size() - out.size());
    while (in.held() < frame) {
      // Room is asked for the whole missing part of the frame, even though one pass commits at
      // most 10,240 bytes. A 65,537-byte frame with 100 bytes held asks for 65,437.
      const std::size_t want = std::max<std::size_t>(10240, frame - in.held());
      char* at = in.reserve(want);
      const std::size_t n = std::min({in.room(), std::size_t{10240}, stream.size() - fed});
      stream.copy(at, n, fed);
      in.commit(n);
      fed += n;
    }
    out.append(in.data(), frame);
    in.consume(frame);
    // Sizes run 1, 8, 57, 400, 2801 and so on. The remainder plus one stays between 1 and 65,537,
    // so a frame is never empty and the loop always advances.
    frame = frame * 7 % 65537 + 1;
  }
  EXPECT_EQ(out, stream);
}

TEST(ReceiveBufferDeathTest, CommittingOrConsumingMoreThanThereIsStops) {
  ReceiveBuffer in;
  in.reserve(8);
  // A death test runs its statement in a child process, so this buffer is unharmed and can be used
  // again below. The empty pattern accepts any message.
  EXPECT_DEATH(in.commit(in.room() + 1), "");
  put(in, "abc");
  EXPECT_DEATH(in.consume(4), "");
}

namespace {

// The end offset is exclusive: {10, 1024} stands for 1,014 unsent bytes. Plain pairs compare and
// print without help from the part type.
std::vector<std::pair<int, int>> partsOf(const WriteBuffer& w) {
  std::vector<std::pair<int, int>> out;
  for (const auto& p : w.parts()) out.emplace_back(p.start, p.end);
  return out;
}

// The string is made as large as the maximum and then cut to the count GetData returns. The
// default of 1,048,576 is far more than these tests queue.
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
  // In the 1,500 then 600 row, the first add fills one part and puts 476 bytes in a second; the
  // next add uses the 548 bytes left there and opens a third part for the last 52.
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
    // Each add starts its pattern at another letter, so adds stored in the wrong order would not
    // match.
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
  // The cut falls inside the second part: 1,024 bytes from the first and 476 from the next.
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
    // The position is capped at 3,000 because substr throws when it lies past the end, as 5,000
    // would.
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
  // Four bytes finish the first part, which goes away, and the other six move the next part's
  // start to 6.
  w.ClearData(10);
  EXPECT_EQ(partsOf(w), (Parts{{6, 76}}));
  EXPECT_EQ(contents(w), bytes.substr(1030));
}

TEST(WriteBuffer, AddingAfterAPartialClearAppendsBehindTheUnsentBytes) {
  WriteBuffer w;
  w.AddData("abcdef", 6);
  w.ClearData(4);
  w.AddData("XYZ", 3);
  // The part keeps its start at 4: the new bytes go in at offset 6 and end at 9, and the cleared
  // space in front is not reused.
  EXPECT_EQ(partsOf(w), (Parts{{4, 9}}));
  EXPECT_EQ(contents(w), "efXYZ");
  w.ClearData(5);
  EXPECT_FALSE(w.ContainsData());
  EXPECT_EQ(w.partCount(), 0);
}
