// SPDX-License-Identifier: Apache-2.0
// Entering and leaving, avatars, chat, settings and permissions.
#include <cstring>
#include <memory>
#include <string>

#include "api.h"
#include "handlers.h"
#include "packetwriter.h"
#include "reconnect.h"
#include "socket.h"

using davize::guarded;
using davize::orEmpty;
using davize::PacketWriter;
using davize::Response;
using davize::ZELInstance_;

namespace {

// Builds the permission queries: a type byte, a transaction id and, for the query about one user,
// that user's id. The answer is not waited for here; recordAndSend ties the id to the given
// callback, and its result is what the caller gets back.
int simpleQuery(zel_instance instance, unsigned char type, zel_callback_t callback,
                const int* userId) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  return guarded(ZEL_RC_FAILED, [&] {
    const int id = self->getNextWorldTransactionID();
    PacketWriter writer(64);
    writer.writeUInt8(type);
    writer.writeInt32(id);
    // A null userId leaves the field out altogether instead of sending a zero, so the length of
    // the body depends on the query type.
    if (userId != nullptr) writer.writeInt32(*userId);
    return self->recordAndSend(ZELInstance_::Link::World, callback, id, writer);
  });
}

}  // namespace

namespace davize {

// Serves both the per-user and the per-session setter. The two packets have the same layout, and
// the type byte alone tells the receiver whether id names a user or a session, so type and
// callback must be passed as a matching pair.
int davize_world_permission_set(zel_instance instance, const char* permission, int id, int enable,
                                unsigned char type, zel_callback_t callback) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  const char* name = orEmpty(permission);
  // Measured in bytes without the terminating NUL: 255 passes, 256 is refused. The test comes
  // before a transaction id is drawn, so a refused call uses none up.
  if (std::strlen(name) > 255) return ZEL_RC_STRING_TOO_LONG;
  return guarded(ZEL_RC_FAILED, [&] {
    const int transaction = self->getNextWorldTransactionID();
    // 64 is a starting size and not a limit: a name of 255 bytes makes the writer grow.
    PacketWriter writer(64);
    writer.writeUInt8(type);
    writer.writeInt32(transaction);
    // Any nonzero enable goes out as 1, so 256 does not turn into 0 as a plain cast to a byte
    // would make it.
    writer.writeUInt8(enable != 0 ? 1 : 0);
    writer.writeString(name);
    writer.writeInt32(id);
    return self->recordAndSend(ZELInstance_::Link::World, callback, transaction, writer);
  });
}

// Asks the universe, not a world, for entry. The current world connection is dropped before the
// request is sent, so a failed send leaves the instance without a world. On failure *ticket is not
// written; callers set it beforehand.
int sendEnterRequest(ZELInstance_& self, const std::string& world, unsigned* ticket) {
  self.worldReady = false;
  self.replaceWorld(nullptr);
  self.enteringWorld = world;
  PacketWriter writer(64);
  writer.writeUInt8(ZEL_MSG_ENTER);
  writer.writeString(world);
  // The ticket is issued after a successful send, so a failed request leaves no outstanding entry
  // behind to be matched with an answer.
  const int rc = self.sendToUniverse(writer);
  if (rc != 0) return rc;
  *ticket = self.issueTicket(Response::kEnter);
  return ZEL_RC_SUCCESS;
}

// Sends five coordinates in array order, narrowed from double to float, followed by the avatar
// type. It takes the values as arguments instead of reading the attributes, so a caller can send a
// state it has kept.
int sendState(ZELInstance_& self, const double position[5], int type) {
  PacketWriter writer(64);
  writer.writeUInt8(ZEL_MSG_AVATAR_CHANGE);
  for (int n = 0; n < 5; ++n) writer.writeFloat(static_cast<float>(position[n]));
  writer.writeInt32(type);
  return self.sendToWorld(writer);
}

}  // namespace davize

