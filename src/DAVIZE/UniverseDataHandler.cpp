// SPDX-License-Identifier: Apache-2.0
// Universe message dispatch, and the world connection's handlers that the
// enter reply sets up.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "handlers.h"
#include "instance.h"
#include "lenient.h"
#include "packetwriter.h"
#include "socket.h"
#include "trace.h"

namespace davize {

namespace {

ZELInstance_& of(void* instance) { return *static_cast<ZELInstance_*>(instance); }

void handleLoginAnswer(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  const unsigned char status = in.u8();
  self.ints[ZEL_MY_USER_ID] = in.i32();
  static const int kResults[] = {ZEL_RC_SUCCESS, ZEL_RC_INVALID_LOGIN, ZEL_RC_NOT_FOUND,
                                 ZEL_RC_LOGIN_REFUSED};
  const int result = status < 4 ? kResults[status] : ZEL_RC_FAILED;
  if (status == 0) self.setString(ZEL_MY_NAME, in.str());
  static const char* const kRefusals[] = {
      "", "the universe refused the login: wrong user name or password",
      "the universe refused the login: no such user",
      "the universe refused the login (account not allowed to log in)"};
  if (status != 0) {
    self.diagnostics.fail(status < 4 ? std::string(kRefusals[status])
                                     : "the universe refused the login with status " +
                                           std::to_string(status));
  }
  self.deliverOutcome(ZEL_CALLBACK_LOGIN, Response::kLogin, result,
                      self.answerTicket(Response::kLogin));
}

void handleWorldListEntry(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  self.ints[ZEL_WORLD_STATE] = in.u8();
  self.setString(ZEL_WORLD_NAME, in.str());
  self.ints[ZEL_WORLD_USERS] = in.i32();
  self.callEvent(ZEL_EVENT_WORLD_LIST);
}

void handleUserAttributes(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  self.ints[ZEL_USER_ID] = in.i32();
  self.ints[ZEL_USER_VALUE_2] = in.i32();
  self.ints[ZEL_USER_VALUE_3] = in.i32();
  self.ints[ZEL_USER_VALUE_4] = in.i32();
  self.setString(ZEL_USER_NAME, in.str());
  self.setString(ZEL_USER_TEXT_2, in.str());
  self.callEvent(ZEL_EVENT_USER_ATTRIBUTES);
}

void handleFriendEntry(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  self.ints[ZEL_FRIEND_ID] = in.i32();
  self.ints[ZEL_FRIEND_USER_ID] = in.i32();
  self.setString(ZEL_FRIEND_NAME, in.str());
  in.u8();  // not used
  self.ints[ZEL_FRIEND_ONLINE] = in.u8();
  self.callEvent(ZEL_EVENT_FRIEND);
}

void handleJoinRequest(ZELInstance_& self, PacketReader& reader) {
  // The one universe message that checks its fields: a short one is ignored.
  int joinId = 0;
  int userId = 0;
  std::string name;
  if (!reader.readInt32(&joinId) || !reader.readInt32(&userId) || !reader.readString(&name)) return;
  self.ints[ZEL_JOIN_ID] = joinId;
  self.ints[ZEL_USER_ID] = userId;
  self.setString(ZEL_JOIN_NAME, name);
  self.callEvent(ZEL_EVENT_JOIN);
}

void handleInvitation(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  self.ints[ZEL_INVITE_ID] = in.i32();
  self.ints[ZEL_INVITE_USER_ID] = in.i32();
  self.floats[ZEL_INVITE_X] = in.f64();
  self.floats[ZEL_INVITE_Y] = in.f64();
  self.floats[ZEL_INVITE_Z] = in.f64();
  self.floats[ZEL_INVITE_YAW] = in.f32();
  self.floats[ZEL_INVITE_PITCH] = in.f32();
  self.setString(ZEL_INVITE_WORLD, in.str());
  self.setString(ZEL_INVITE_NAME, in.str());
  self.callEvent(ZEL_EVENT_INVITE);
}

int translateJoinOrInvite(unsigned char byte, int declined) {
  switch (byte) {
    case 0: return ZEL_RC_SUCCESS;
    case 1: return declined;
    case 2: return ZEL_RC_TIMEOUT;
    case 3: return ZEL_RC_USER_UNAVAILABLE;
    default: return ZEL_RC_FAILED;
  }
}

void handleTransactionResult(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  const int id = in.i32();
  const unsigned char byte = in.u8();
  std::unique_ptr<CallbackInfo> record = self.takeUniverseRecord(id);
  if (!record) {
    self.diagnostics.report(ZEL_LOG_WARNING, "Unknown transaction ID %d with result %d", id,
                            static_cast<int>(byte));
    return;
  }
  const int plain = byte == 0 ? ZEL_RC_SUCCESS : ZEL_RC_FAILED;
  int result;
  switch (record->callback) {
    case ZEL_CALLBACK_FRIENDS_GET:
    case ZEL_CALLBACK_FRIEND_ADD:
    case ZEL_CALLBACK_WORLD_LIST: result = plain; break;
    case ZEL_CALLBACK_FRIEND_DELETE: {
      const int friendId = in.i32();
      self.ints[ZEL_FRIEND_USER_ID] = friendId;
      self.ints[ZEL_FRIEND_ID] = friendId;
      result = plain;
      break;
    }
    case ZEL_CALLBACK_JOIN: {
      double x = 0, y = 0, z = 0, yaw = 0, pitch = 0;
      std::string world;
      if (byte == 0) {
        x = in.f64();
        y = in.f64();
        z = in.f64();
        yaw = in.f32();
        pitch = in.f32();
        world = in.str();
      }
      self.floats[ZEL_JOIN_X] = x;
      self.floats[ZEL_JOIN_Y] = y;
      self.floats[ZEL_JOIN_Z] = z;
      self.floats[ZEL_JOIN_YAW] = yaw;
      self.floats[ZEL_JOIN_PITCH] = pitch;
      self.setString(ZEL_JOIN_WORLD, world);
      self.setString(ZEL_JOIN_NAME, in.str());
      result = translateJoinOrInvite(byte, ZEL_RC_JOIN_DECLINED);
      break;
    }
    case ZEL_CALLBACK_INVITE:
      self.setString(ZEL_INVITE_NAME, in.str());
      result = translateJoinOrInvite(byte, ZEL_RC_INVITE_DECLINED);
      break;
    default: return;  // no callback; the record is dropped
  }
  self.callCallback(record->callback, result, record->reference);
}

void sendWorldLogin(ZELInstance_& self, Socket* socket) {
  PacketWriter writer(64);
  writer.writeUInt8(ZEL_MSG_LOGIN);
  writer.write(self.sessionKey, ZELInstance_::kSessionKeySize);
  writer.writeString(self.strings[ZEL_APPLICATION_NAME].view());
  writer.writeString(self.strings[ZEL_APPLICATION_VERSION].view());
  self.worldLoginPending = true;
  // Directly: on a TLS world the instance is not ready for requests yet.
  socket->Send(writer);
}

}  // namespace

int HandleUniverseData(void* instance, PacketReader& reader) {
  ZELInstance_& self = of(instance);
  const InstanceUse use(&self);
  unsigned char type = 0;
  reader.readUInt8(&type);
  // Until the handshake has finished, anything but the go-ahead came in the
  // clear, where whoever is on the path could have put it: a forged login
  // answer would become the next login's outcome.
  if (!self.universeReady && type != ZEL_MSG_START_TLS) {
    refuseUniverseBeforeTls(self, type);
    return 0;
  }
  switch (type) {
    case ZEL_MSG_LOGIN: handleLoginAnswer(self, reader); break;
    case ZEL_MSG_ENTER: handleEnterReply(self, reader); break;
    case ZEL_MSG_WORLD_LIST: handleWorldListEntry(self, reader); break;
    case ZEL_MSG_TRANSACTION_RESULT: handleTransactionResult(self, reader); break;
    case ZEL_MSG_USER_ATTRIBUTES: handleUserAttributes(self, reader); break;
    case ZEL_MSG_FRIENDS: handleFriendEntry(self, reader); break;
    case ZEL_MSG_HEARTBEAT: break;
    case ZEL_MSG_JOIN: handleJoinRequest(self, reader); break;
    case ZEL_MSG_START_TLS: handleUniverseGoAhead(self); break;
    case ZEL_MSG_INVITE: handleInvitation(self, reader); break;
    default:
      self.diagnostics.report(ZEL_LOG_WARNING, "Unknown message type: %d", static_cast<int>(type));
      break;
  }
  return 0;
}

void handleEnterReply(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  const unsigned char status = in.u8();
  const unsigned ticket = self.answerTicket(Response::kEnter);
  if (status != 0) {
    self.diagnostics.fail("the universe refused to enter world '" + self.enteringWorld +
                          "' (status " + std::to_string(status) + ")");
    self.sendEnterResult(ZEL_RC_ENTER_REFUSED, ticket);
    return;
  }
  unsigned char key[ZELInstance_::kSessionKeySize];
  if (reader.read(key, sizeof key)) std::memcpy(self.sessionKey, key, sizeof key);
  unsigned char address[4] = {0, 0, 0, 0};
  reader.read(address, sizeof address);
  const unsigned short port = in.u16(57002);
  std::string host = in.str();
  const unsigned char flags = in.u8();
  in.intoInt(self.ints[ZEL_MY_SESSION]);

  const bool tls = (flags & 1) != 0;
  const ConnectionHandlers handlers = {tls ? handleWorldConnectedTls : handleWorldConnectedPlain,
                                       handleWorldDisconnected, HandleWorldData};
  // Never more than one world connection, even with two enters outstanding.
  // The readiness belonged to the connection being replaced: requests wait
  // for the new one's connect (plain) or handshake and login (TLS).
  self.replaceWorld(nullptr);
  self.worldReady = false;
  self.worldTicket = ticket;
  // Port 0 cannot be connected to; a back end would take it as "any".
  if (port == 0) {
    self.diagnostics.fail("the universe named port 0 for the world, which cannot be connected to");
    self.sendEnterResult(ZEL_RC_CONNECTION_ERROR);
    return;
  }
  self.replaceWorld(self.newSocket(handlers));
  if (tls) self.world()->requireTls();
  if (host.empty()) {
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", address[0], address[1], address[2],
                  address[3]);
    host = dotted;
  }
  Socket* socket = self.world();
  socket->setName("world");
  // A new Socket may reuse the address of one whose failure was reported.
  self.worldConnectReportedFor = nullptr;
  const int r = self.connectSocket(socket, host.c_str(), port);
  if (r == 0) return;
  // A back end may also have reported this failure from inside connect.
  const bool reported = self.worldConnectReportedFor == socket;
  if (self.world() == socket) self.replaceWorld(nullptr);
  if (!reported) self.sendEnterResult(ZEL_RC_CONNECTION_ERROR);
}

