// SPDX-License-Identifier: Apache-2.0
// A loopback TCP port for back-end tests that need real sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace zeltest {

inline int bindLoopback(bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  if (listening && ::listen(fd, 16) != 0) return -1;
  return fd;
}

inline int portOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// A listening socket; or, with listening false, a bound port that refuses.
struct Port {
  explicit Port(bool listening = true) : fd(bindLoopback(listening)), port(portOf(fd)) {}
  ~Port() {
    for (int p : accepted) ::close(p);
    ::close(fd);
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  // Waits up to two seconds for a connection.
  int accept() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return -1;
    const int peer = ::accept(fd, nullptr, nullptr);
    if (peer >= 0) accepted.push_back(peer);
    return peer;
  }
  unsigned short number() const { return static_cast<unsigned short>(port); }
  int fd;
  int port;
  std::vector<int> accepted;
};

// A port whose listener's backlog is full: the kernel drops further SYNs,
// so a connect to it neither succeeds nor fails, as to a host that is gone.
struct SilentPort {
  SilentPort() : fd(bindLoopback(false)), port(portOf(fd)) {
    ::listen(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<unsigned short>(port));
    filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~SilentPort() {
    ::close(filler);
    ::close(fd);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int fd;
  int port;
  int filler = -1;
};

}  // namespace zeltest
