// SPDX-License-Identifier: Apache-2.0
// Feeds an arbitrary byte stream, in read sizes the input chooses, to the
// universe connection and to a world connection reached through a real enter,
// with every event and callback handled the way an application would: some
// handlers read every attribute, some make requests, some leave the world,
// enter again or reconnect to the universe. Requests are outstanding before
// the stream starts, so transaction results find their records. Nothing
// from the network may crash the library, hang it, leak or corrupt memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fake_net.h"
#include "fuzz_check.h"
#include "instance.h"
#include "socket.h"
#include "stream_format.h"
#include "zel.h"

namespace {

using davize::ZELInstance_;
using zeltest::FakeNet;
using zeltest::FakeSocket;

// Reads each attribute slot, so that a stale pointer, an unterminated string or a wrong length
// shows up as a bad memory access inside the handler that saw it. The volatile sink keeps the
// compiler from dropping reads whose results nobody uses.
void touchAttributes(zel_instance instance) {
  volatile std::size_t sink = 0;
  for (int n = 0; n < ZELInstance_::kStringCount; ++n)
    sink = sink + std::strlen(zel_string(instance, n));
  for (int n = 0; n < ZELInstance_::kDataCount; ++n) {
    // Starts at 0 because zel_data leaves the length untouched when it refuses the call.
    int length = 0;
    const char* data = zel_data(instance, n, &length);
    FUZZ_CHECK(length >= 0);
    // The first and last bytes are enough to catch a length that runs past the buffer; an empty
    // attribute gives NULL and is skipped.
    if (data != nullptr && length > 0)
      sink = sink + static_cast<unsigned char>(data[0] ^ data[length - 1]);
  }
  for (int n = 0; n < ZELInstance_::kIntCount; ++n)
    sink = sink + static_cast<std::size_t>(zel_int(instance, n));
  for (int n = 0; n < ZELInstance_::kFloatCount; ++n)
    sink = sink + (zel_double(instance, n) > 0.0 ? 1 : 0);
  (void)sink;
}

// Runs while the library is still handling the message that raised the event, so each request made
// here re-enters the instance in the middle of its own work.
void onEvent(zel_instance instance, zel_event_t event) {
  touchAttributes(instance);
  FUZZ_CHECK(zel_int(instance, ZEL_CURRENT_EVENT) == event);
  switch (event) {
    // The argument points into the instance's own string storage, so the library reads its own
    // attribute as caller input.
    case ZEL_EVENT_AVATAR_ADD: zel_say(instance, zel_string(instance, ZEL_AVATAR_NAME)); break;
    case ZEL_EVENT_CHAT:
      zel_console_message(instance, zel_int(instance, ZEL_AVATAR_SESSION), "echo",
                          zel_string(instance, ZEL_CHAT_MESSAGE), 0, 1, 2, 3);
      break;
    case ZEL_EVENT_OBJECT: zel_object_get(instance, zel_int(instance, ZEL_OBJECT_ID) + 1); break;
    case ZEL_EVENT_CELL_END:
      zel_query_cell(instance, zel_int(instance, ZEL_CELL_X) + 1, zel_int(instance, ZEL_CELL_Z));
      break;
    case ZEL_EVENT_OBJECT_CLICK: {
      // Hands a data attribute back to the library, as an editor would.
      int length = 0;
      const char* data = zel_data(instance, ZEL_OBJECT_DATA, &length);
      // The source is the buffer of the very attribute being written, so the copy has to cope with
      // overlapping its own destination. With an empty attribute, data is NULL and length 0, which
      // empties it again.
      zel_data_set(instance, ZEL_OBJECT_DATA, length, data);
      zel_object_change(instance);
      break;
    }
    // Closes the world connection from inside a handler, so the code that raised the event must
    // survive losing it.
    case ZEL_EVENT_WORLD_SETTING: zel_leave(instance); break;
    case ZEL_EVENT_TELEPORT: zel_enter(instance, zel_string(instance, ZEL_TELEPORT_WORLD)); break;
    case ZEL_EVENT_WORLD_DISCONNECT: zel_enter(instance, "again"); break;
    case ZEL_EVENT_JOIN: zel_join_decline(instance, zel_int(instance, ZEL_JOIN_ID)); break;
    case ZEL_EVENT_INVITE: zel_invite_accept(instance, zel_int(instance, ZEL_INVITE_ID)); break;
    case ZEL_EVENT_USER_ATTRIBUTES:
    case ZEL_EVENT_UNIVERSE_DISCONNECT:
      // Drops both the universe and the world connection before making a new one, which is why the
      // main loop cannot keep socket pointers between steps.
      zel_connect_universe(instance, "universe.test", 6670);
      break;
    case ZEL_EVENT_TERRAIN_NODE: {
      zel_terrain_cell_t cells[64];
      int length = 0;
      const char* data = zel_data(instance, ZEL_TERRAIN_NODE_DATA, &length);
      // The size is checked before the copy because memcpy takes a fixed 64 cells of 8 bytes, 512
      // in all, whatever length was reported.
      FUZZ_CHECK(data != nullptr && length == static_cast<int>(sizeof cells));
      std::memcpy(cells, data, sizeof cells);
      zel_terrain_node_set(
          instance, zel_int(instance, ZEL_TERRAIN_TILE_X), zel_int(instance, ZEL_TERRAIN_TILE_Z),
          zel_int(instance, ZEL_TERRAIN_NODE_X), zel_int(instance, ZEL_TERRAIN_NODE_Z), cells);
      break;
    }
    default: break;
  }
}

void onCallback(zel_instance instance, int result, int reference) {
  touchAttributes(instance);
  (void)reference;
  // The handler's parameters carry no callback number, so it is read from the attribute that the
  // library sets for the delivery.
  switch (zel_int(instance, ZEL_CURRENT_CALLBACK)) {
    case ZEL_CALLBACK_OBJECT_GET:
      zel_object_get(instance, zel_int(instance, ZEL_OBJECT_ID) + 1);
      break;
    case ZEL_CALLBACK_ENTER:
      if (result == ZEL_RC_SUCCESS) {
        zel_state_change(instance);
        zel_query_cell(instance, 0, 0);
        zel_terrain_query(instance, 0, 0, nullptr);
      }
      break;
    case ZEL_CALLBACK_JOIN:
      if (result == ZEL_RC_SUCCESS) zel_enter(instance, zel_string(instance, ZEL_JOIN_WORLD));
      break;
    case ZEL_CALLBACK_LOGIN: zel_world_list(instance, 0); break;
    case ZEL_CALLBACK_CONNECT_UNIVERSE:
      if (result == ZEL_RC_SUCCESS) zel_login(instance, "user", "password", "avatar");
      break;
    case ZEL_CALLBACK_FRIEND_DELETE: zel_friends_get(instance); break;
    default: break;
  }
}

// The fake socket of a live library connection, or none.
FakeSocket* fakeOf(FakeNet& net, const davize::Socket* socket) {
  if (socket == nullptr) return nullptr;
  for (auto& s : net.sockets) {
    // Destroyed sockets stay in the list, and a later connection could be allocated at an old
    // one's address, so a pointer match counts only for a socket that is still alive.
    if (!s->destroyed && s->connection == socket) return s.get();
  }
  return nullptr;
}

// Needs universeReady to be set first; until then these requests are refused with
// ZEL_RC_NOT_IN_UNIVERSE and leave no records for the stream to answer.
void makeUniverseRequests(zel_instance instance) {
  zel_world_list(instance, 0);
  zel_friends_get(instance);
  zel_friend_add_by_name(instance, "friend");
  zel_friend_delete(instance, 5);
  zel_join(instance, 7);
  zel_invite(instance, 8, "elsewhere", 1, 2, 3, 4, 5);
}

// Return codes are ignored, so a request that the library refuses in the world's current state is
// simply passed over.
void makeWorldRequests(zel_instance instance) {
  zel_object_add(instance);
  zel_object_change(instance);
  zel_object_delete(instance, 3);
  zel_object_get(instance, 4);
  zel_object_load(instance);
  zel_terrain_query(instance, 1, 2, nullptr);
  zel_terrain_cell_t cells[64] = {};
  zel_terrain_node_set(instance, 1, 2, 0, 0, cells);
  zel_world_setting_set(instance, "sky", "blue", 0);
  zel_world_permission_user_set(instance, "build", 9, 1);
  zel_world_permission_session_set(instance, "eject", 10, 0);
  zel_world_permissions_get_my(instance);
  zel_world_permissions_get_by_user(instance, 9);
  zel_world_permissions_get_all(instance);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The setup byte is mandatory, so an empty input has nothing to run.
  if (size == 0) return 0;
  FakeNet net;
  net.record = false;
  zel_instance instance = net.createInstance();
  ZELInstance_* self = ZELInstance_::from(instance);
  for (int e = 0; e < ZELInstance_::kEventCount; ++e)
    zel_event_set(instance, static_cast<zel_event_t>(e), onEvent);
  // With callbacks the requests return at once instead of waiting.
  for (int c = 0; c < ZELInstance_::kCallbackCount; ++c) {
    zel_callback_set(instance, static_cast<zel_callback_t>(c), onCallback);
  }

  // The universe as after its handshake, which fake bytes cannot complete.
  zel_connect_universe(instance, "universe.test", 6670);
  net.notify(net.socket(0), ZEL_NET_NOTIFY_CONNECT, 0);
  self->universeReady = true;
  makeUniverseRequests(instance);

  // For example, 5 sets bits 0 and 2: a TLS world named by address only, entered because bit 1 is
  // clear.
  const unsigned char setup = data[0];
  if ((setup & zelfuzz::kSetupNoWorld) == 0) {
    // A real enter: the reply on the universe makes the world connection.
    zel_enter(instance, "fuzz");
    const std::string host = (setup & zelfuzz::kSetupAddressOnly) != 0 ? "" : "world.test";
    const unsigned flags = (setup & zelfuzz::kSetupTlsWorld) != 0 ? 1 : 0;
    // This reply is well formed whatever the input holds, so a world connection exists before the
    // first fuzzed byte arrives.
    net.deliverFrame(net.socket(0), zeltest::Body(ZEL_MSG_ENTER)
                                        .u8(0)
                                        .raw(std::string(32, 'k'))
                                        .raw(zeltest::hex("7F 00 00 01"))
                                        .u16(7000)
                                        .str(host)
                                        .u8(flags)
                                        .i32(1));
    FUZZ_CHECK(self->world() != nullptr);
    net.notify(net.last(), ZEL_NET_NOTIFY_CONNECT, 0);
    makeWorldRequests(instance);
  }

  std::size_t i = 1;
  // Each pass consumes at least its control byte, so the loop ends.
  while (i < size) {
    const unsigned char c = data[i++];
    // Looked up again at each step, since handlers may have closed or replaced either connection
    // during the last one.
    const davize::Socket* socket = (c & 1) == 0 ? self->universe() : self->world();
    FakeSocket* target = fakeOf(net, socket);
    const unsigned op = (c >> 1) & 3;
    if (op == zelfuzz::kOpDeliver || op == zelfuzz::kOpQueue) {
      // For example, c = 0x13 queues 3 bytes for the world, and c = 0xC0 delivers 64 to the
      // universe. The minimum cuts the last chunk to what is left, possibly nothing.
      const std::size_t n = std::min(size - i, zelfuzz::chunkSize(c >> 3));
      const std::string bytes(reinterpret_cast<const char*>(data + i), n);
      // Advances even when the connection is gone; otherwise the payload would be read as control
      // bytes.
      i += n;
      if (target == nullptr) continue;
      target->incoming.push_back(bytes);
      if (op == zelfuzz::kOpDeliver) net.notify(*target, ZEL_NET_NOTIFY_READ_READY);
    } else if (op == zelfuzz::kOpNotify) {
      if (target == nullptr) continue;
      switch ((c >> 3) & 3) {
        case zelfuzz::kNotifyEnd:
          // Set before the notification, so that the read it triggers can find the end of the
          // stream.
          target->endOfStream = true;
          net.notify(*target, ZEL_NET_NOTIFY_READ_READY);
          break;
        case zelfuzz::kNotifyDisconnect: net.notify(*target, ZEL_NET_NOTIFY_DISCONNECT); break;
        case zelfuzz::kNotifyWrite: net.notify(*target, ZEL_NET_NOTIFY_WRITE_READY); break;
        // For example, c = 0x3C reports a universe connect that failed with value 1; a value of 0
        // means connected.
        default: net.notify(*target, ZEL_NET_NOTIFY_CONNECT, c >> 5); break;
      }
    } else {
      // Moves the clock by 0 to 31 seconds even without a target, so several steps are needed to
      // reach the longer time limits.
      net.now += c >> 3;
      if (target != nullptr) net.notify(*target, ZEL_NET_NOTIFY_TIMEOUT);
    }
    // Never more than one connection of each kind alive on the back end.
    int alive = 0;
    // Counts the live sockets only; steps that found no connection to deliver to or notify have
    // already skipped this check.
    for (auto& s : net.sockets) alive += s->destroyed ? 0 : 1;
    FUZZ_CHECK(alive <= 2);
  }
  // Called outside any handler, so the release is not deferred and the sockets can be checked
  // right after it.
  zel_destroy(instance);
  // Exactly one destroy call per socket rules out both a leaked and a twice released back-end
  // handle.
  for (auto& s : net.sockets) FUZZ_CHECK(s->destroyed && s->destroyCalls == 1);
  return 0;
}
