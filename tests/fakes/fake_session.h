// SPDX-License-Identifier: Apache-2.0
#pragma once

// Shortcuts that bring an instance on a FakeNet to a connected universe or a
// connected plain world without a TLS handshake, for tests of what happens
// afterwards.

#include <gtest/gtest.h>

#include <string>

#include "fake_net.h"
#include "instance.h"
#include "zel.h"

namespace zeltest {

// A fresh instance on its own fake back end for each test.
class FakeInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { inst = net.createInstance(); }
  void TearDown() override { zel_destroy(inst); }
  davize::ZELInstance_* self() { return davize::ZELInstance_::from(inst); }

  FakeNet net;
  zel_instance inst = nullptr;
};

// Connects the universe and marks it ready as a finished handshake would.
// The start-TLS request the connect sends is taken off the socket.
inline FakeSocket& connectReadyUniverse(FakeNet& net, zel_instance instance,
                                        const char* host = "universe.test", int port = 6670) {
  davize::ZELInstance_* self = davize::ZELInstance_::from(instance);
  // A connect handler keeps zel_connect_universe from waiting for the handshake.
  const zel_callback_handler previous = self->callbackHandlers[ZEL_CALLBACK_CONNECT_UNIVERSE];
  self->callbackHandlers[ZEL_CALLBACK_CONNECT_UNIVERSE] = [](zel_instance, int, int) {};
  zel_connect_universe(instance, host, port);
  self->callbackHandlers[ZEL_CALLBACK_CONNECT_UNIVERSE] = previous;
  FakeSocket& universe = net.last();
  net.notify(universe, ZEL_NET_NOTIFY_CONNECT, 0);
  net.takeSent(universe);
  self->universeReady = true;
  return universe;
}

// The universe's enter reply for a plain (non-TLS) world at host:port.
inline Bytes plainEnterReply(const std::string& host = "world.test", unsigned port = 7000,
                             int session = 42) {
  return Body(ZEL_MSG_ENTER)
      .u8(0)
      .raw(Bytes(32, '\x11'))
      .raw(hex("7F 00 00 01"))
      .u16(port)
      .str(host)
      .u8(0)
      .i32(session);
}

// Delivers an enter reply on the universe and connects the world it names;
// the world login that follows is taken off the world socket.
inline FakeSocket& enterPlainWorld(FakeNet& net, FakeSocket& universe) {
  net.deliverFrame(universe, plainEnterReply());
  FakeSocket& world = net.last();
  net.notify(world, ZEL_NET_NOTIFY_CONNECT, 0);
  net.takeSent(world);
  return world;
}

}  // namespace zeltest
