// SPDX-License-Identifier: Apache-2.0
// Universe requests and the universe connection's handlers.
#include <cstring>
#include <memory>

#include "api.h"
#include "handlers.h"
#include "packetwriter.h"
#include "reconnect.h"
#include "socket.h"
#include "trace.h"

using davize::guarded;
using davize::orEmpty;
using davize::PacketWriter;
using davize::Response;
using davize::Socket;
using davize::ZELInstance_;

namespace davize {

namespace {
ZELInstance_& of(void* instance) { return *static_cast<ZELInstance_*>(instance); }

void deliverConnect(ZELInstance_& self, int result) {
  self.deliverOutcome(ZEL_CALLBACK_CONNECT_UNIVERSE, Response::kConnectUniverse, result,
                      self.universeTicket);
}
}  // namespace

void handleUniverseConnected(Socket* socket, void* instance, int status) {
  ZELInstance_& self = of(instance);
  const InstanceUse use(&self);
  if (status == 0) {
    self.diagnostics.log(ZEL_LOG_INFO, "universe connected to %s", socket->hostName().c_str());
    // Sent directly: the instance is not ready for universe requests yet.
    PacketWriter writer(1);
    writer.writeUInt8(ZEL_MSG_START_TLS);
    socket->expectGoAhead();
    socket->Send(writer);
    return;
  }
  self.ints[ZEL_DISCONNECT_ERROR_CODE] = status;
  deliverConnect(self, ZEL_RC_CONNECTION_ERROR);
}

void handleUniverseDisconnected(Socket* socket, void* instance, int reason) {
  ZELInstance_& self = of(instance);
  const InstanceUse use(&self);
  self.diagnostics.log(ZEL_LOG_INFO, "universe connection lost (reason %d)", reason);
  self.ints[ZEL_DISCONNECT_ERROR_CODE] = reason;
  // Closed before it was ready: the connect fails now, not at its time
  // limit, and no session was lost. (A stall stays a loss, reported at each
  // expiry while the peer holds the connection open.)
  if (reason != ZEL_RC_TIMEOUT && socket == self.universe() && !self.universeReady) {
    socket->abandonTls();
    deliverConnect(self, ZEL_RC_CONNECTION_ERROR);
    return;
  }
  self.raiseLoss(true, socket, reason);
}

void universeHandshakeFinished(Socket* /*socket*/, void* instance, int outcome) {
  ZELInstance_& self = of(instance);
  const InstanceUse use(&self);
  if (outcome == 0) {
    self.universeReady = true;
    deliverConnect(self, ZEL_RC_SUCCESS);
  } else {
    deliverConnect(self, ZEL_RC_TLS_ERROR);
  }
}

void handleUniverseGoAhead(ZELInstance_& self) {
  Socket* socket = self.universe();
  if (socket == nullptr) return;
  if (!socket->takeGoAhead()) {
    self.diagnostics.log(ZEL_LOG_WARNING, "ignored a TLS go-ahead the universe was not asked for");
    return;
  }
  // The PEM text is passed with its terminating NUL, as the parser wants.
  const std::string& trust = self.trust[ZEL_TRUST_UNIVERSE];
  const bool builtIn = trust.empty();
  if (socket->startTls(
          universeHandshakeFinished,
          builtIn ? universeCert : reinterpret_cast<const unsigned char*>(trust.c_str()),
          builtIn ? universeCertLength : trust.size() + 1) != 0) {
    // Left open in plain, the connection could only carry what anyone on the
    // path cares to put there.
    socket->abandonTls();
    deliverConnect(self, ZEL_RC_TLS_ERROR);
  }
}

void refuseUniverseBeforeTls(ZELInstance_& self, unsigned char type) {
  Socket* socket = self.universe();
  // Frames are cut only in plain or inside TLS: never report twice.
  if (socket == nullptr || socket->tlsState() != TlsState::Plain) return;
  socket->abandonTls();
  self.diagnostics.fail(plainBeforeTls("universe", type));
  deliverConnect(self, ZEL_RC_TLS_ERROR);
}

unsigned prepareUniverseConnect(ZELInstance_& self) {
  const ConnectionHandlers handlers = {handleUniverseConnected, handleUniverseDisconnected,
                                       HandleUniverseData};
  // In place before connecting: the outcome may arrive from inside connect.
  self.replaceUniverse(self.newSocket(handlers));
  self.universeReady = false;
  self.universe()->setName("universe");
  self.universe()->requireTls();
  // Answers to requests on the old connection will not come.
  self.forgetOutstanding(Response::kLogin);
  self.forgetOutstanding(Response::kEnter);
  self.universeTicket = self.issueTicket(Response::kConnectUniverse);
  return self.universeTicket;
}

int sendLoginRequest(ZELInstance_& self, const char* user, const char* password, const char* avatar,
                     unsigned* ticket) {
  // Room for every field at once: a buffer that grew would leave a copy of
  // the password behind in the memory it gave back.
  PacketWriter writer(2 + 5 * 256);
  writer.writeUInt8(ZEL_MSG_LOGIN);
  writer.writeUInt8(1);
  for (const char* t : {user, password, avatar}) writer.writeString(t);
  writer.writeString(self.strings[ZEL_APPLICATION_NAME].view());
  writer.writeString(self.strings[ZEL_APPLICATION_VERSION].view());
  const int rc = self.sendToUniverse(writer);
  writer.wipe();
  if (rc != 0) return rc;
  *ticket = self.issueTicket(Response::kLogin);
  return ZEL_RC_SUCCESS;
}

}  // namespace davize

