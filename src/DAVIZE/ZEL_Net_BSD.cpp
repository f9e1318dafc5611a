// SPDX-License-Identifier: Apache-2.0
#include "ZEL_Net_BSD.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace davize {

// ---------------------------------------------------------------- waiter

void SelectWaiter::initNetConfig(zel_net_config* config) {
  config->create = BSDSocket::create;
  config->destroy = BSDSocket::destroy;
  config->connect = BSDSocket::connect;
  config->send = BSDSocket::send;
  config->recv = BSDSocket::recv;
  config->timeout = BSDSocket::timeout;
  config->wait = SelectWaiter::wait;
  config->context = new SelectWaiter();
}

void SelectWaiter::destroyNetConfig(zel_net_config* config) {
  delete static_cast<SelectWaiter*>(config->context);
  config->context = nullptr;
}

int SelectWaiter::wait(void* context, int milliseconds) {
  return static_cast<SelectWaiter*>(context)->wait(milliseconds);
}

void SelectWaiter::addReadHandler(int fd, Callback callback, void* data) {
  readHandlers.push_back({fd, callback, data});
}
void SelectWaiter::addWriteHandler(int fd, Callback callback, void* data) {
  writeHandlers.push_back({fd, callback, data});
}
void SelectWaiter::addExceptHandler(int fd, Callback callback, void* data) {
  exceptHandlers.push_back({fd, callback, data});
}

void SelectWaiter::remove(std::vector<SocketEntry>& list, int fd, Callback callback) {
  auto matches = [&](const SocketEntry& e) {
    return e.fd == fd && (callback == nullptr || e.callback == callback);
  };
  list.erase(std::remove_if(list.begin(), list.end(), matches), list.end());
  // A copy gathered earlier in this pass must not run after its removal: its
  // socket may already be gone.
  for (SocketEntry& e : pendingCallbacks) {
    if (matches(e)) e.cancelled = true;
  }
}

void SelectWaiter::removeReadHandler(int fd, Callback callback) {
  remove(readHandlers, fd, callback);
}
void SelectWaiter::removeWriteHandler(int fd, Callback callback) {
  remove(writeHandlers, fd, callback);
}
void SelectWaiter::removeExceptHandler(int fd, Callback callback) {
  remove(exceptHandlers, fd, callback);
}

void SelectWaiter::setTimeout(void* data, Callback callback, int seconds) {
  const std::time_t deadline = now() + seconds;
  for (TimeoutEntry& e : timeouts) {
    if (e.data == data) {
      e.deadline = deadline;
      return;
    }
  }
  timeouts.push_back({data, deadline, callback});
}

void SelectWaiter::removeTimeout(void* data) {
  auto it = std::find_if(timeouts.begin(), timeouts.end(),
                         [&](const TimeoutEntry& e) { return e.data == data; });
  if (it != timeouts.end()) timeouts.erase(it);
  for (TimeoutEntry& e : expiredTimeouts) {
    if (e.data == data) e.cancelled = true;
  }
}

void SelectWaiter::queueClosed(void* data, Callback callback) {
  for (const SocketEntry& e : closed) {
    if (e.data == data) return;
  }
  closed.push_back({-1, callback, data});
}

void SelectWaiter::forgetClosed(void* data) {
  auto same = [&](const SocketEntry& e) { return e.data == data; };
  closed.erase(std::remove_if(closed.begin(), closed.end(), same), closed.end());
  for (SocketEntry& e : closedBeingRaised) {
    if (same(e)) e.cancelled = true;
  }
}

int SelectWaiter::limitTimeout(int milliseconds) const {
  const int resolverMs = resolver.timeoutMs();
  if (resolverMs >= 0 && resolverMs < milliseconds) milliseconds = resolverMs;
  if (timeouts.empty()) return milliseconds;
  std::time_t earliest = timeouts.front().deadline;
  for (const TimeoutEntry& e : timeouts) earliest = std::min(earliest, e.deadline);
  const long long limit = clock.millisecondsUntil(earliest, false);
  return limit < milliseconds ? static_cast<int>(limit) : milliseconds;
}

namespace {
int fillSet(const std::vector<SelectWaiter::SocketEntry>& list, fd_set* set) {
  FD_ZERO(set);
  int highest = 0;
  for (const SelectWaiter::SocketEntry& e : list) {
    // Registration refuses descriptors beyond the set; this is a second fence.
    if (e.fd < 0 || e.fd >= FD_SETSIZE) continue;
    FD_SET(e.fd, set);
    highest = std::max(highest, e.fd);
  }
  return highest;
}
}  // namespace

