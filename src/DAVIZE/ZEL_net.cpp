// SPDX-License-Identifier: Apache-2.0
#include "socket.h"
#include "zel.h"

extern "C" int zel_net_notify(void* connection, int type, int value) {
  if (connection == nullptr) return 0;
  davize::Socket* socket = static_cast<davize::Socket*>(connection);
  try {
    switch (type) {
      case ZEL_NET_NOTIFY_CONNECT: socket->handleConnect(value); break;
      case ZEL_NET_NOTIFY_DISCONNECT: socket->handleDisconnect(value); break;
      case ZEL_NET_NOTIFY_READ_READY: socket->readReady(); break;
      case ZEL_NET_NOTIFY_WRITE_READY: socket->writeReady(); break;
      case ZEL_NET_NOTIFY_TIMEOUT: socket->handleTimer(); break;
      default: break;
    }
  } catch (...) {
    // Only allocation can throw here; no exception may cross the C boundary.
  }
  return 0;
}