namespace {

// A universe request whose outcome comes back as a transaction result:
// refused without a connection, otherwise recorded under the next id before
// it is sent. build writes the body given the id.
template <typename Build>
int recordedRequest(ZELInstance_* self, zel_callback_t callback, std::size_t capacity,
                    Build build) {
  if (self->universe() == nullptr) return ZEL_RC_NOT_IN_UNIVERSE;
  return guarded(ZEL_RC_FAILED, [&] {
    const int id = self->getNextUniverseTransactionID();
    PacketWriter writer(capacity);
    build(writer, id);
    return self->recordAndSend(ZELInstance_::Link::Universe, callback, id, writer);
  });
}

}  // namespace

extern "C" {

int zel_connect_universe(zel_instance instance, const char* host, int port) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  // Refused before anything changes: cut to 16 bits it would name another port.
  if (!davize::validPort(port)) {
    return self->refuse(ZEL_RC_CONNECTION_ERROR,
                        "port " + std::to_string(port) + " is outside 1 to 65535");
  }
  return guarded(ZEL_RC_CONNECTION_ERROR, [&] {
    // The application's own connect ends any reconnection under way.
    if (self->reconnect) self->reconnect->appConnect(orEmpty(host), port);
    self->universeHost = orEmpty(host);
    self->universePort = port;
    self->replaceUniverse(nullptr);
    self->replaceWorld(nullptr);
    self->universeReady = false;
    self->worldReady = false;
    const unsigned ticket = davize::prepareUniverseConnect(*self);
    const bool blocking = self->callbackHandlers[ZEL_CALLBACK_CONNECT_UNIVERSE] == nullptr;
    // Before connecting: the outcome may arrive from inside connect.
    if (blocking) self->expectOutcome(Response::kConnectUniverse, ticket);
    const int r =
        self->connectSocket(self->universe(), orEmpty(host), static_cast<unsigned short>(port));
    if (r != 0 && r != -2) {
      self->expectOutcome(Response::kConnectUniverse, 0);
      self->dropOutcome(Response::kConnectUniverse);
      return ZEL_RC_CONNECTION_ERROR;
    }
    if (!blocking) return ZEL_RC_SUCCESS;
    int rc = 0;
    std::unique_ptr<Response> response = self->waitForResponse(
        Response::kConnectUniverse, ticket, self->limitSeconds(self->connectLimitMs), &rc);
    return response ? response->result : rc;
  });
}

int zel_disconnect_universe(zel_instance instance) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (self->universe() == nullptr) return ZEL_RC_NOT_IN_UNIVERSE;
  return guarded(ZEL_RC_FAILED, [&] {
    // Released as a new zel_connect_universe releases it; the world stays.
    self->replaceUniverse(nullptr);
    self->universeReady = false;
    self->forgetOutstanding(Response::kLogin);
    self->forgetOutstanding(Response::kEnter);
    if (self->reconnect) self->reconnect->appDisconnectUniverse();
    return ZEL_RC_SUCCESS;
  });
}

int zel_login(zel_instance instance, const char* user_name, const char* password,
              const char* avatar_name) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  const char* texts[] = {orEmpty(user_name), orEmpty(password), orEmpty(avatar_name)};
  for (const char* t : texts) {
    if (std::strlen(t) > 255) {
      return self->refuse(ZEL_RC_STRING_TOO_LONG,
                          "a login text is over 255 bytes (user, password and avatar name each)");
    }
  }
  return guarded(ZEL_RC_FAILED, [&] {
    unsigned ticket = 0;
    const int rc = davize::sendLoginRequest(*self, texts[0], texts[1], texts[2], &ticket);
    if (rc != 0) return rc;
    if (self->reconnect) self->reconnect->appLogin(texts[0], texts[1], texts[2], ticket);
    if (self->callbackHandlers[ZEL_CALLBACK_LOGIN] != nullptr) return ZEL_RC_SUCCESS;
    int waitRc = 0;
    std::unique_ptr<Response> response = self->waitForResponse(
        Response::kLogin, ticket, self->limitSeconds(self->loginLimitMs), &waitRc);
    return response ? response->result : waitRc;
  });
}

int zel_world_list(zel_instance instance, int argument) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  // The one request whose transaction id does not follow the type.
  return recordedRequest(self, ZEL_CALLBACK_WORLD_LIST, 7, [&](PacketWriter& writer, int id) {
    writer.writeUInt8(ZEL_MSG_WORLD_LIST);
    writer.writeInt32(argument);
    writer.writeInt32(id);
  });
}

