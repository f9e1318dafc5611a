// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "diagnostics.h"

struct ares_addrinfo;
struct ares_addrinfo_node;

namespace davize {

// How long a connect to one address may hang before the next is tried;
// the back ends' timers count whole seconds.
constexpr int kAttemptSeconds = 2;

// The addresses a host name resolved to, tried in turn until one connects:
// the next is tried when one fails at once, is refused, or has not answered
// within kAttemptSeconds.
class AddressList {
 public:
  AddressList() = default;
  ~AddressList() { release(); }
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;

  // Takes over a resolver's answer; false (and nothing kept) when it holds
  // no address.
  bool adopt(ares_addrinfo* result);
  const ares_addrinfo_node* current() const { return current_; }
  // Moves past the current address; false when none is left.
  bool advance();
  bool more() const;
  void release();
  // Notes that the current address failed with error (an errno), for the
  // words of the connect's failure.
  void noteFailure(int error, ConnectFailure& failure) const;

  // Reorders a resolver's list so that the families alternate, starting
  // with the family of the first address (RFC 8305, section 4); the order
  // within each family is kept. Returns the new head.
  static ares_addrinfo_node* interleave(ares_addrinfo_node* head);

 private:
  ares_addrinfo* result_ = nullptr;
  ares_addrinfo_node* current_ = nullptr;
};

// Whether the non-blocking connect on fd succeeded; when not, its error is
// noted in failure.
bool connectSucceeded(int fd, ConnectFailure& failure);

}  // namespace davize
