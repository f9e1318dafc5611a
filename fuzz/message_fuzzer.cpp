// Feeds arbitrary bytes to a universe connection and a plain world
// connection, as the network would deliver them, with handlers that read
// every attribute an event may have set. Nothing from the network may crash
// the library, hang it or corrupt its memory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fake_net.h"
#include "instance.h"
#include "zel.h"

namespace {

void touchAttributes(zel_instance instance) {
  volatile std::size_t sink = 0;
  for (int n = 0; n < 24; ++n) sink = sink + std::strlen(zel_string(instance, n));
  int length = 0;
  for (int n = 0; n < 2; ++n) {
    const char* data = zel_data(instance, n, &length);
    if (data != nullptr && length > 0) sink = sink + static_cast<unsigned char>(data[length - 1]);
  }
  for (int n = 0; n < 45; ++n) sink = sink + static_cast<std::size_t>(zel_int(instance, n));
  (void)sink;
}

void onEvent(zel_instance instance, zel_event_t) { touchAttributes(instance); }
void onCallback(zel_instance instance, int, int) { touchAttributes(instance); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zeltest::FakeNet net;
  zel_instance instance = net.createInstance();
  for (int e = 0; e < 26; ++e) zel_event_set(instance, static_cast<zel_event_t>(e), onEvent);
  // Callbacks make the blocking calls return at once.
  for (int c = 0; c < 22; ++c) zel_callback_set(instance, static_cast<zel_callback_t>(c), onCallback);

  zel_connect_universe(instance, "universe.test", 6670);
  zeltest::FakeSocket& universe = net.socket(0);
  net.notify(universe, ZEL_NET_NOTIFY_CONNECT, 0);
  davize::ZELInstance_::from(instance)->universeReady = true;

  // Enter a plain world so that the world dispatcher is reachable too.
  zel_enter(instance, "fuzz");
  net.deliverFrame(universe, zeltest::Body(ZEL_MSG_ENTER).u8(0).raw(std::string(32, 'k'))
                                 .raw(zeltest::hex("7F 00 00 01")).u16(7000).str("").u8(0).i32(1));
  zeltest::FakeSocket& world = net.last();
  net.notify(world, ZEL_NET_NOTIFY_CONNECT, 0);

  // Some requests in flight, so that transaction results find records.
  for (int i = 0; i < 3; ++i) {
    zel_world_list(instance, i);
    zel_friends_get(instance);
    zel_join(instance, i);
    zel_invite(instance, i, "w", 0, 0, 0, 0, 0);
    zel_object_add(instance);
    zel_object_delete(instance, i);
    zel_object_get(instance, i);
    zel_object_load(instance);
    zel_terrain_query(instance, 0, 0, nullptr);
    zel_world_permissions_get_all(instance);
  }

  // First byte picks the connection of each chunk; the rest are raw stream
  // bytes in chunks whose sizes the input chooses too.
  std::size_t i = 0;
  while (i < size) {
    const uint8_t control = data[i++];
    const std::size_t chunk = std::min<std::size_t>(size - i, (control >> 1) * 37 + 1);
    const std::string bytes(reinterpret_cast<const char*>(data + i), chunk);
    i += chunk;
    davize::ZELInstance_* self = davize::ZELInstance_::from(instance);
    if ((control & 1) == 0) {
      if (self->universe() != nullptr) net.deliver(universe, bytes);
    } else if (self->world() != nullptr && !world.destroyed) {
      net.deliver(world, bytes);
    }
  }
  zel_destroy(instance);
  return 0;
}
