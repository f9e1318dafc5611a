// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <ares.h>

#include <string>

namespace davize {

class AddressList;

// One back end's name resolver: a c-ares channel whose sockets and timer
// the back end watches beside its own, so that a lookup never blocks the
// loop. The channel is made at the first lookup or setting.
class Resolver {
 public:
  // Asks the back end to watch fd for reading and/or writing; neither means
  // the resolver is done with it. Null for a back end that asks with
  // sockets() before each wait instead.
  using Watch = void (*)(void* context, int fd, bool readable, bool writable);
  // A lookup's outcome: ARES_SUCCESS with the addresses in its list, else
  // c-ares's status.
  using Done = void (*)(void* data, int status);
  struct Lookup;

  Resolver(Watch watch, void* context) : watch_(watch), context_(context) {}
  ~Resolver() { close(); }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Ends every lookup without its callback and closes the channel.
  void close();

  // Points the resolver at the servers in servers ("host:port", comma
  // separated; IPv6 as "[addr]:port"); null or "" for the system's. False
  // with the reason in error when the list does not parse or a lookup is
  // under way.
  bool setServers(const char* servers, std::string& error);

  // Resolves host for a TCP connect to port into addresses. done may run
  // before this returns (an address, a name from the hosts file). *slot
  // holds the lookup while it runs, for cancel, and is cleared before done.
  void start(const char* host, unsigned short port, AddressList& addresses, Done done, void* data,
             Lookup** slot);
  // Forgets the lookup in *slot: its callback never runs.
  static void cancel(Lookup** slot);

  // Handles what select or epoll reported for one of the resolver's sockets.
  void process(int fd, bool readable, bool writable);
  // Handles the resolver's timers that are due.
  void processTimers();
  // Milliseconds until the resolver's timer, -1 when it has none.
  int timeoutMs() const;
  bool busy() const { return pending_ > 0; }
  // The sockets to watch (ares_getsock's form): their count, bits in *bits.
  int sockets(int* fds, int capacity, int* bits) const;

 private:
  static void stateChanged(void* data, ares_socket_t fd, int readable, int writable);
  static void finished(void* arg, int status, int timeouts, ares_addrinfo* result);
  bool open(std::string& error);

  Watch watch_;
  void* context_;
  ares_channel channel_ = nullptr;
  ares_addr_port_node* systemServers_ = nullptr;
  int pending_ = 0;
};

// c-ares's words for a status.
const char* resolverErrorText(int status);

}  // namespace davize
