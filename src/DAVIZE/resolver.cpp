// SPDX-License-Identifier: Apache-2.0
#include "resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <cstdio>
#include <mutex>

#include "addresses.h"

namespace davize {

// One lookup's context, made by start() and deleted only in finished(), which c-ares calls exactly
// once for each request, cancelled or not.
struct Resolver::Lookup {
  Resolver* resolver;
  AddressList* addresses;
  Done done;
  void* data;
  Lookup** slot;  // null once cancelled
};

namespace {
// c-ares's process-wide set-up, once, whichever instance on whichever
// thread first resolves.
int initialiseLibrary() {
  static std::once_flag once;
  static int status = ARES_ENOTINITIALIZED;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  return status;
}
}  // namespace

const char* resolverErrorText(int status) { return ares_strerror(status); }

bool Resolver::open(std::string& error) {
  if (channel_ != nullptr) return true;
  int status = initialiseLibrary();
  if (status == ARES_SUCCESS) {
    ares_options options{};
    int mask = 0;
    // Without a watch function no callback is registered, and the back end has to ask sockets()
    // before each wait.
    if (watch_ != nullptr) {
      options.sock_state_cb = &Resolver::stateChanged;
      options.sock_state_cb_data = this;
      mask |= ARES_OPT_SOCK_STATE_CB;
    }
    status = ares_init_options(&channel_, &options, mask);
  }
  if (status != ARES_SUCCESS) {
    // Leaves the resolver closed, so the next call tries again; a failed library set-up, however,
    // is remembered and fails each time.
    channel_ = nullptr;
    error = std::string("the resolver could not start: ") + ares_strerror(status);
    return false;
  }
  // Kept to return to when a setting is cleared.
  if (ares_get_servers_ports(channel_, &systemServers_) != ARES_SUCCESS) systemServers_ = nullptr;
  return true;
}

void Resolver::close() {
  // ares_destroy runs finished(), and may run stateChanged(), before it returns, so the watch
  // context must still be alive here.
  if (channel_ == nullptr) return;
  // Pending lookups end with ARES_EDESTRUCTION; finished() drops them.
  ares_destroy(channel_);
  channel_ = nullptr;
  if (systemServers_ != nullptr) ares_free_data(systemServers_);
  systemServers_ = nullptr;
}

bool Resolver::setServers(const char* servers, std::string& error) {
  // A cancelled lookup counts as well until c-ares has ended it.
  if (pending_ > 0) {
    error = "the resolver's servers cannot change while a name is being looked up";
    return false;
  }
  const bool system = servers == nullptr || servers[0] == '\0';
  // A channel not yet made will start with the system's servers anyway.
  if (system && channel_ == nullptr) return true;
  if (!open(error)) return false;
  const int status = system ? ares_set_servers_ports(channel_, systemServers_)
                            : ares_set_servers_ports_csv(channel_, servers);
  if (status != ARES_SUCCESS) {
    error = std::string("resolver servers '") + (system ? "" : servers) +
            "' refused: " + ares_strerror(status);
    return false;
  }
  return true;
}

void Resolver::start(const char* host, unsigned short port, AddressList& addresses, Done done,
                     void* data, Lookup** slot) {
  *slot = nullptr;
  std::string error;
  if (!open(error)) {
    // The callback runs inside start() here, with the slot already empty.
    done(data, ARES_ENOTINITIALIZED);
    return;
  }
  Lookup* lookup = new Lookup{this, &addresses, done, data, slot};
  *slot = lookup;
  // Counted before the request, because c-ares may finish it within the call and finished() takes
  // the count down again.
  ++pending_;
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The connect orders the families itself (AddressList::interleave).
  hints.ai_flags = ARES_AI_NUMERICSERV | ARES_AI_NOSORT;
  // c-ares answers an address at once only when told its family; for any
  // family it would query the servers for it.
  unsigned char numeric[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host, numeric) == 1 || inet_pton(AF_INET6, host, numeric) == 1) {
    hints.ai_family = inet_pton(AF_INET, host, numeric) == 1 ? AF_INET : AF_INET6;
    hints.ai_flags |= ARES_AI_NUMERICHOST;
  }
  // The lookup may already be deleted when this returns, so nothing may touch it afterwards.
  ares_getaddrinfo(channel_, host, service, &hints, &Resolver::finished, lookup);
}

void Resolver::cancel(Lookup** slot) {
  // Only the link is cut: c-ares carries on with the query, and pending_ stays up until finished()
  // frees the lookup. The address list is not touched any more.
  if (*slot == nullptr) return;
  (*slot)->slot = nullptr;
  *slot = nullptr;
}

void Resolver::finished(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  Lookup* lookup = static_cast<Lookup*>(arg);
  --lookup->resolver->pending_;
  // A cancelled lookup, or a channel closing under it, reaches nobody.
  if (lookup->slot == nullptr || status == ARES_EDESTRUCTION) {
    if (lookup->slot != nullptr) *lookup->slot = nullptr;
    if (result != nullptr) ares_freeaddrinfo(result);
    delete lookup;
    return;
  }
  if (status == ARES_SUCCESS) {
    // A successful answer that the list does not take is reported as no data.
    if (!lookup->addresses->adopt(result)) status = ARES_ENODATA;
  } else if (result != nullptr) {
    ares_freeaddrinfo(result);
  }
  *lookup->slot = nullptr;
  // Copied out so that the lookup is gone before the callback runs; with the slot cleared too, the
  // callback can start another lookup in it.
  const Done done = lookup->done;
  void* const data = lookup->data;
  delete lookup;
  done(data, status);
}

void Resolver::stateChanged(void* data, ares_socket_t fd, int readable, int writable) {
  Resolver* self = static_cast<Resolver*>(data);
  // watch_ needs no null check, as open() registers this function only when there is one.
  self->watch_(self->context_, fd, readable != 0, writable != 0);
}

void Resolver::process(int fd, bool readable, bool writable) {
  if (channel_ == nullptr) return;
  // ARES_SOCKET_BAD marks a direction that is not ready; given for both, as in processTimers(), it
  // leaves only the timeouts to handle.
  ares_process_fd(channel_, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
}

void Resolver::processTimers() {
  if (channel_ != nullptr && pending_ > 0)
    ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

int Resolver::timeoutMs() const {
  if (channel_ == nullptr || pending_ == 0) return -1;
  timeval limit{};
  const timeval* next = ares_timeout(channel_, nullptr, &limit);
  if (next == nullptr) return -1;
  // Rounded up, so 1500 microseconds become 2 ms; rounded down, the wait would end before the
  // timer is due and the loop would spin.
  const long long ms = static_cast<long long>(next->tv_sec) * 1000 +
                       (static_cast<long long>(next->tv_usec) + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int Resolver::sockets(int* fds, int capacity, int* bits) const {
  *bits = 0;
  if (channel_ == nullptr || pending_ == 0) return 0;
  ares_socket_t all[ARES_GETSOCK_MAXNUM];
  *bits = ares_getsock(channel_, all, ARES_GETSOCK_MAXNUM);
  int count = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM && i < capacity; ++i) {
    if (ARES_GETSOCK_READABLE(*bits, i) || ARES_GETSOCK_WRITABLE(*bits, i)) {
      fds[i] = all[i];
      // The highest watched index plus one, not the number of sockets watched. With indexes 0 and
      // 2 in use the result is 3 and fds[1] is left unset, so the caller has to test the bits for
      // each index.
      count = i + 1;
    }
  }
  return count;
}

}  // namespace davize