extern "C" {

// Works in two ways. With an enter callback installed it returns as soon as the request is sent,
// and the outcome arrives through the callback; without one it blocks until the outcome for this
// ticket arrives or the enter limit runs out.
int zel_enter(zel_instance instance, const char* world) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  self->worldReady = false;
  const char* name = orEmpty(world);
  if (std::strlen(name) > 255) {
    return self->refuse(ZEL_RC_STRING_TOO_LONG, "the world name is over 255 bytes");
  }
  return guarded(ZEL_RC_FAILED, [&] {
    unsigned ticket = 0;
    const int rc = davize::sendEnterRequest(*self, name, &ticket);
    // Told of failed sends too, with ticket 0, so the reconnection logic knows which world the
    // application last asked for even when no answer is to be expected.
    if (self->reconnect) self->reconnect->appEnter(name, rc == 0 ? ticket : 0);
    if (rc != 0) return rc;
    if (self->callbackHandlers[ZEL_CALLBACK_ENTER] != nullptr) return ZEL_RC_SUCCESS;
    int waitRc = 0;
    std::unique_ptr<Response> response = self->waitForResponse(
        Response::kEnter, ticket, self->limitSeconds(self->enterLimitMs), &waitRc);
    // A null response means the wait ended without an outcome, and waitRc then holds the reason.
    return response ? response->result : waitRc;
  });
}

int zel_leave(zel_instance instance) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  // Leaving also ends a return to the world under way.
  if (self->reconnect) self->reconnect->appLeave();
  // Tested after the reconnection logic has been told: between two connections there is no world,
  // yet the leave must still count. The caller gets ZEL_RC_NOT_IN_WORLD in that case.
  if (self->world() == nullptr) return ZEL_RC_NOT_IN_WORLD;
  self->replaceWorld(nullptr);
  return ZEL_RC_SUCCESS;
}

int zel_state_change(zel_instance instance) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  return guarded(ZEL_RC_FAILED, [&] {
    // Points straight into the attribute array, so the four attributes after ZEL_MY_X must stay
    // next to it in the order the packet needs; sendState reads all five through this pointer.
    const double* position = &self->floats[ZEL_MY_X];
    // Recorded before sending, so the latest state is known to the reconnection logic even if the
    // send fails.
    if (self->reconnect) self->reconnect->appState(position, self->ints[ZEL_MY_TYPE]);
    return davize::sendState(*self, position, self->ints[ZEL_MY_TYPE]);
  });
}

int zel_avatar_click(zel_instance instance, int session) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (self->world() == nullptr) return ZEL_RC_NOT_IN_WORLD;
  return guarded(ZEL_RC_FAILED, [&] {
    PacketWriter writer(64);
    writer.writeUInt8(ZEL_MSG_AVATAR_CLICK);
    writer.writeInt32(session);
    // Relies on the hit coordinates having consecutive indexes from ZEL_CLICK_HIT_X to
    // ZEL_CLICK_HIT_Z, both included. The application sets them before the call.
    for (int n = ZEL_CLICK_HIT_X; n <= ZEL_CLICK_HIT_Z; ++n) {
      writer.writeFloat(static_cast<float>(self->floats[n]));
    }
    return self->sendToWorld(writer);
  });
}

int zel_teleport_avatar(zel_instance instance, int session, const char* world, float x, float y,
                        float z, float yaw, float pitch) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (self->world() == nullptr) return ZEL_RC_NOT_IN_WORLD;
  return guarded(ZEL_RC_FAILED, [&] {
    PacketWriter writer(64);
    writer.writeUInt8(ZEL_MSG_TELEPORT);
    writer.writeInt32(session);
    // A null world is sent as an empty text, so the field is present in every teleport packet.
    writer.writeString(orEmpty(world));
    for (float v : {x, y, z, yaw, pitch}) writer.writeFloat(v);
    return self->sendToWorld(writer);
  });
}

// Chat carries no transaction id and is not recorded, so the result tells how the send went and
// nothing about delivery.
int zel_say(zel_instance instance, const char* message) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  const char* text = orEmpty(message);
  if (std::strlen(text) > 255) return ZEL_RC_STRING_TOO_LONG;
  return guarded(ZEL_RC_FAILED, [&] {
    PacketWriter writer(64);
    writer.writeUInt8(ZEL_MSG_CHAT);
    writer.writeString(text);
    return self->sendToWorld(writer);
  });
}

