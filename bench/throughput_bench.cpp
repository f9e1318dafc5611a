// Throughput of the paths a busy bot runs all day: building requests, and
// receiving object and avatar messages through the ring, the frame cutter and
// the dispatcher into attributes and events. Run: build/bench/zel_bench
#include <benchmark/benchmark.h>

#include <string>

#include "fake_net.h"
#include "instance.h"
#include "packetwriter.h"
#include "writebuffer.h"
#include "zel.h"

namespace {

using zeltest::framed;

// An instance in a plain world on the fake back end.
struct World {
  zeltest::FakeNet net;
  zel_instance instance;
  zeltest::FakeSocket* world;
  int events = 0;

  World() {
    instance = net.createInstance();
    zel_user_data_set(instance, this);
    // Callbacks keep connect and enter from blocking on the fake back end.
    zel_callback_set(instance, ZEL_CALLBACK_CONNECT_UNIVERSE, [](zel_instance, int, int) {});
    zel_callback_set(instance, ZEL_CALLBACK_ENTER, [](zel_instance, int, int) {});
    zel_connect_universe(instance, "u", 1);
    net.notify(net.socket(0), ZEL_NET_NOTIFY_CONNECT, 0);
    davize::ZELInstance_::from(instance)->universeReady = true;
    zel_enter(instance, "w");
    net.deliverFrame(net.socket(0), zeltest::Body(ZEL_MSG_ENTER).u8(0).raw(std::string(32, 'k'))
                                        .raw(zeltest::hex("7F 00 00 01")).u16(1).str("").u8(0).i32(1));
    world = &net.last();
    net.notify(*world, ZEL_NET_NOTIFY_CONNECT, 0);
    net.record = false;
    auto count = [](zel_instance i, zel_event_t) { static_cast<World*>(zel_user_data(i))->events++; };
    zel_event_set(instance, ZEL_EVENT_OBJECT, count);
    zel_event_set(instance, ZEL_EVENT_AVATAR_CHANGE, count);
  }
  ~World() { zel_destroy(instance); }
};

std::string objectBody() {
  return zeltest::Body(ZEL_MSG_OBJECT).i32(42).str("tree.rwx").str("activate").str("an oak")
      .f32(1).f32(2).f32(3).f32(0).f32(1).f32(0).i32(1700000000).i32(7).u8(1).lstr(std::string(40, 'd'))
      .f32(90).i32(3).f64(1).f64(2).f64(3);
}

void BM_ReceiveObjects(benchmark::State& state) {
  World w;
  std::string chunk;
  const std::string one = framed(objectBody());
  while (chunk.size() + one.size() <= 10240) chunk += one;
  const int perChunk = static_cast<int>(chunk.size() / one.size());
  for (auto _ : state) w.net.deliver(*w.world, chunk);
  state.SetItemsProcessed(state.iterations() * perChunk);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
  if (w.events == 0) state.SkipWithError("no object events");
}
BENCHMARK(BM_ReceiveObjects);

void BM_ReceiveAvatarMoves(benchmark::State& state) {
  World w;
  const std::string one = framed(zeltest::Body(ZEL_MSG_AVATAR_CHANGE).i32(5).f32(1).f32(2).f32(3)
                                     .f32(4).f32(5).i32(1).str("Walker"));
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
    for (int i = 0; i < 64; ++i) queue.AddData(frame.data(), static_cast<int>(frame.size()));
    while (queue.ContainsData()) queue.ClearData(queue.GetData(sizeof slice, slice));
  }
  state.SetBytesProcessed(state.iterations() * 64 * state.range(0));
}
BENCHMARK(BM_SendQueueBacklog)->Arg(40)->Arg(1500);

}  // namespace

BENCHMARK_MAIN();
