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

#include "ZEL_Net_BSD.h"
#include "packetreader.h"
#include "socket.h"

namespace {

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

TEST(DefaultBackEnd, ConnectionsSendWithoutNaglesDelay) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  zel_net_config config{};
  davize::SelectWaiter::initNetConfig(&config);
  Connected connected;
  {
    const davize::ConnectionHandlers handlers = {onConnected, onDisconnected, onMessage};
    davize::Socket socket(config, handlers, &connected);
    ASSERT_EQ(socket.connectToHost("127.0.0.1", ntohs(address.sin_port)), 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!connected.done && std::chrono::steady_clock::now() < limit)
      config.wait(config.context, 50);
    ASSERT_TRUE(connected.done);
    EXPECT_EQ(connected.status, 0);

    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    const int fd = static_cast<davize::BSDSocket*>(socket.handle())->descriptor;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
  }
  davize::SelectWaiter::destroyNetConfig(&config);
  ::close(listener);
}
