// SPDX-License-Identifier: Apache-2.0
// The universe's enter reply with arbitrary fields, against a model of its
// layout: the world connection it makes (host or dotted address, port or the
// default), the session key and number it stores, and the one outcome the
// enter gets however the connect ends (refused, failing at once, failing or
// succeeding from inside connect, or later).
//
// Input: byte 0 picks the scenario, the rest is the reply after its type.
//   bit 0     an enter handler is set (else the outcome is queued)
//   bits 1-2  the connect: 0 under way, then CONNECT; 1 refused at once;
//             2 CONNECT raised from inside connect; 3 through a proxy without a port
//   bit 3     CONNECT carries a failure
//   bit 4     a world is already connected when the reply comes
//   bit 5     connect also returns a failure (with bits 1-2 = 2)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake_net.h"
#include "fuzz_check.h"
#include "instance.h"
#include "zel.h"

namespace {

using davize::ZELInstance_;
using zeltest::Bytes;
using zeltest::FakeNet;

struct Outcomes {
  std::vector<int> results;
};

void onEnter(zel_instance instance, int result, int) {
  static_cast<Outcomes*>(zel_user_data(instance))->results.push_back(result);
}

// The reply as the model reads it: a field the body lacks keeps its default.
struct Reply {
  unsigned char status = 0;
  bool hasKey = false;
  unsigned char key[32] = {};
  unsigned char address[4] = {};
  unsigned port = 57002;
  std::string host;
  unsigned char flags = 0;
  bool hasSession = false;
  int session = 0;
};

Reply parse(const uint8_t* p, std::size_t n) {
  Reply r;
  std::size_t i = 0;
  auto left = [&] { return n - i; };
  if (left() >= 1) r.status = p[i++];
  if (left() >= 32) {
    r.hasKey = true;
    std::memcpy(r.key, p + i, 32);
    i += 32;
  }
  if (left() >= 4) {
    std::memcpy(r.address, p + i, 4);
    i += 4;
  }
  if (left() >= 2) {
    r.port = static_cast<unsigned>(p[i] << 8 | p[i + 1]);
    i += 2;
  }
  if (left() >= 1) {
    const std::size_t length = p[i++];
    if (left() >= length) {
      r.host.assign(reinterpret_cast<const char*>(p + i), length);
      i += length;
    }
  }
  if (left() >= 1) r.flags = p[i++];
  if (left() >= 4) {
    r.hasSession = true;
    r.session = static_cast<int>(static_cast<std::uint32_t>(p[i]) << 24 |
                                 static_cast<std::uint32_t>(p[i + 1]) << 16 |
                                 static_cast<std::uint32_t>(p[i + 2]) << 8 | p[i + 3]);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65000) return 0;
  const unsigned char scenario = data[0];
  const bool handler = (scenario & 1) != 0;
  const unsigned mode = (scenario >> 1) & 3;
  const int connectValue = (scenario & 8) != 0 ? 111 : 0;
  const bool inWorld = (scenario & 16) != 0;
  const Reply reply = parse(data + 1, size - 1);

  FakeNet net;
  Outcomes outcomes;
  zel_instance instance = net.createInstance();
  ZELInstance_* self = ZELInstance_::from(instance);
  zel_user_data_set(instance, &outcomes);
  zel_callback_set(instance, ZEL_CALLBACK_CONNECT_UNIVERSE, [](zel_instance, int, int) {});
  zel_connect_universe(instance, "universe.test", 6670);
  zeltest::FakeSocket& universe = net.socket(0);
  net.notify(universe, ZEL_NET_NOTIFY_CONNECT, 0);
  self->universeReady = true;

  const std::string oldKey(32, '\x33');
  if (inWorld) {
    zel_callback_set(instance, ZEL_CALLBACK_ENTER, onEnter);
    zel_enter(instance, "first");
    net.deliverFrame(universe, zeltest::Body(ZEL_MSG_ENTER)
                                   .u8(0)
                                   .raw(oldKey)
                                   .raw(zeltest::hex("0A 00 00 02"))
                                   .u16(7001)
                                   .str("old.test")
                                   .u8(0)
                                   .i32(77));
    net.notify(net.last(), ZEL_NET_NOTIFY_CONNECT, 0);
    net.deliverFrame(net.last(), zeltest::Body(ZEL_MSG_LOGIN).u8(0));
    FUZZ_CHECK(outcomes.results == std::vector<int>{ZEL_RC_SUCCESS});
    outcomes.results.clear();
  } else {
    std::memcpy(self->sessionKey, oldKey.data(), 32);
    self->ints[ZEL_MY_SESSION] = 77;
  }
  zel_callback_set(instance, ZEL_CALLBACK_ENTER, handler ? onEnter : nullptr);
  // The reply answers an enter; without a handler zel_enter would wait for
  // it, and in a world the reply comes unasked, replacing that world.
  if (handler && !inWorld) zel_enter(instance, "fuzz");
  if (mode == 3) {
    zel_int_set(instance, ZEL_PROXY_TYPE, 1);
  } else if (mode == 1) {
    net.connectResult = -1;
  } else if (mode == 2) {
    net.notifyConnectInside = true;
    net.connectNotifyValue = connectValue;
    net.connectResult = (scenario & 32) != 0 ? -1 : 0;
  }
  const std::size_t socketsBefore = net.sockets.size();
  const bool oldWorldReady = self->worldReady;

  const std::size_t outcomesBefore = self->outcomeCount();
  Bytes body(1, static_cast<char>(ZEL_MSG_ENTER));
  body.append(reinterpret_cast<const char*>(data + 1), size - 1);
  net.deliverFrame(universe, body);
  net.connectResult = 0;
  net.notifyConnectInside = false;

  auto outcomeCount = [&] {
    return handler ? outcomes.results.size() : self->outcomeCount() - outcomesBefore;
  };
  auto onlyOutcome = [&](int expected) {
    FUZZ_CHECK(outcomeCount() == 1);
    if (handler) FUZZ_CHECK(outcomes.results[0] == expected);
  };

  if (reply.status != 0) {
    onlyOutcome(ZEL_RC_ENTER_REFUSED);
    FUZZ_CHECK(net.sockets.size() == socketsBefore);
    FUZZ_CHECK(self->worldReady == oldWorldReady);
    zel_destroy(instance);
    return 0;
  }

  // Port 0 is refused: the old world goes, no new one is made.
  if (reply.port == 0) {
    onlyOutcome(ZEL_RC_CONNECTION_ERROR);
    FUZZ_CHECK(net.sockets.size() == socketsBefore && self->world() == nullptr);
    if (inWorld) FUZZ_CHECK(net.socket(1).destroyed);
    zel_destroy(instance);
    return 0;
  }

  // Anything else replaces the world connection with exactly one new one.
  FUZZ_CHECK(net.sockets.size() == socketsBefore + 1);
  if (inWorld) FUZZ_CHECK(net.socket(1).destroyed);
  zeltest::FakeSocket& world = net.last();
  FUZZ_CHECK(std::memcmp(self->sessionKey,
                         reply.hasKey ? reinterpret_cast<const char*>(reply.key) : oldKey.data(),
                         32) == 0);
  FUZZ_CHECK(zel_int(instance, ZEL_MY_SESSION) == (reply.hasSession ? reply.session : 77));
  std::string host = reply.host;
  if (host.empty()) {
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", reply.address[0], reply.address[1],
                  reply.address[2], reply.address[3]);
    host = dotted;
  }
  const bool tls = (reply.flags & 1) != 0;
  if (mode != 3) {
    FUZZ_CHECK(world.host == host.c_str());
    FUZZ_CHECK(world.port == reply.port);
  }