int SelectWaiter::wait(int milliseconds) {
  if (!closed.empty()) {
    closedBeingRaised.swap(closed);
    closed.clear();
    for (std::size_t i = 0; i < closedBeingRaised.size(); ++i) {
      const SocketEntry e = closedBeingRaised[i];
      if (!e.cancelled) e.callback(e.data);
    }
    closedBeingRaised.clear();
    return 0;
  }
  if (readHandlers.empty() && writeHandlers.empty() && exceptHandlers.empty() && !resolver.busy()) {
    // A timer alone (a reconnection's delay) is something to wait for.
    const int pauseFor = timeouts.empty() ? milliseconds : limitTimeout(milliseconds);
    // Still a pause: a retry loop that waits between attempts must not spin.
    if (pauseFor > 0) {
      timeval pause;
      pause.tv_sec = pauseFor / 1000;
      pause.tv_usec = (pauseFor % 1000) * 1000;
      select(0, nullptr, nullptr, nullptr, &pause);
    }
    if (timeouts.empty() || milliseconds < 0) return -1;
    checkTimeouts();
    return 0;
  }
  fd_set readSet, writeSet, exceptSet;
  int highest = fillSet(readHandlers, &readSet);
  highest = std::max(highest, fillSet(writeHandlers, &writeSet));
  highest = std::max(highest, fillSet(exceptHandlers, &exceptSet));
  int resolverFds[ARES_GETSOCK_MAXNUM];
  int resolverBits = 0;
  const int resolverCount = resolver.sockets(resolverFds, ARES_GETSOCK_MAXNUM, &resolverBits);
  for (int i = 0; i < resolverCount; ++i) {
    const int fd = resolverFds[i];
    if (fd < 0 || fd >= FD_SETSIZE) continue;  // left to the resolver's time limit
    if (ARES_GETSOCK_READABLE(resolverBits, i)) FD_SET(fd, &readSet);
    if (ARES_GETSOCK_WRITABLE(resolverBits, i)) FD_SET(fd, &writeSet);
    if (ARES_GETSOCK_READABLE(resolverBits, i) || ARES_GETSOCK_WRITABLE(resolverBits, i))
      highest = std::max(highest, fd);
  }

  const int limit = limitTimeout(milliseconds);
  if (limit < 0) return -1;  // select() would reject a negative time
  timeval tv;
  tv.tv_sec = limit / 1000;
  tv.tv_usec = (limit % 1000) * 1000;
  if (select(highest + 1, &readSet, &writeSet, &exceptSet, &tv) < 0) {
    if (errno != EINTR) return -1;
    // A signal is no failure of the loop (a Ctrl-C handler, a runtime's
    // own signals): nothing is ready, but timers that fell due still fire.
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
  }

  pendingCallbacks.clear();
  auto gather = [&](const std::vector<SocketEntry>& list, fd_set* set) {
    for (const SocketEntry& e : list) {
      if (e.fd >= 0 && e.fd < FD_SETSIZE && FD_ISSET(e.fd, set)) pendingCallbacks.push_back(e);
    }
  };
  gather(readHandlers, &readSet);
  gather(writeHandlers, &writeSet);
  gather(exceptHandlers, &exceptSet);
  // Before the sockets' callbacks: a descriptor the resolver closes and a
  // connect reuses must not be taken for the connect's.
  for (int i = 0; i < resolverCount; ++i) {
    const int fd = resolverFds[i];
    if (fd < 0 || fd >= FD_SETSIZE) continue;
    const bool readable = ARES_GETSOCK_READABLE(resolverBits, i) && FD_ISSET(fd, &readSet);
    const bool writable = ARES_GETSOCK_WRITABLE(resolverBits, i) && FD_ISSET(fd, &writeSet);
    if (readable || writable) resolver.process(fd, readable, writable);
  }
  resolver.processTimers();
  // Index loop: callbacks may cancel later entries of this list.
  for (std::size_t i = 0; i < pendingCallbacks.size(); ++i) {
    const SocketEntry e = pendingCallbacks[i];
    if (!e.cancelled) e.callback(e.data);
  }
  pendingCallbacks.clear();
  checkTimeouts();
  return 0;
}

void SelectWaiter::checkTimeouts() {
  const std::time_t t = now();
  expiredTimeouts.clear();
  auto due = [&](const TimeoutEntry& e) { return e.deadline <= t; };
  for (const TimeoutEntry& e : timeouts) {
    if (due(e)) expiredTimeouts.push_back(e);
  }
  timeouts.erase(std::remove_if(timeouts.begin(), timeouts.end(), due), timeouts.end());
  for (std::size_t i = 0; i < expiredTimeouts.size(); ++i) {
    const TimeoutEntry e = expiredTimeouts[i];
    if (!e.cancelled) e.callback(e.data);
  }
  expiredTimeouts.clear();
}

