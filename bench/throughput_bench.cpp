// SPDX-License-Identifier: Apache-2.0
// Throughput of the paths a busy bot runs all day: building requests, and
// receiving world traffic through the ring, the frame cutter and the
// dispatcher into attributes and events, each beside a floor measured in the
// same run. Run: build/bench/zel_bench, or everything: bash scripts/bench.sh
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fake_net.h"
#include "instance.h"
#include "packetwriter.h"
#include "replay_net.h"
#include "traffic.h"
#include "writebuffer.h"
#include "zel.h"

namespace {

using zeltest::framed;

// An instance in a plain world on the fake back end.
struct World {
  // Members are destroyed after the destructor body has run, so the network is still alive when
  // ~World calls zel_destroy on the instance created from it.
  zeltest::FakeNet net;
  zel_instance instance;
  zeltest::FakeSocket* world;
  int events = 0;

  // Plays both sides of connecting and entering, so the order matters: the universe socket is
  // reported connected, the instance is marked ready, zel_enter is sent, and only then is the
  // reply delivered to that socket.
  World() {
    instance = net.createInstance();
    // The handlers find their World through this address, so a World has to stay where it was
    // constructed.
    zel_user_data_set(instance, this);
    // Callbacks keep connect and enter from blocking on the fake back end.
    zel_callback_set(instance, ZEL_CALLBACK_CONNECT_UNIVERSE, [](zel_instance, int, int) {});
    zel_callback_set(instance, ZEL_CALLBACK_ENTER, [](zel_instance, int, int) {});
    zel_connect_universe(instance, "u", 1);
    net.notify(net.socket(0), ZEL_NET_NOTIFY_CONNECT, 0);
    // Set by hand in place of a login exchange, which this set-up never performs.
    davize::ZELInstance_::from(instance)->universeReady = true;
    zel_enter(instance, "w");
    net.deliverFrame(net.socket(0), zeltest::Body(ZEL_MSG_ENTER)
                                        .u8(0)
                                        .raw(std::string(32, 'k'))
                                        .raw(zeltest::hex("7F 00 00 01"))
                                        .u16(1)
                                        .str("")
                                        .u8(0)
                                        .i32(1));
    // Taken only after the enter reply, when the newest socket is the one for the world rather
    // than socket 0 for the universe.
    world = &net.last();
    net.notify(*world, ZEL_NET_NOTIFY_CONNECT, 0);
    net.record = false;
    // It captures nothing, so it converts to the plain function pointer zel_event_set takes; the
    // counter is reached through the user data instead.
    auto count = [](zel_instance i, zel_event_t) {
      static_cast<World*>(zel_user_data(i))->events++;
    };
    zel_event_set(instance, ZEL_EVENT_OBJECT, count);
    zel_event_set(instance, ZEL_EVENT_AVATAR_CHANGE, count);
  }
  ~World() { zel_destroy(instance); }
};

std::string objectBody() {
  return zeltest::Body(ZEL_MSG_OBJECT)
      .i32(42)
      .str("tree.rwx")
      .str("activate")
      .str("an oak")
      .f32(1)
      .f32(2)
      .f32(3)
      .f32(0)
      .f32(1)
      .f32(0)
      .i32(1700000000)
      .i32(7)
      .u8(1)
      .lstr(std::string(40, 'd'))
      .f32(90)
      .i32(3)
      .f64(1)
      .f64(2)
      .f64(3);
}

void BM_ReceiveObjects(benchmark::State& state) {
  World w;
  // Filled with whole frames only, as many as fit in 10,240 bytes, so each delivery ends on a
  // frame boundary and no partial frame carries over to the next iteration.
  std::string chunk;
  const std::string one = framed(objectBody());
  while (chunk.size() + one.size() <= 10240) chunk += one;
  // Exact, because the chunk is nothing but copies of the one frame.
  const int perChunk = static_cast<int>(chunk.size() / one.size());
  for (auto _ : state) w.net.deliver(*w.world, chunk);
  state.SetItemsProcessed(state.iterations() * perChunk);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
  // Guards against timing a path that dropped every record before it reached the handler.
  if (w.events == 0) state.SkipWithError("no object events");
}
BENCHMARK(BM_ReceiveObjects);

void BM_ReceiveAvatarMoves(benchmark::State& state) {
  World w;
  const std::string one = framed(zeltest::Body(ZEL_MSG_AVATAR_CHANGE)
                                     .i32(5)
                                     .f32(1)
                                     .f32(2)
                                     .f32(3)
                                     .f32(4)
                                     .f32(5)
                                     .i32(1)
                                     .str("Walker"));
  std::string chunk;
  while (chunk.size() + one.size() <= 10240) chunk += one;
  const int perChunk = static_cast<int>(chunk.size() / one.size());
  for (auto _ : state) w.net.deliver(*w.world, chunk);
  state.SetItemsProcessed(state.iterations() * perChunk);
}
BENCHMARK(BM_ReceiveAvatarMoves);

void BM_SendStateChanges(benchmark::State& state) {
  World w;
  for (auto _ : state) {
    zel_double_set(w.instance, ZEL_MY_X, 1.0);
    benchmark::DoNotOptimize(zel_state_change(w.instance));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendStateChanges);

void BM_BuildObjectAdd(benchmark::State& state) {
  for (auto _ : state) {
    // Constructed inside the loop, so setting up and releasing the writer is part of the measured
    // cost.
    davize::PacketWriter w(64);
    w.writeUInt8(ZEL_MSG_OBJECT_ADD);
    w.writeInt32(1);
    w.writeUInt8(1);
    for (int i = 0; i < 6; ++i) w.writeFloat(1.0f);
    w.writeString("tree.rwx");
    w.writeString("an oak");
    w.writeString("activate");
    w.writeUInt16(0);
    w.writeFloat(0);
    for (int i = 0; i < 3; ++i) w.writeDouble(1.0);
    int size = 0;
    benchmark::DoNotOptimize(w.getData(&size));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildObjectAdd);

void BM_SendQueueBacklog(benchmark::State& state) {
  // A slow peer: frames pile up and leave in 10,240-byte slices.
  davize::WriteBuffer queue;
  const std::string frame(static_cast<std::size_t>(state.range(0)), 'x');
  char slice[10240];
  for (auto _ : state) {
    // 64 frames of 40 bytes make 2,560 and leave in one slice; 64 of 1,500 make 96,000 and need
    // ten. The queue is drained before the next iteration, so every pass starts empty.
    for (int i = 0; i < 64; ++i) queue.AddData(frame.data(), static_cast<int>(frame.size()));
    while (queue.ContainsData()) queue.ClearData(queue.GetData(sizeof slice, slice));
  }
  state.SetBytesProcessed(state.iterations() * 64 * state.range(0));
}
BENCHMARK(BM_SendQueueBacklog)->Arg(40)->Arg(1500);

// ---------------------------------------------------------------- against floors

// The floor reads as from a kernel: the next 10,240 bytes straight into its
// own buffer.
void replay(const std::string& stream, zelbench::FloorDecoder& floor) {
  for (std::size_t at = 0; at < stream.size(); at += zelbench::FloorDecoder::kReadRoom) {
    const std::size_t n = std::min(zelbench::FloorDecoder::kReadRoom, stream.size() - at);
    // This fits because the decoder keeps at most an incomplete frame between reads, and its
    // buffer has room for the largest frame plus one full read.
    std::memcpy(floor.space(), stream.data() + at, n);
    floor.received(n);
  }
}

// Both sides must have read the same fields, or the comparison means nothing.
bool sameWork(benchmark::State& state, const std::string& stream) {
  // Runs the stream once through each side, on objects of its own, so the check leaves nothing
  // behind in the state that is timed afterwards.
  zelbench::ReplayWorld w;
  zelbench::Tally library;
  zelbench::setReadingHandlers(w.instance, &library);
  w.net.play(stream);
  zelbench::FloorDecoder floor;
  replay(stream, floor);
  // Two zero sums would also be equal, so zero is refused: it would mean that neither side had
  // read anything.
  if (library.sum == floor.tally.sum && library.sum != 0) return true;
  state.SkipWithError("the library and the floor read different fields");
  return false;
}

void receiveLibrary(benchmark::State& state, const std::string& stream, int messages) {
  // Done before the timed loop. On a mismatch the benchmark is already marked as failed, and
  // returning keeps the loop from being entered.
  if (!sameWork(state, stream)) return;
  zelbench::ReplayWorld w;
  zelbench::Tally tally;
  zelbench::setReadingHandlers(w.instance, &tally);
  for (auto _ : state) w.net.play(stream);
  benchmark::DoNotOptimize(tally.sum);
  state.SetItemsProcessed(state.iterations() * messages);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}

void receiveFloor(benchmark::State& state, const std::string& stream, int messages) {
  zelbench::FloorDecoder floor;
  for (auto _ : state) replay(stream, floor);
  benchmark::DoNotOptimize(floor.tally.sum);
  state.SetItemsProcessed(state.iterations() * messages);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}

// The order of the members matters: they are initialised as declared, and building the stream
// writes the count into messages. Declared the other way round, the = 0 would wipe that count.
struct Mixed {
  int messages = 0;
  std::string stream = zelbench::mixedTraffic(&messages);
};
const Mixed& mixed() {
  // Built on the first call and then shared, so the library and the floor receive identical bytes.
  static const Mixed m;
  return m;
}

void BM_ReceiveMixed_Library(benchmark::State& state) {
  receiveLibrary(state, mixed().stream, mixed().messages);
}
void BM_ReceiveMixed_Floor(benchmark::State& state) {
  receiveFloor(state, mixed().stream, mixed().messages);
}
BENCHMARK(BM_ReceiveMixed_Library);
BENCHMARK(BM_ReceiveMixed_Floor);

// Object records of one data size; at least 256 KiB of them per pass.
std::string objectStream(std::size_t dataBytes, int* messages) {
  const std::string one = zelbench::objectRecord(1, dataBytes);
  // A record without data is 133 bytes framed, which gives 1,971 records. At 65,537 bytes the
  // division gives only 3, so the minimum of 8 applies.
  const std::size_t count = std::max<std::size_t>(8, (256u << 10) / one.size());
  std::string stream;
  for (std::size_t i = 0; i < count; ++i) stream += one;
  *messages = static_cast<int>(count);
  return stream;
}

void BM_DecodeObject_Library(benchmark::State& state) {
  int messages = 0;
  const std::string stream = objectStream(static_cast<std::size_t>(state.range(0)), &messages);
  receiveLibrary(state, stream, messages);
}
void BM_DecodeObject_Floor(benchmark::State& state) {
  int messages = 0;
  const std::string stream = objectStream(static_cast<std::size_t>(state.range(0)), &messages);
  receiveFloor(state, stream, messages);
}
// Up to the largest data an object record can carry in a 65,535-byte body.
void objectSizes(benchmark::internal::Benchmark* b) {
  // The 2 taken off is the frame's length prefix, which does not count towards the body. An empty
  // record has a 131-byte body, leaving 65,404 bytes for data.
  const int most = 65535 - static_cast<int>(zelbench::objectRecord(1, 0).size() - 2);
  for (int n : {0, 1024, 4096, 16384, 32768, most}) b->Arg(n);
}
BENCHMARK(BM_DecodeObject_Library)->Apply(objectSizes);
BENCHMARK(BM_DecodeObject_Floor)->Apply(objectSizes);

// One object add and the result of another, with N requests in flight all
// the time: what recording, sending and completing a request costs as the
// request map grows.
void BM_RequestInFlight(benchmark::State& state) {
  const int inFlight = static_cast<int>(state.range(0));
  zelbench::ReplayWorld w;
  // Static so that the captureless callback can reach it, and reset below because the library
  // calls this function several times.
  static int completed;
  completed = 0;
  zel_callback_set(w.instance, ZEL_CALLBACK_OBJECT_ADD,
                   [](zel_instance, int, int) { ++completed; });
  zel_string_set(w.instance, ZEL_OBJECT_MODEL, "tree.rwx");
  zel_string_set(w.instance, ZEL_OBJECT_DESCRIPTION, "an oak");
  davize::ZELInstance_* self = davize::ZELInstance_::from(w.instance);
  // Read before the first add, so it is the id that add will get; the loop relies on later ids
  // following one by one.
  const int first = self->peekWorldTransactionID();
  for (int i = 0; i < inFlight; ++i) zel_object_add(w.instance);
  // Transaction result {17, id, 0, object id}, framed; the id is patched in.
  char result[12] = {0, 10, ZEL_MSG_TRANSACTION_RESULT, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  int oldest = first;
  for (auto _ : state) {
    // Adding before completing means the count rises to N + 1 and falls back to N in each
    // iteration. With N = 10 and a first id of 1, the first pass adds request 11 and completes
    // request 1.
    zel_object_add(w.instance);
    const auto id = static_cast<unsigned int>(oldest++);
    // Big-endian, as on the wire: id 258 becomes 0, 0, 1, 2.
    result[3] = static_cast<char>(id >> 24);
    result[4] = static_cast<char>(id >> 16);
    result[5] = static_cast<char>(id >> 8);
    result[6] = static_cast<char>(id);
    w.net.play(result, sizeof result);
  }
  // The number of open requests must be back at N, and the callback must have run once per
  // iteration; an id that matched no request would break both.
  if (self->worldRecordCount() != static_cast<std::size_t>(inFlight) ||
      completed != static_cast<int>(state.iterations())) {
    state.SkipWithError("requests were not completed one for one");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestInFlight)->RangeMultiplier(10)->Range(10, 100000);

}  // namespace

// Stands outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