void handleWorldConnectedPlain(Socket* socket, void* instance, int status) {
  ZELInstance_& self = of(instance);
  const InstanceUse use(&self);
  if (status != 0) {
    self.worldConnectReportedFor = socket;
    self.ints[ZEL_DISCONNECT_ERROR_CODE] = status;
    self.sendEnterResult(ZEL_RC_CONNECTION_ERROR);
    return;
  }
  self.diagnostics.log(ZEL_LOG_INFO, "world connected to %s", socket->hostName().c_str());
  // A plain world takes requests from here on, before the login reply.
  self.worldReady = true;
  sendWorldLogin(self, socket);
}

void handleWorldConnectedTls(Socket* socket, void* instance, int status) {
  ZELInstance_& self = of(instance);
  const InstanceUse use(&self);
  if (status != 0) {
    self.worldConnectReportedFor = socket;
    if (self.callbackHandlers[ZEL_CALLBACK_ENTER] != nullptr) {
      self.ints[ZEL_DISCONNECT_ERROR_CODE] = status;
    }
    self.deliverOutcome(ZEL_CALLBACK_ENTER, Response::kEnter, ZEL_RC_CONNECTION_ERROR,
                        self.worldTicket);
    return;
  }
  self.diagnostics.log(ZEL_LOG_INFO, "world connected to %s", socket->hostName().c_str());
  PacketWriter writer(1);
  writer.writeUInt8(ZEL_MSG_START_TLS);
  socket->expectGoAhead();
  socket->Send(writer);
}