  const bool connectFails = mode == 1 || mode == 3 || (mode == 2 && (scenario & 32) != 0);
  const bool reportedInside = mode == 2 && connectValue != 0;
  if (connectFails || reportedInside) {
    onlyOutcome(ZEL_RC_CONNECTION_ERROR);
    if (connectFails) FUZZ_CHECK(world.destroyed && self->world() == nullptr);
    zel_destroy(instance);
    return 0;
  }
  FUZZ_CHECK(!world.destroyed && self->world() != nullptr);
  if (mode == 0) {
    // Nothing may go to the new world before it is connected.
    FUZZ_CHECK(zel_say(instance, "early") == ZEL_RC_NOT_IN_WORLD);
    FUZZ_CHECK(world.sent.empty());
    net.notify(world, ZEL_NET_NOTIFY_CONNECT, connectValue);
    if (connectValue != 0) {
      onlyOutcome(ZEL_RC_CONNECTION_ERROR);
      zel_destroy(instance);
      return 0;
    }
  }
  FUZZ_CHECK(outcomeCount() == 0);
  const std::vector<Bytes> frames = net.takeFrames(world);
  FUZZ_CHECK(frames.size() == 1);
  if (tls) {
    // A TLS world takes nothing but the start of TLS until its handshake.
    FUZZ_CHECK(frames[0] == Bytes(1, static_cast<char>(ZEL_MSG_START_TLS)));
    FUZZ_CHECK(zel_say(instance, "early") == ZEL_RC_NOT_IN_WORLD);
  } else {
    // The world login carries the session key the reply brought.
    FUZZ_CHECK(frames[0].size() >= 33 && frames[0][0] == ZEL_MSG_LOGIN);
    FUZZ_CHECK(std::memcmp(frames[0].data() + 1, self->sessionKey, 32) == 0);
    net.deliverFrame(world, zeltest::Body(ZEL_MSG_LOGIN).u8(0));
    onlyOutcome(ZEL_RC_SUCCESS);
    FUZZ_CHECK(zel_say(instance, "in") == ZEL_RC_SUCCESS);
  }
  zel_destroy(instance);
  return 0;
}
