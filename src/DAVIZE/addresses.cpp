#include "addresses.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

namespace davize {

bool AddressList::resolve(const char* host, unsigned short port, ConnectFailure& failure) {
  release();
  char portText[16];
  std::snprintf(portText, sizeof portText, "%d", static_cast<int>(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const int resolved = getaddrinfo(host, portText, &hints, &head_);
  if (resolved != 0) {
    failure.resolverError = resolved;
    failure.systemError = errno;
    head_ = nullptr;
    return false;
  }
  current_ = head_;
  return true;
}

bool AddressList::advance() {
  current_ = current_ != nullptr ? current_->ai_next : nullptr;
  return current_ != nullptr;
}

void AddressList::release() {
  if (head_ != nullptr) freeaddrinfo(head_);
  head_ = nullptr;
  current_ = nullptr;
}

bool connectSucceeded(int fd, ConnectFailure& failure) {
  int error = -1;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = -1;
  if (error == 0) return true;
  failure.systemError = error > 0 ? error : errno;
  return false;
}

}  // namespace davize
