// SPDX-License-Identifier: Apache-2.0
// A back end for in-process benchmarks: recv hands out a prepared byte
// stream in slices of at most 10,240 bytes straight from memory, send only
// counts. The test fake records every call and copies each delivery into a
// queue, which would be measured along with the library.
#pragma once

#include <cstddef>
#include <cstring>
#include <deque>
#include <string>

#include "instance.h"
#include "zel.h"

namespace zelbench {

class ReplayNet {
 public:
  static constexpr std::size_t kRead = 10240;

  struct Socket {
    void* connection = nullptr;
    const char* data = nullptr;
    std::size_t left = 0;
    std::size_t sentBytes = 0;
    std::string* capture = nullptr;  // when set, what send was given
  };

  zel_net_config table() {
    zel_net_config t{};
    t.create = [](void* connection, void* context) -> void* {
      ReplayNet* net = static_cast<ReplayNet*>(context);
      net->sockets_.emplace_back();
      net->sockets_.back().connection = connection;
      return &net->sockets_.back();
    };
    t.destroy = [](void*) {};
    t.connect = [](void*, const char*, unsigned short) { return 0; };
    t.send = [](void* handle, const char* data, unsigned int length) {
      Socket* s = static_cast<Socket*>(handle);
      s->sentBytes += length;
      if (s->capture != nullptr) s->capture->append(data, length);
      return static_cast<int>(length);
    };
    t.recv = [](void* handle, char* buffer, unsigned int size) {
      Socket* s = static_cast<Socket*>(handle);
      if (s->left == 0) return -2;
      std::size_t n = s->left < size ? s->left : size;
      if (n > kRead) n = kRead;
      std::memcpy(buffer, s->data, n);
      s->data += n;
      s->left -= n;
      return static_cast<int>(n);
    };
    t.timeout = [](void*, int) { return 0; };
    t.wait = [](void*, int) { return 0; };
    t.context = this;
    return t;
  }

  // Hands the stream to the newest connection and lets the library read
  // until it is used up.
  void play(const std::string& stream) { play(stream.data(), stream.size()); }
  void play(const char* data, std::size_t length) {
    Socket& s = socket();
    s.data = data;
    s.left = length;
    while (s.left > 0) zel_net_notify(s.connection, ZEL_NET_NOTIFY_READ_READY, 0);
  }

  Socket& socket() { return sockets_.back(); }

 private:
  std::deque<Socket> sockets_;  // stable addresses: the library keeps them as handles
};

// An instance on a ReplayNet inside a plain world, ready for world traffic.
// Enter goes through the universe's enter reply as on the wire; the
// universe's TLS handshake is skipped by marking it ready.
struct ReplayWorld {
  ReplayNet net;
  zel_instance instance = nullptr;

  ReplayWorld() {
    const zel_net_config table = net.table();
    instance = zel_create(&table);
    zel_callback_set(instance, ZEL_CALLBACK_CONNECT_UNIVERSE, [](zel_instance, int, int) {});
    zel_callback_set(instance, ZEL_CALLBACK_ENTER, [](zel_instance, int, int) {});
    zel_connect_universe(instance, "universe", 1);
    zel_net_notify(net.socket().connection, ZEL_NET_NOTIFY_CONNECT, 0);
    davize::ZELInstance_::from(instance)->universeReady = true;
    zel_enter(instance, "w");
    // Enter reply: status, key, address, port, host, flags (plain), session.
    std::string reply(1, static_cast<char>(ZEL_MSG_ENTER));
    reply += '\0';
    reply += std::string(32, 'k');
    reply += std::string("\x7f\x00\x00\x01", 4);
    reply += std::string("\x1b\x58", 2);
    reply += '\0';
    reply += '\0';
    reply += std::string("\x00\x00\x00\x01", 4);
    std::string frame;
    frame += static_cast<char>(reply.size() >> 8);
    frame += static_cast<char>(reply.size() & 0xFF);
    frame += reply;
    net.play(frame);
    zel_net_notify(net.socket().connection, ZEL_NET_NOTIFY_CONNECT, 0);
  }
  ~ReplayWorld() { zel_destroy(instance); }
  ReplayWorld(const ReplayWorld&) = delete;
  ReplayWorld& operator=(const ReplayWorld&) = delete;
};

}  // namespace zelbench