int zel_console_message(zel_instance instance, int session, const char* name, const char* message,
                        int effects, int red, int green, int blue) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  const char* sender = orEmpty(name);
  const char* text = orEmpty(message);
  if (std::strlen(text) > 255 || std::strlen(sender) > 255) return ZEL_RC_STRING_TOO_LONG;
  return guarded(ZEL_RC_FAILED, [&] {
    PacketWriter writer(64);
    writer.writeUInt8(ZEL_MSG_CONSOLE_MESSAGE);
    writer.writeInt32(session);
    writer.writeString(sender);
    writer.writeString(text);
    // Each value is cut to its low eight bits, not clamped: 256 becomes 0, 300 becomes 44 and -1
    // becomes 255.
    for (int v : {effects, red, green, blue})
      writer.writeUInt8(static_cast<unsigned char>(v & 0xFF));
    return self->sendToWorld(writer);
  });
}

int zel_url_send(zel_instance instance, int session, const char* url, int target) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  return guarded(ZEL_RC_FAILED, [&] {
    // Copied inside guarded because the allocation may throw, and no exception may cross the C
    // boundary.
    const std::string text = orEmpty(url);
    if (self->world() == nullptr) return ZEL_RC_NOT_IN_WORLD;
    // The limit is 2048 bytes, beyond the 255 allowed for other texts, which is why the URL is
    // written with writeLongString.
    if (text.size() > 2048) return ZEL_RC_STRING_TOO_LONG;
    PacketWriter writer(text.size() + 10);
    writer.writeUInt8(ZEL_MSG_URL);
    writer.writeInt32(session);
    writer.writeUInt8(static_cast<unsigned char>(target & 0xFF));
    writer.writeLongString(text);
    return self->sendToWorld(writer);
  });
}

int zel_world_setting_set(zel_instance instance, const char* name, const char* value, int session) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  const char* key = orEmpty(name);
  const char* text = orEmpty(value);
  if (std::strlen(key) > 255 || std::strlen(text) > 255) return ZEL_RC_STRING_TOO_LONG;
  return guarded(ZEL_RC_FAILED, [&] {
    // The id written here must be the one given to recordAndSend, or the answer could not be
    // matched to this request.
    const int id = self->getNextWorldTransactionID();
    PacketWriter writer(64);
    writer.writeUInt8(ZEL_MSG_WORLD_SETTING);
    writer.writeInt32(id);
    writer.writeInt32(session);
    writer.writeString(key);
    writer.writeString(text);
    return self->recordAndSend(ZELInstance_::Link::World, ZEL_CALLBACK_WORLD_SETTING_SET, id,
                               writer);
  });
}

int zel_world_permission_user_set(zel_instance instance, const char* permission, int user_id,
                                  int enable) {
  return davize::davize_world_permission_set(instance, permission, user_id, enable,
                                             ZEL_MSG_WORLD_PERMISSION_USER_SET,
                                             ZEL_CALLBACK_WORLD_PERMISSION_USER_SET);
}

int zel_world_permission_session_set(zel_instance instance, const char* permission, int session,
                                     int enable) {
  return davize::davize_world_permission_set(instance, permission, session, enable,
                                             ZEL_MSG_WORLD_PERMISSION_SESSION_SET,
                                             ZEL_CALLBACK_WORLD_PERMISSION_SESSION_SET);
}

int zel_world_permissions_get_my(zel_instance instance) {
  return simpleQuery(instance, ZEL_MSG_WORLD_PERMISSIONS_GET_MY,
                     ZEL_CALLBACK_WORLD_PERMISSIONS_GET_MY, nullptr);
}

int zel_world_permissions_get_by_user(zel_instance instance, int user_id) {
  // The address of a parameter is enough: simpleQuery reads it before it returns and does not keep
  // it.
  return simpleQuery(instance, ZEL_MSG_WORLD_PERMISSIONS_GET_BY_USER,
                     ZEL_CALLBACK_WORLD_PERMISSIONS_GET_BY_USER, &user_id);
}

int zel_world_permissions_get_all(zel_instance instance) {
  return simpleQuery(instance, ZEL_MSG_WORLD_PERMISSIONS_GET_ALL,
                     ZEL_CALLBACK_WORLD_PERMISSIONS_GET_ALL, nullptr);
}

}  // extern "C"