// ---------------------------------------------------------------- socket

void* BSDSocket::create(void* connection, void* context) {
  return new BSDSocket(connection, static_cast<SelectWaiter*>(context));
}

void BSDSocket::destroy(void* handle) { delete static_cast<BSDSocket*>(handle); }

int BSDSocket::connect(void* handle, const char* host, unsigned short port) {
  return static_cast<BSDSocket*>(handle)->connect(host, port);
}

int BSDSocket::send(void* handle, const char* data, unsigned int length) {
  return static_cast<BSDSocket*>(handle)->send(data, length);
}

int BSDSocket::recv(void* handle, char* buffer, unsigned int size) {
  return static_cast<BSDSocket*>(handle)->recv(buffer, size);
}

int BSDSocket::timeout(void* handle, int seconds) {
  BSDSocket* s = static_cast<BSDSocket*>(handle);
  if (seconds < 0) {
    s->waiter->removeTimeout(s);
  } else {
    s->waiter->setTimeout(s, onTimeout, seconds);
  }
  return 0;
}

BSDSocket::~BSDSocket() {
  if (descriptor >= 0) {
    waiter->removeReadHandler(descriptor, nullptr);
    waiter->removeWriteHandler(descriptor, nullptr);
    waiter->removeExceptHandler(descriptor, nullptr);
  }
  waiter->removeTimeout(this);
  waiter->removeTimeout(&attemptTimer);
  waiter->forgetClosed(this);
  Resolver::cancel(&lookup);
  close();
  addresses.release();
}

int BSDSocket::socketError() { return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1; }

void BSDSocket::notify(int type, int value) {
  // The library may destroy this socket while handling the notification:
  // callers return right after it.
  zel_net_notify(owner, type, value);
}

void BSDSocket::setBlocking(bool blocking) {
  int flags = fcntl(descriptor, F_GETFL, 0);
  if (flags < 0) flags = 0;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  fcntl(descriptor, F_SETFL, flags);
}

int BSDSocket::close() {
  if (descriptor == -1) return 0;
  const int r = ::close(descriptor);
  setSocket(-1);
  return r;
}

int BSDSocket::connect(const char* host, unsigned short port) {
  Resolver::cancel(&lookup);
  connectFailure.clear();
  // Pending while the name resolves; an address or a name from the hosts
  // file goes on before this returns.
  waiter->resolver.start(host, port, addresses, &BSDSocket::resolved, this, &lookup);
  return 0;
}

void BSDSocket::resolved(void* data, int status) {
  BSDSocket* s = static_cast<BSDSocket*>(data);
  if (status != ARES_SUCCESS) {
    s->connectFailure.resolverError = status;
    s->notify(ZEL_NET_NOTIFY_CONNECT, -1);
    return;
  }
  s->beginConnect();
}

void BSDSocket::beginConnect() {
  // Addresses that fail at once give way to the next; the last one's
  // failure is the connect's: -1 when no socket could be made, else errno.
  for (;;) {
    const int error = tryCurrentAddress();
    if (error == 0) {
      addresses.release();
      waiter->addReadHandler(descriptor, onReadReady, this);
      waiter->addExceptHandler(descriptor, onExcept, this);
      notify(ZEL_NET_NOTIFY_CONNECT, 0);
      return;
    }
    if (error == EINPROGRESS) {
      if (addresses.more()) waiter->setTimeout(&attemptTimer, onAttemptTimeout, kAttemptSeconds);
      return;
    }
    const int reason = error > 0 ? error : connectFailure.systemError;
    addresses.noteFailure(reason, connectFailure);
    if (!addresses.advance()) {
      connectFailure.systemError = reason;
      notify(ZEL_NET_NOTIFY_CONNECT, error);
      return;
    }
  }
}

int BSDSocket::tryCurrentAddress() {
  close();
  const ares_addrinfo_node* address = addresses.current();
  const int fd = ::socket(address->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    connectFailure.systemError = errno;
    return -1;
  }
  if (fd >= FD_SETSIZE) {
    // select() cannot watch it: fail as if no socket could be made.
    connectFailure.systemError = EMFILE;
    ::close(fd);
    return -1;
  }
  setSocket(fd);
  setBlocking(false);
  // Every message is one small write, and a TLS handshake is several in a
  // row: with Nagle's algorithm each write behind an unacknowledged one
  // waited for the peer's delayed acknowledgement (about 40 ms on Linux, so
  // 90 of the 100 ms of connecting, logging in and entering a TLS world).
  const int noDelay = 1;
  setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  if (::connect(descriptor, address->ai_addr, address->ai_addrlen) == 0) return 0;
  const int error = errno;
  if (error == EINPROGRESS || error == EAGAIN) {
    waiter->addWriteHandler(descriptor, onConnectReady, this);
    waiter->addExceptHandler(descriptor, onConnectReady, this);
    return EINPROGRESS;
  }
  close();
  return error;
}

