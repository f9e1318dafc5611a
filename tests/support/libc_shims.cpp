// Loopback refusals arrive asynchronously on some kernels, so connect() is
// made to refuse one port at once to reach the immediate-failure path;
// getaddrinfo() gives one test host two addresses or none; socket() fails or
// hands out a descriptor beyond the select set.
#include "libc_shims.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace shim {
int refuseAtOncePort = -1;
const char* const kTwoAddresses = "two-addresses.zel.test";
const char* const kUnresolvable = "unresolvable.zel.test";
int firstPort = 0;
int secondPort = 0;
int connectCalls = 0;
bool armSocket = false;
int socketResult = -1;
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
  ++shim::connectCalls;
  if (shim::refuseAtOncePort > 0 && address->sa_family == AF_INET &&
      ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port) == shim::refuseAtOncePort) {
    errno = ECONNREFUSED;
    return -1;
  }
  return real(fd, address, length);
}

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::strcmp(node, shim::kUnresolvable) == 0) return EAI_NONAME;
  if (node != nullptr && std::strcmp(node, shim::kTwoAddresses) == 0) {
    addrinfo* first = nullptr;
    addrinfo* second = nullptr;
    if (real("127.0.0.1", std::to_string(shim::firstPort).c_str(), hints, &first) != 0)
      return EAI_FAIL;
    if (real("127.0.0.1", std::to_string(shim::secondPort).c_str(), hints, &second) != 0) {
      freeaddrinfo(first);
      return EAI_FAIL;
    }
    addrinfo* last = first;
    while (last->ai_next != nullptr) last = last->ai_next;
    last->ai_next = second;
    *result = first;
    return 0;
  }
  return real(node, service, hints, result);
}
