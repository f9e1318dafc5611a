// SPDX-License-Identifier: Apache-2.0
// Loopback refusals arrive asynchronously on some kernels, so connect() is
// made to refuse one port at once to reach the immediate-failure path;
// two test addresses stand for two ports of 127.0.0.1, so that one name
// can reach a refusing port and a listening one; socket() fails or hands out
// a descriptor beyond the select set.
#include "libc_shims.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "slow_dns.h"

namespace shim {
int refuseAtOncePort = -1;
const char* const kTwoAddresses = "two-addresses.zel.test";
const char* const kUnresolvable = "unresolvable.zel.test";
int firstPort = 0;
int secondPort = 0;
int connectCalls = 0;
bool armSocket = false;
int socketResult = -1;

std::string dnsServers() {
  static zeltest::SlowDns server(0, {std::string(kTwoAddresses) + "=A:127.0.0.2",
                                     std::string(kTwoAddresses) + "=A:127.0.0.3"});
  return server.running() ? server.servers() : std::string();
}
}  // namespace shim

extern "C" int socket(int domain, int type, int protocol) noexcept {
  using Real = int (*)(int, int, int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "socket"));
  if (!shim::armSocket) return real(domain, type, protocol);
  shim::armSocket = false;
  if (shim::socketResult < 0) {
    errno = EMFILE;
    return -1;
  }
  const int fd = real(domain, type, protocol);
  if (fd < 0 || ::dup2(fd, shim::socketResult) < 0) return -1;
  ::close(fd);
  return shim::socketResult;
}

extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length) {
  using Real = int (*)(int, const struct sockaddr*, socklen_t);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "connect"));
  int type = 0;
  socklen_t typeLength = sizeof type;
  // The resolver's own (UDP) connects are not the connects under test.
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM)
    return real(fd, address, length);
  ++shim::connectCalls;
  if (address->sa_family != AF_INET) return real(fd, address, length);
  sockaddr_in target = *reinterpret_cast<const sockaddr_in*>(address);
  const in_addr_t host = ntohl(target.sin_addr.s_addr);
  if (host == 0x7f000002 || host == 0x7f000003) {
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port =
        htons(static_cast<unsigned short>(host == 0x7f000002 ? shim::firstPort : shim::secondPort));
  }
  if (shim::refuseAtOncePort > 0 && ntohs(target.sin_port) == shim::refuseAtOncePort) {
    errno = ECONNREFUSED;
    return -1;
  }
  return real(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
}