void BSDSocket::onAttemptTimeout(void* data) {
  // No answer from this address yet: the next one is tried instead.
  BSDSocket* s = static_cast<AttemptTimer*>(data)->owner;
  s->waiter->removeWriteHandler(s->descriptor, onConnectReady);
  s->waiter->removeExceptHandler(s->descriptor, onConnectReady);
  s->addresses.noteFailure(ETIMEDOUT, s->connectFailure);
  if (s->addresses.advance()) {
    s->beginConnect();
    return;
  }
  s->close();
  s->notify(ZEL_NET_NOTIFY_CONNECT, -1);
}

void BSDSocket::onConnectReady(void* data) {
  BSDSocket* s = static_cast<BSDSocket*>(data);
  s->waiter->removeWriteHandler(s->descriptor, onConnectReady);
  s->waiter->removeExceptHandler(s->descriptor, onConnectReady);
  s->waiter->removeTimeout(&s->attemptTimer);
  if (!connectSucceeded(s->descriptor, s->connectFailure)) {
    s->addresses.noteFailure(s->connectFailure.systemError, s->connectFailure);
    if (s->addresses.advance()) {
      s->beginConnect();
      return;
    }
    s->close();
    s->addresses.release();
    s->notify(ZEL_NET_NOTIFY_CONNECT, -1);
    return;
  }
  s->addresses.release();
  s->waiter->addReadHandler(s->descriptor, onReadReady, s);
  s->waiter->addExceptHandler(s->descriptor, onExcept, s);
  s->notify(ZEL_NET_NOTIFY_CONNECT, 0);
}

void BSDSocket::onReadReady(void* data) {
  static_cast<BSDSocket*>(data)->notify(ZEL_NET_NOTIFY_READ_READY, 0);
}
void BSDSocket::onWriteReady(void* data) {
  static_cast<BSDSocket*>(data)->notify(ZEL_NET_NOTIFY_WRITE_READY, 0);
}
void BSDSocket::onExcept(void* data) {
  static_cast<BSDSocket*>(data)->notify(ZEL_NET_NOTIFY_DISCONNECT, 0);
}
void BSDSocket::onTimeout(void* data) {
  static_cast<BSDSocket*>(data)->notify(ZEL_NET_NOTIFY_TIMEOUT, 0);
}

int BSDSocket::send(const char* data, unsigned int length) {
  if (descriptor < 0) return -1;
  // MSG_NOSIGNAL: a peer that has gone must give an error, not SIGPIPE.
  const ssize_t r = ::send(descriptor, data, length, MSG_NOSIGNAL);
  if (r < 0) {
    const int e = socketError();
    if (e == -2) {
      waiter->removeWriteHandler(descriptor, onWriteReady);
      waiter->addWriteHandler(descriptor, onWriteReady, this);
    } else {
      // The connection is gone, and the library reports it from this
      // failure. Watched on, it would be reported again and again: a failed
      // socket is always writable, and its end of stream follows.
      waiter->removeWriteHandler(descriptor, onWriteReady);
      waiter->removeReadHandler(descriptor, onReadReady);
      waiter->forgetClosed(this);
    }
    return e;
  }
  waiter->removeWriteHandler(descriptor, onWriteReady);
  if (static_cast<unsigned int>(r) < length)
    waiter->addWriteHandler(descriptor, onWriteReady, this);
  return static_cast<int>(r);
}

int BSDSocket::recv(char* buffer, unsigned int size) {
  if (descriptor < 0) return -1;
  const ssize_t r = ::recv(descriptor, buffer, size, 0);
  if (r < 0 && socketError() == -2) return -2;
  // A reset is an end too: left registered, the descriptor stays readable
  // and fails every read, and the loss would never be reported.
  if (r < 0 || (r == 0 && size > 0)) {
    // The peer ended the stream. Left registered, the descriptor would stay
    // readable and wake every wait until a send failed; report the loss once.
    // Output still waiting would fail to go out and report it a second time.
    waiter->removeReadHandler(descriptor, onReadReady);
    waiter->removeWriteHandler(descriptor, onWriteReady);
    waiter->queueClosed(this, onExcept);
  }
  return r < 0 ? -1 : static_cast<int>(r);
}

}  // namespace davize