int zel_user_attributes_by_id(zel_instance instance, int user_id) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (self->universe() == nullptr) return ZEL_RC_NOT_IN_UNIVERSE;
  return guarded(ZEL_RC_FAILED, [&] {
    PacketWriter writer(7);
    writer.writeUInt8(ZEL_MSG_USER_ATTRIBUTES);
    writer.writeInt32(user_id);
    return self->sendToUniverse(writer);
  });
}

int zel_user_attributes_by_name(zel_instance /*instance*/, const char* /*name*/) {
  return ZEL_RC_NOT_IMPLEMENTED;
}

int zel_friends_get(zel_instance instance) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  return recordedRequest(self, ZEL_CALLBACK_FRIENDS_GET, 7, [&](PacketWriter& writer, int id) {
    writer.writeUInt8(ZEL_MSG_FRIENDS);
    writer.writeInt32(id);
  });
}

int zel_friend_add_by_name(zel_instance instance, const char* name) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (name == nullptr) return ZEL_RC_FAILED;
  return recordedRequest(self, ZEL_CALLBACK_FRIEND_ADD, 64, [&](PacketWriter& writer, int id) {
    writer.writeUInt8(ZEL_MSG_FRIEND_ADD);
    writer.writeInt32(id);
    writer.writeString(name);
  });
}

int zel_friend_delete(zel_instance instance, int friend_id) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  return recordedRequest(self, ZEL_CALLBACK_FRIEND_DELETE, 64, [&](PacketWriter& writer, int id) {
    writer.writeUInt8(ZEL_MSG_FRIEND_DELETE);
    writer.writeInt32(id);
    writer.writeInt32(friend_id);
  });
}

int zel_join(zel_instance instance, int user_id) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  const int rc = recordedRequest(self, ZEL_CALLBACK_JOIN, 12, [&](PacketWriter& writer, int id) {
    writer.writeUInt8(ZEL_MSG_JOIN);
    writer.writeInt32(id);
    writer.writeUInt32(static_cast<unsigned int>(user_id));
  });
  // Only a missing connection is reported; a refused send is not.
  return rc == ZEL_RC_NOT_IN_UNIVERSE && self->universe() == nullptr ? rc : ZEL_RC_SUCCESS;
}

int zel_join_accept(zel_instance instance, int join_id, const char* world, double x, double y,
                    double z, float yaw, float pitch) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (world == nullptr) return ZEL_RC_FAILED;
  if (self->universe() == nullptr) return ZEL_RC_NOT_IN_UNIVERSE;
  return guarded(ZEL_RC_FAILED, [&] {
    PacketWriter writer(64);
    writer.writeUInt8(ZEL_MSG_JOIN_REPLY);
    writer.writeInt32(join_id);
    writer.writeUInt8(1);
    writer.writeDouble(x);
    writer.writeDouble(y);
    writer.writeDouble(z);
    writer.writeFloat(yaw);
    writer.writeFloat(pitch);
    writer.writeString(world);
    self->sendToUniverse(writer);
    return ZEL_RC_SUCCESS;
  });
}

int zel_join_decline(zel_instance instance, int join_id) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (self->universe() == nullptr) return ZEL_RC_NOT_IN_UNIVERSE;
  return guarded(ZEL_RC_FAILED, [&] {
    PacketWriter writer(64);
    writer.writeUInt8(ZEL_MSG_JOIN_REPLY);
    writer.writeInt32(join_id);
    writer.writeUInt8(0);
    self->sendToUniverse(writer);
    return ZEL_RC_SUCCESS;
  });
}

int zel_invite(zel_instance instance, int user_id, const char* world, double x, double y, double z,
               float yaw, float pitch) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (world == nullptr) return ZEL_RC_FAILED;
  return guarded(ZEL_RC_FAILED, [&] {
    const int id = self->getNextUniverseTransactionID();
    PacketWriter writer(64);
    writer.writeUInt8(ZEL_MSG_INVITE);
    writer.writeInt32(id);
    writer.writeInt32(user_id);
    writer.writeDouble(x);
    writer.writeDouble(y);
    writer.writeDouble(z);
    writer.writeFloat(yaw);
    writer.writeFloat(pitch);
    writer.writeString(world);
    return self->recordAndSend(ZELInstance_::Link::Universe, ZEL_CALLBACK_INVITE, id, writer);
  });
}

static int inviteReply(zel_instance instance, int invite_id, unsigned char answer) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  return guarded(ZEL_RC_FAILED, [&] {
    PacketWriter writer(64);
    writer.writeUInt8(ZEL_MSG_INVITE_REPLY);
    writer.writeInt32(invite_id);
    writer.writeUInt8(answer);
    return self->sendToUniverse(writer);
  });
}

int zel_invite_accept(zel_instance instance, int invite_id) {
  return inviteReply(instance, invite_id, 1);
}

int zel_invite_decline(zel_instance instance, int invite_id) {
  return inviteReply(instance, invite_id, 0);
}

}  // extern "C"
