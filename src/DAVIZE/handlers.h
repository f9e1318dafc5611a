// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>

namespace davize {

class PacketReader;
class Socket;
class ZELInstance_;

// Message dispatchers of the two connections.
int HandleUniverseData(void* instance, PacketReader& reader);
int HandleWorldData(void* instance, PacketReader& reader);

// Universe connection.
void handleUniverseConnected(Socket* socket, void* instance, int status);
void handleUniverseDisconnected(Socket* socket, void* instance, int reason);
void universeHandshakeFinished(Socket* socket, void* instance, int outcome);
void handleUniverseGoAhead(ZELInstance_& instance);
// A universe message other than the go-ahead before the handshake finished.
void refuseUniverseBeforeTls(ZELInstance_& instance, unsigned char type);

// World connection.
void handleEnterReply(ZELInstance_& instance, PacketReader& reader);
void handleWorldConnectedPlain(Socket* socket, void* instance, int status);
void handleWorldConnectedTls(Socket* socket, void* instance, int status);
void handleWorldDisconnected(Socket* socket, void* instance, int reason);
void worldHandshakeFinished(Socket* socket, void* instance, int failed);
void handleWorldGoAhead(ZELInstance_& instance, PacketReader& reader);
void handleWorldLoginReply(ZELInstance_& instance, PacketReader& reader);
// A world message other than the go-ahead on a TLS world before its handshake
// finished.
void refuseWorldBeforeTls(ZELInstance_& instance, unsigned char type);

// Requests shared by the application's calls and the reconnection policy.
// A new universe connection in place of the old one (the world stays), its
// connect ticket issued; connectSocket then starts it.
unsigned prepareUniverseConnect(ZELInstance_& instance);
int sendLoginRequest(ZELInstance_& instance, const char* user, const char* password,
                     const char* avatar, unsigned* ticket);
int sendEnterRequest(ZELInstance_& instance, const std::string& world, unsigned* ticket);
int sendState(ZELInstance_& instance, const double position[5], int type);

// Trust bundles, embedded at build time; lengths count the terminating NUL.
extern const unsigned char universeCert[];
extern const std::size_t universeCertLength;
extern const unsigned char worldCert[];
extern const std::size_t worldCertLength;

}  // namespace davize