void handleWorldGoAhead(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  Socket* socket = self.world();
  // Plain worlds are unauthenticated: a go-ahead nobody asked for (on a
  // plain world, or a second one) is anyone's, and acting on it would end
  // a working connection.
  if (socket == nullptr || !socket->takeGoAhead()) {
    self.diagnostics.log(ZEL_LOG_WARNING, "ignored a TLS go-ahead the world was not asked for");
    return;
  }
  const unsigned char status = in.u8();
  if (status != 0) {
    self.diagnostics.fail("the world server refused to start TLS (status " +
                          std::to_string(status) + ")");
    // A world that was to be reached over TLS is never used in plain.
    if (socket != nullptr && socket->tlsRequired()) socket->abandonTls();
    self.sendEnterResult(ZEL_RC_TLS_ERROR);
    return;
  }
  const std::string& trust = self.trust[ZEL_TRUST_WORLD];
  const bool builtIn = trust.empty();
  if (socket->startTls(worldHandshakeFinished,
                       builtIn ? worldCert : reinterpret_cast<const unsigned char*>(trust.c_str()),
                       builtIn ? worldCertLength : trust.size() + 1) != 0) {
    if (socket->tlsRequired()) socket->abandonTls();
    self.sendEnterResult(ZEL_RC_TLS_ERROR);
  }
}

