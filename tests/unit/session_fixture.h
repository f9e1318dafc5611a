// SPDX-License-Identifier: Apache-2.0
#pragma once

// A client instance on the fake back end, brought to "universe ready" or "in
// a plain world" without TLS, with every event and the non-blocking
// callbacks recorded.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_net.h"
#include "instance.h"
#include "zel.h"

namespace zeltest {

struct CallbackCall {
  int callback;
  int result;
  int reference;
};

// What the handlers saw, in order. onEvent / onCallback run inside the
// handler, where the attributes of the message are still set.
struct Recorder {
  std::vector<int> events;
  std::vector<CallbackCall> callbacks;
  std::function<void(zel_instance, int)> onEvent;
  std::function<void(zel_instance, const CallbackCall&)> onCallback;

  int count(int event) const {
    int n = 0;
    for (int e : events) n += e == event;
    return n;
  }
  void clear() {
    events.clear();
    callbacks.clear();
  }
};

inline void recordEvent(zel_instance instance, zel_event_t event) {
  Recorder* r = static_cast<Recorder*>(zel_user_data(instance));
  r->events.push_back(event);
  if (r->onEvent) r->onEvent(instance, event);
}

inline void recordCallback(zel_instance instance, int result, int reference) {
  Recorder* r = static_cast<Recorder*>(zel_user_data(instance));
  const CallbackCall call{zel_int(instance, ZEL_CURRENT_CALLBACK), result, reference};
  r->callbacks.push_back(call);
  if (r->onCallback) r->onCallback(instance, call);
}

// The 32 bytes of a session key: 0x40, 0x41, ...
// A world or universe transaction result: id and result byte, extras to add.
inline Body result(int id, unsigned byte) {
  return Body(ZEL_MSG_TRANSACTION_RESULT).i32(id).u8(byte);
}

inline Bytes sessionKeyBytes(unsigned char first = 0x40) {
  Bytes key;
  for (int k = 0; k < 32; ++k) key.push_back(static_cast<char>(first + k));
  return key;
}

// A complete, accepted enter reply.
inline Body enterReply(const std::string& host, unsigned port, unsigned flags, int session,
                       const Bytes& address = hex("7F 00 00 01"),
                       const Bytes& key = sessionKeyBytes()) {
  Body b(ZEL_MSG_ENTER);
  b.u8(0).raw(key).raw(address).u16(port).str(host).u8(flags).i32(session);
  return b;
}

class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    // Blocking calls time out after a few wait slices instead of spinning.
    net.secondsPerWait = 1;
    i = net.createInstance();
    ASSERT_NE(i, nullptr);
    zel_user_data_set(i, &rec);
    for (int e = 0; e < davize::ZELInstance_::kEventCount; ++e) {
      zel_event_set(i, static_cast<zel_event_t>(e), recordEvent);
    }
    // Connect, login and enter block without their handler: only the others.
    for (int c = 0; c < davize::ZELInstance_::kCallbackCount; ++c) {
      if (c == ZEL_CALLBACK_CONNECT_UNIVERSE || c == ZEL_CALLBACK_LOGIN ||
          c == ZEL_CALLBACK_ENTER) {
        continue;
      }
      zel_callback_set(i, static_cast<zel_callback_t>(c), recordCallback);
    }
  }

  void TearDown() override {
    if (i != nullptr) zel_destroy(i);
  }

  davize::ZELInstance_* self() { return davize::ZELInstance_::from(i); }

  // A universe connection that is connected and marked ready, as after its
  // TLS handshake; the start-TLS request has been taken.
  void connectUniverse() {
    zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, recordCallback);
    ASSERT_EQ(zel_connect_universe(i, "universe.test", 6670), 0);
    universe = &net.last();
    net.notify(*universe, ZEL_NET_NOTIFY_CONNECT, 0);
    ASSERT_EQ(net.takeFrames(*universe), std::vector<Bytes>{hex("27")});
    self()->universeReady = true;
    zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, nullptr);
    rec.clear();
  }

  // Universe ready, then a plain world entered through an enter reply and a
  // world login reply; the frames sent so far have been taken.
  void enterPlainWorld() {
    connectUniverse();
    zel_callback_set(i, ZEL_CALLBACK_ENTER, recordCallback);
    ASSERT_EQ(zel_enter(i, "plain"), 0);
    net.takeFrames(*universe);
    net.deliverFrame(*universe, enterReply("world.test", 7000, 0, 12));
    world = &net.last();
    ASSERT_NE(world, universe);
    net.notify(*world, ZEL_NET_NOTIFY_CONNECT, 0);
    net.deliverFrame(*world, Body(ZEL_MSG_LOGIN).u8(0));
    ASSERT_EQ(rec.callbacks.size(), 1u);
    ASSERT_EQ(rec.callbacks[0].callback, ZEL_CALLBACK_ENTER);
    ASSERT_EQ(rec.callbacks[0].result, ZEL_RC_SUCCESS);
    ASSERT_TRUE(self()->worldReady);
    net.takeFrames(*world);
    zel_callback_set(i, ZEL_CALLBACK_ENTER, nullptr);
    rec.clear();
  }

  // The one frame sent on a connection since the last take.
  Bytes onlyFrame(FakeSocket& s) {
    const std::vector<Bytes> frames = net.takeFrames(s);
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? Bytes() : frames[0];
  }

  std::string str(int attribute) { return zel_string(i, attribute); }

  FakeNet net;
  zel_instance i = nullptr;
  Recorder rec;
  FakeSocket* universe = nullptr;
  FakeSocket* world = nullptr;
};

}  // namespace zeltest
