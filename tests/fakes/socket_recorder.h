// SPDX-License-Identifier: Apache-2.0
// What a Socket told its owner, for tests that drive one on the fake back end.
#pragma once

#include <ctime>
#include <vector>

#include "fake_net.h"
#include "packetreader.h"
#include "socket.h"

namespace zeltest {

struct SocketRecorder {
  std::vector<Bytes> bodies;
  std::vector<int> connected;
  std::vector<int> disconnected;

  static void onConnected(davize::Socket*, void* self, int status) {
    static_cast<SocketRecorder*>(self)->connected.push_back(status);
  }
  static void onDisconnected(davize::Socket*, void* self, int reason) {
    static_cast<SocketRecorder*>(self)->disconnected.push_back(reason);
  }
  static int onMessage(void* self, davize::PacketReader& reader) {
    Bytes body(reader.getRemainingBytes(), '\0');
    if (!body.empty()) reader.read(&body[0], body.size());
    static_cast<SocketRecorder*>(self)->bodies.push_back(body);
    return 0;
  }
};

// The fake back end's time, as a Socket's clock.
inline std::time_t fakeClock(void* net) { return static_cast<FakeNet*>(net)->now; }

}  // namespace zeltest