void refuseWorldBeforeTls(ZELInstance_& self, unsigned char type) {
  Socket* socket = self.world();
  if (socket == nullptr || socket->tlsState() != TlsState::Plain) return;
  socket->abandonTls();
  self.diagnostics.fail(plainBeforeTls("world", type));
  self.sendEnterResult(ZEL_RC_TLS_ERROR);
}

void worldHandshakeFinished(Socket* socket, void* instance, int failed) {
  ZELInstance_& self = of(instance);
  const InstanceUse use(&self);
  if (failed != 0) {
    self.sendEnterResult(ZEL_RC_TLS_ERROR);
    return;
  }
  sendWorldLogin(self, socket);
}

void handleWorldLoginReply(ZELInstance_& self, PacketReader& reader) {
  // One answer per world login: a repeated one would complete enters that
  // were never made, or undo the one that was.
  if (!self.worldLoginPending) {
    self.diagnostics.log(ZEL_LOG_WARNING, "ignored a world login answer nobody waits for");
    return;
  }
  self.worldLoginPending = false;
  Lenient in{reader};
  const unsigned char status = in.u8();
  if (status == 0) {
    self.sendEnterResult(ZEL_RC_SUCCESS);
    return;
  }
  self.diagnostics.fail("the world server refused the world login (status " +
                        std::to_string(status) + ")");
  // Refused, the bot is not in that world: nothing more goes to it.
  self.replaceWorld(nullptr);
  self.worldReady = false;
  self.sendEnterResult(ZEL_RC_WORLD_LOGIN_REFUSED);
}

void handleWorldDisconnected(Socket* socket, void* instance, int reason) {
  ZELInstance_& self = of(instance);
  const InstanceUse use(&self);
  self.diagnostics.log(ZEL_LOG_INFO, "world connection lost (reason %d)", reason);
  self.ints[ZEL_DISCONNECT_ERROR_CODE] = reason;
  // Closed before its go-ahead or handshake: the enter fails now, not at its
  // time limit, and no session was lost.
  if (reason != ZEL_RC_TIMEOUT && socket == self.world() && !self.worldReady) {
    socket->abandonTls();
    self.sendEnterResult(ZEL_RC_CONNECTION_ERROR);
    return;
  }
  self.raiseLoss(false, socket, reason);
}

}  // namespace davize
