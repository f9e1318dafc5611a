#include "addresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
  head_ = interleave(head_);
  current_ = head_;
  return true;
}

addrinfo* AddressList::interleave(addrinfo* head) {
  if (head == nullptr) return head;
  const int first = head->ai_family;
  addrinfo* same = nullptr;
  addrinfo** sameTail = &same;
  addrinfo* other = nullptr;
  addrinfo** otherTail = &other;
  for (addrinfo* a = head; a != nullptr;) {
    addrinfo* next = a->ai_next;
    a->ai_next = nullptr;
    if (a->ai_family == first) {
      *sameTail = a;
      sameTail = &a->ai_next;
    } else {
      *otherTail = a;
      otherTail = &a->ai_next;
    }
    a = next;
  }
  addrinfo* result = nullptr;
  addrinfo** tail = &result;
  for (bool fromSame = true; same != nullptr || other != nullptr; fromSame = !fromSame) {
    addrinfo*& from = (fromSame && same != nullptr) || other == nullptr ? same : other;
    *tail = from;
    tail = &from->ai_next;
    from = from->ai_next;
    *tail = nullptr;
  }
  return result;
}

bool AddressList::more() const { return current_ != nullptr && current_->ai_next != nullptr; }

void AddressList::noteFailure(int error, ConnectFailure& failure) const {
  char address[INET6_ADDRSTRLEN] = "?";
  if (current_ != nullptr) {
    const void* raw = nullptr;
    if (current_->ai_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(current_->ai_addr)->sin_addr;
    } else if (current_->ai_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(current_->ai_addr)->sin6_addr;
    }
    if (raw != nullptr) inet_ntop(current_->ai_family, raw, address, sizeof address);
  }
  if (!failure.tried.empty()) failure.tried += "; ";
  failure.tried += address;
  failure.tried += ": ";
  failure.tried += error > 0 ? std::strerror(error) : "failed";
  ++failure.attempts;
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
