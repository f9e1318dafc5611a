// SPDX-License-Identifier: Apache-2.0
#include "addresses.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace davize {

// Owns result from here on, even when it returns false, so the caller must not free it. An earlier
// answer is freed first, which ends any node pointer taken from current().
bool AddressList::adopt(ares_addrinfo* result) {
  release();
  if (result == nullptr) return false;
  result_ = result;
  // The new head must be stored back: release() frees the nodes through result_.
  result_->nodes = interleave(result_->nodes);
  current_ = result_->nodes;
  if (current_ != nullptr) return true;
  release();
  return false;
}

// Splits the list in two by family, then relinks the same nodes in turn without allocating. For
// example 6a 6b 6c 4a becomes 6a 4a 6b 6c: once one list is empty, the rest of the other follows.
ares_addrinfo_node* AddressList::interleave(ares_addrinfo_node* head) {
  if (head == nullptr) return head;
  const int first = head->ai_family;
  ares_addrinfo_node* same = nullptr;
  ares_addrinfo_node** sameTail = &same;
  ares_addrinfo_node* other = nullptr;
  ares_addrinfo_node** otherTail = &other;
  for (ares_addrinfo_node* a = head; a != nullptr;) {
    ares_addrinfo_node* next = a->ai_next;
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
  ares_addrinfo_node* result = nullptr;
  ares_addrinfo_node** tail = &result;
  for (bool fromSame = true; same != nullptr || other != nullptr; fromSame = !fromSame) {
    // A reference to the chosen list's head, so advancing from below removes the node from that
    // list.
    ares_addrinfo_node*& from = (fromSame && same != nullptr) || other == nullptr ? same : other;
    *tail = from;
    tail = &from->ai_next;
    from = from->ai_next;
    *tail = nullptr;
  }
  return result;
}

bool AddressList::more() const { return current_ != nullptr && current_->ai_next != nullptr; }

void AddressList::noteFailure(int error, ConnectFailure& failure) const {
  // Stays "?" without a current address or for a family other than IPv4 and IPv6.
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
  if (result_ != nullptr) ares_freeaddrinfo(result_);
  result_ = nullptr;
  current_ = nullptr;
}

bool connectSucceeded(int fd, ConnectFailure& failure) {
  int error = -1;
  socklen_t length = sizeof error;
  // If the query itself fails, -1 makes errno the error that is noted below.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = -1;
  if (error == 0) return true;
  failure.systemError = error > 0 ? error : errno;
  return false;
}

}  // namespace davize
