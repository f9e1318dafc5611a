// SPDX-License-Identifier: Apache-2.0
// The default back end's sockets send each write at once: a TLS handshake
// and the requests after it are small writes in a row, and with Nagle's
// algorithm each waited for the peer's delayed acknowledgement.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "ZEL_Net_BSD.h"
#include "ZEL_Net_Epoll.h"
#include "packetreader.h"
#include "socket.h"

namespace {

// Carries the connect outcome from onConnected to the polling loop, which has no other view of it:
// the socket hands the pointer back as the callback's data. The status starts at -99 so that a
// success check cannot pass on a value nobody wrote.
struct Connected {
  bool done = false;
  int status = -99;
};

void onConnected(davize::Socket*, void* data, int status) {
  Connected* c = static_cast<Connected*>(data);
  c->done = true;
  c->status = status;
}
void onDisconnected(davize::Socket*, void*, int) {}
int onMessage(void*, davize::PacketReader&) { return 0; }

}  // namespace

// One row per back end. The members belong together: descriptor casts the handle to the socket
// class of that back end, so it may only be paired with its own init.
struct BackEnd {
  const char* name;
  void (*init)(zel_net_config*);
  void (*release)(zel_net_config*);
  int (*descriptor)(void* handle);
};

// Drops the int result to fit the init pointer's void type, after checking it.
void initEpoll(zel_net_config* config) { ASSERT_EQ(zel_net_epoll_init(config), 0); }
int selectDescriptor(void* handle) { return static_cast<davize::BSDSocket*>(handle)->descriptor; }
int epollDescriptor(void* handle) {
  return static_cast<davize::EpollSocket*>(handle)->descriptor();
}

class BuiltInBackEnd : public ::testing::TestWithParam<BackEnd> {};

TEST_P(BuiltInBackEnd, ConnectionsSendWithoutNaglesDelay) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0 from the zeroed address, so the system picks a free one and getsockname reads
  // it back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing accepts: the kernel completes a loopback connection from the backlog alone.
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  zel_net_config config{};
  GetParam().init(&config);
  Connected connected;
  {
    // The inner scope destroys the socket before its configuration is released.
    const davize::ConnectionHandlers handlers = {onConnected, onDisconnected, onMessage};
    davize::Socket socket(config, handlers, &connected);
    ASSERT_EQ(socket.connectToHost("127.0.0.1", ntohs(address.sin_port)), 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!connected.done && std::chrono::steady_clock::now() < limit)
      config.wait(config.context, 50);
    ASSERT_TRUE(connected.done);
    EXPECT_EQ(connected.status, 0);

    // Starts at 0, the value that must not come back.
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    const int fd = GetParam().descriptor(socket.handle());
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
  }
  GetParam().release(&config);
  ::close(listener);
}

INSTANTIATE_TEST_SUITE_P(
    All, BuiltInBackEnd,
    ::testing::Values(BackEnd{"select", davize::SelectWaiter::initNetConfig,
                              davize::SelectWaiter::destroyNetConfig, selectDescriptor},
                      BackEnd{"epoll", initEpoll, zel_net_epoll_destroy, epollDescriptor}),
    [](const ::testing::TestParamInfo<BackEnd>& info) { return std::string(info.param.name); });
