#pragma once

#include "diagnostics.h"

struct addrinfo;

namespace davize {

// The addresses a host name resolved to, tried in turn until one connects.
class AddressList {
 public:
  AddressList() = default;
  ~AddressList() { release(); }
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;

  // Resolves host and port for TCP. False when nothing was found, with the
  // resolver's and the system's error noted in failure; errno is left as
  // the resolver left it.
  bool resolve(const char* host, unsigned short port, ConnectFailure& failure);
  const addrinfo* current() const { return current_; }
  // Moves past the current address; false when none is left.
  bool advance();
  void release();

 private:
  addrinfo* head_ = nullptr;
  addrinfo* current_ = nullptr;
};

// Whether the non-blocking connect on fd succeeded; when not, its error is
// noted in failure.
bool connectSucceeded(int fd, ConnectFailure& failure);

}  // namespace davize
