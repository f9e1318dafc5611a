// SPDX-License-Identifier: Apache-2.0
#include "ZEL_Net_Epoll.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>

namespace davize {

namespace {
// Ready sockets taken per epoll_wait; more stay ready for the next pass.
constexpr std::size_t kEventsPerWait = 1024;

// The timer descriptor's deadline while it is armed to expire at once.
constexpr std::time_t kAtOnce = std::numeric_limits<std::time_t>::min();

// The resolver's sockets are registered by descriptor with this bit set;
// a socket's registration holds its pointer, which never has it (user-space
// addresses stay below 2^47), and the timer's is null.
constexpr std::uint64_t kResolverTag = std::uint64_t{1} << 63;

int socketError() { return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1; }
}  // namespace

// ---------------------------------------------------------------- loop

bool EpollLoop::initNetConfig(zel_net_config* config) {
  const int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return false;
  // Real time, as time() reads it, so that an absolute expiry falls in the
  // same second as the timer it stands for.
  const int timerFd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event timerEvent{};
  timerEvent.events = EPOLLIN;
  timerEvent.data.ptr = nullptr;  // no socket has a null handle
  if (timerFd < 0 || epoll_ctl(fd, EPOLL_CTL_ADD, timerFd, &timerEvent) != 0) {
    if (timerFd >= 0) ::close(timerFd);
    ::close(fd);
    return false;
  }
  EpollLoop* loop = nullptr;
  try {
    loop = new EpollLoop(fd, timerFd);
    loop->events_.resize(kEventsPerWait);
  } catch (...) {
    if (loop != nullptr) {
      delete loop;
    } else {
      ::close(timerFd);
      ::close(fd);
    }
    return false;
  }
  config->create = EpollSocket::create;
  config->destroy = EpollSocket::destroy;
  config->connect = EpollSocket::connect;
  config->send = EpollSocket::send;
  config->recv = EpollSocket::recv;
  config->timeout = EpollSocket::timeout;
  config->wait = EpollLoop::wait;
  config->context = loop;
  return true;
}

void EpollLoop::destroyNetConfig(zel_net_config* config) {
  EpollLoop* loop = static_cast<EpollLoop*>(config->context);
  config->context = nullptr;
  if (loop == nullptr) return;
  loop->releasePending_ = true;
  if (loop->liveSockets_ == 0 && loop->depth_ == 0) delete loop;
}

EpollLoop* EpollLoop::fromConfig(const zel_net_config* config) {
  if (config == nullptr || config->wait != static_cast<int (*)(void*, int)>(&EpollLoop::wait))
    return nullptr;
  return static_cast<EpollLoop*>(config->context);
}

EpollLoop::~EpollLoop() {
  resolver_.close();  // while its sockets can still leave the set
  freeZombies();
  ::close(timerFd_);
  ::close(epollFd_);
}

EpollLoop::Scope::~Scope() {
  if (--loop_->depth_ > 0) return;
  loop_->freeZombies();
  if (loop_->releasePending_ && loop_->liveSockets_ == 0) delete loop_;
}

void EpollLoop::freeZombies() {
  while (zombies_ != nullptr) {
    EpollSocket* s = zombies_;
    zombies_ = s->zombieNext_;
    delete s;
  }
}

int EpollLoop::wait(void* context, int milliseconds) {
  return static_cast<EpollLoop*>(context)->wait(milliseconds);
}

int EpollLoop::nextTimeout() const {
  if (closedHead_ != nullptr) return 0;
  const int resolverMs = resolver_.timeoutMs();
  if (timers_.empty()) return resolverMs;
  const std::time_t deadline = timers_.begin()->first;
  const long long ms = clock.millisecondsUntil(deadline, true);
  const int timerMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  return resolverMs >= 0 && resolverMs < timerMs ? resolverMs : timerMs;
}

void EpollLoop::watchResolver(void* context, int fd, bool readable, bool writable) {
  EpollLoop* loop = static_cast<EpollLoop*>(context);
  epoll_event event{};
  event.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
  event.data.u64 = kResolverTag | static_cast<std::uint64_t>(fd);
  if (event.events == 0) {
    epoll_ctl(loop->epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  } else if (epoll_ctl(loop->epollFd_, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT) {
    // A failure here leaves the lookup to the resolver's own time limit.
    epoll_ctl(loop->epollFd_, EPOLL_CTL_ADD, fd, &event);
  }
}

int EpollLoop::limitTimeout(int milliseconds) const {
  const int next = nextTimeout();
  return next >= 0 && next < milliseconds ? next : milliseconds;
}

void EpollLoop::armTimerFd(std::time_t deadline) {
  if (timerFdArmed_ && timerFdDeadline_ <= deadline) return;
  itimerspec spec{};
  int flags = 0;
  if (clock.fn == nullptr) {
    spec.it_value.tv_sec = deadline;
    flags = TFD_TIMER_ABSTIME;
  } else {
    // A replaced clock has nothing to do with the kernel's: the distance.
    const std::time_t distance = deadline - now();
    if (distance > 0) spec.it_value.tv_sec = distance;
  }
  // All zero would disarm it.
  if (spec.it_value.tv_sec <= 0) spec.it_value = timespec{0, 1};
  if (timerfd_settime(timerFd_, flags, &spec, nullptr) != 0) return;
  timerFdArmed_ = true;
  timerFdDeadline_ = deadline;
}

void EpollLoop::armTimerFdNow() {
  if (timerFdArmed_ && timerFdDeadline_ == kAtOnce) return;
  itimerspec spec{};
  spec.it_value.tv_nsec = 1;
  if (timerfd_settime(timerFd_, 0, &spec, nullptr) != 0) return;
  timerFdArmed_ = true;
  timerFdDeadline_ = kAtOnce;
}

void EpollLoop::syncTimerFd() {
  if (closedHead_ != nullptr) {
    armTimerFdNow();
    return;
  }
  const int resolverMs = resolver_.timeoutMs();
  if (resolverMs >= 0) {
    // The resolver counts milliseconds: the descriptor is set to the
    // earlier of its timer and the sockets', relative to now.
    const int ms = nextTimeout();
    itimerspec spec{};
    spec.it_value.tv_sec = ms / 1000;
    spec.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    if (ms <= 0) spec.it_value = timespec{0, 1};
    if (timerfd_settime(timerFd_, 0, &spec, nullptr) != 0) return;
    timerFdArmed_ = true;
    // A second after the expiry: a socket timer due before that re-arms it.
    timerFdDeadline_ = now() + ms / 1000 + 1;
  } else if (!timers_.empty()) {
    armTimerFd(timers_.begin()->first);
  }
}

void EpollLoop::drainTimerFd() {
  std::uint64_t expiries = 0;
  const ssize_t r = ::read(timerFd_, &expiries, sizeof expiries);
  (void)r;  // nothing to read means it was re-armed since: synced after the pass
  timerFdArmed_ = false;
}

int EpollLoop::wait(int milliseconds) {
  // A handler of one instance waiting while the loop dispatches for another
  // would deliver the rest of this pass out of order, or never: refused.
  if (waiting_ || milliseconds < 0) return -1;
  int result = 0;
  {
    Scope scope(this);
    struct Waiting {
      bool& flag;
      explicit Waiting(bool& f) : flag(f) { flag = true; }
      ~Waiting() { flag = false; }
    } waiting(waiting_);
    int limit = limitTimeout(milliseconds);
    if (closedHead_ != nullptr) {
      raiseClosed();
      limit = 0;  // work was done: look at the sockets without sleeping
    }
    int count = epoll_wait(epollFd_, events_.data(), static_cast<int>(events_.size()), limit);
    if (count < 0 && errno == EINTR) count = 0;  // a signal is no failure of the loop
    if (count < 0) {
      result = -1;
    } else {
      dispatch(count);
      fireTimers();
      resolver_.processTimers();
    }
    syncTimerFd();
  }
  return result;
}

void EpollLoop::queueClosed(EpollSocket* s) {
  if (s->closedQueued_) return;
  s->closedQueued_ = true;
  s->closedPrev_ = nullptr;
  s->closedNext_ = closedHead_;
  if (closedHead_ != nullptr) closedHead_->closedPrev_ = s;
  closedHead_ = s;
  armTimerFdNow();
}

void EpollLoop::unqueueClosed(EpollSocket* s) {
  if (!s->closedQueued_) return;
  s->closedQueued_ = false;
  if (s->closedPrev_ != nullptr) {
    s->closedPrev_->closedNext_ = s->closedNext_;
  } else {
    closedHead_ = s->closedNext_;
  }
  if (s->closedNext_ != nullptr) s->closedNext_->closedPrev_ = s->closedPrev_;
  s->closedPrev_ = s->closedNext_ = nullptr;
}

void EpollLoop::raiseClosed() {
  // Each socket is queued at most once in its life, so the detached chain
  // cannot be relinked while it is walked; destroyed ones stay in memory
  // until the scope ends and are skipped.
  EpollSocket* s = closedHead_;
  closedHead_ = nullptr;
  for (EpollSocket* p = s; p != nullptr; p = p->closedNext_) p->closedQueued_ = false;
  while (s != nullptr) {
    EpollSocket* next = s->closedNext_;
    if (!s->dead_) s->notify(ZEL_NET_NOTIFY_DISCONNECT, 0);
    s = next;
  }
}

void EpollLoop::dispatch(int count) {
  for (int i = 0; i < count; ++i) {
    const epoll_event& event = events_[static_cast<std::size_t>(i)];
    if ((event.data.u64 & kResolverTag) != 0) {
      const unsigned int broken = EPOLLHUP | EPOLLERR;
      resolver_.process(static_cast<int>(event.data.u64 & ~kResolverTag),
                        (event.events & (EPOLLIN | broken)) != 0, (event.events & EPOLLOUT) != 0);
      continue;
    }
    EpollSocket* s = static_cast<EpollSocket*>(event.data.ptr);
    if (s == nullptr) {
      drainTimerFd();
      continue;
    }
    if (!s->dead_) s->handleEvents(event.events);
  }
}

void EpollLoop::fireTimers() {
  const std::time_t t = now();
  EpollSocket* head = nullptr;
  EpollSocket** tail = &head;
  while (!timers_.empty() && timers_.begin()->first <= t) {
    EpollSocket* s = timers_.begin()->second;
    timers_.erase(timers_.begin());
    s->timerArmed_ = false;
    s->timerDue_ = true;
    s->expiredNext_ = nullptr;
    *tail = s;
    tail = &s->expiredNext_;
  }
  while (head != nullptr) {
    EpollSocket* s = head;
    head = s->expiredNext_;
    // Cancelled or re-armed by an earlier handler of this pass: not raised.
    if (s->dead_ || !s->timerDue_) continue;
    s->timerDue_ = false;
    if (s->attemptTimer_) {
      s->attemptTimer_ = false;
      s->attemptTimedOut();
      continue;
    }
    s->notify(ZEL_NET_NOTIFY_TIMEOUT, 0);
  }
}

void EpollLoop::release(EpollSocket* s) {
  s->dead_ = true;
  Resolver::cancel(&s->lookup_);
  s->cancelTimer();
  unqueueClosed(s);
  s->closeDescriptor();
  s->addresses_.release();
  --liveSockets_;
  if (depth_ > 0) {
    s->zombieNext_ = zombies_;
    zombies_ = s;
    return;
  }
  delete s;
  if (releasePending_ && liveSockets_ == 0) delete this;
}

// ---------------------------------------------------------------- socket

void* EpollSocket::create(void* connection, void* context) {
  EpollLoop* loop = static_cast<EpollLoop*>(context);
  EpollSocket* s = new EpollSocket(connection, loop);
  ++loop->liveSockets_;
  return s;
}

void EpollSocket::destroy(void* handle) {
  if (handle == nullptr) return;
  EpollSocket* s = static_cast<EpollSocket*>(handle);
  s->loop_->release(s);
}

int EpollSocket::connect(void* handle, const char* host, unsigned short port) {
  return static_cast<EpollSocket*>(handle)->connect(host, port);
}

int EpollSocket::send(void* handle, const char* data, unsigned int length) {
  return static_cast<EpollSocket*>(handle)->send(data, length);
}

int EpollSocket::recv(void* handle, char* buffer, unsigned int size) {
  return static_cast<EpollSocket*>(handle)->recv(buffer, size);
}

int EpollSocket::timeout(void* handle, int seconds) {
  EpollSocket* s = static_cast<EpollSocket*>(handle);
  if (seconds < 0) {
    s->cancelTimer();
  } else {
    s->setTimer(seconds);
  }
  return 0;
}

EpollSocket::~EpollSocket() = default;

void EpollSocket::notify(int type, int value) {
  // The library may destroy this socket while handling the notification:
  // callers touch nothing of it afterwards.
  loop_->notifier(owner_, type, value);
}

void EpollSocket::setTimer(int seconds) {
  cancelTimer();
  const std::time_t deadline = loop_->now() + seconds;
  timer_ = loop_->timers_.emplace(deadline, this);
  timerArmed_ = true;
  timerDue_ = false;
  loop_->armTimerFd(deadline);
}

void EpollSocket::cancelTimer() {
  if (timerArmed_) loop_->timers_.erase(timer_);
  timerArmed_ = false;
  timerDue_ = false;
  attemptTimer_ = false;
}

bool EpollSocket::updateInterest() {
  unsigned int want = 0;
  if (descriptor_ >= 0) {
    if (state_ == State::Connecting) {
      want = EPOLLOUT;
    } else if (state_ == State::Connected) {
      if (!readClosed_) want |= EPOLLIN;
      if (writePending_) want |= EPOLLOUT;
    }
  }
  if (want == interest_) return true;
  // Out of the set when nothing is wanted: a hung-up descriptor would
  // otherwise report EPOLLHUP on every pass, whatever the mask says.
  const int op = interest_ == 0 ? EPOLL_CTL_ADD : want == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
  epoll_event event{};
  event.events = want;
  event.data.ptr = this;
  if (epoll_ctl(loop_->epollFd_, op, descriptor_, &event) != 0) return false;
  if (op == EPOLL_CTL_ADD) ++loop_->watched_;
  if (op == EPOLL_CTL_DEL) --loop_->watched_;
  interest_ = want;
  return true;
}

void EpollSocket::closeDescriptor() {
  if (descriptor_ < 0) return;
  // Removed explicitly: a duplicate of the descriptor elsewhere would keep
  // the registration alive past close().
  if (interest_ != 0) {
    epoll_ctl(loop_->epollFd_, EPOLL_CTL_DEL, descriptor_, nullptr);
    --loop_->watched_;
    interest_ = 0;
  }
  ::close(descriptor_);
  descriptor_ = -1;
}

int EpollSocket::connect(const char* host, unsigned short port) {
  EpollLoop::Scope scope(loop_);
  Resolver::cancel(&lookup_);
  addresses_.release();
  loop_->unqueueClosed(this);
  closeDescriptor();
  writePending_ = false;
  readClosed_ = false;
  state_ = State::Resolving;
  connectFailure.clear();
  // Pending while the name resolves; an address or a name from the hosts
  // file goes on before this returns.
  loop_->resolver_.start(host, port, addresses_, &EpollSocket::resolved, this, &lookup_);
  return 0;
}

void EpollSocket::resolved(void* data, int status) {
  EpollSocket* s = static_cast<EpollSocket*>(data);
  if (status != ARES_SUCCESS) {
    s->connectFailure.resolverError = status;
    s->state_ = State::Failed;
    s->notify(ZEL_NET_NOTIFY_CONNECT, -1);
    return;
  }
  s->state_ = State::Idle;
  s->beginConnect();
}

void EpollSocket::beginConnect() {
  // Addresses that fail at once give way to the next; the last one's
  // failure is the connect's: -1 when no socket could be made, else errno.
  for (;;) {
    const int error = tryCurrentAddress();
    if (error == 0) {
      addresses_.release();
      notify(ZEL_NET_NOTIFY_CONNECT, 0);
      return;
    }
    if (error == EINPROGRESS) {
      if (addresses_.more()) {
        setTimer(kAttemptSeconds);
        attemptTimer_ = true;
      }
      return;
    }
    const int reason = error > 0 ? error : connectFailure.systemError;
    addresses_.noteFailure(reason, connectFailure);
    if (!addresses_.advance()) {
      state_ = State::Failed;
      connectFailure.systemError = reason;
      notify(ZEL_NET_NOTIFY_CONNECT, error);
      return;
    }
  }
}

int EpollSocket::tryCurrentAddress() {
  closeDescriptor();
  const ares_addrinfo_node* address = addresses_.current();
  const int fd =
      ::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    connectFailure.systemError = errno;
    return -1;
  }
  descriptor_ = fd;
  // Small writes in a row (a handshake, then requests) must not wait for
  // the peer's delayed acknowledgement.
  const int noDelay = 1;
  setsockopt(descriptor_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  const bool connected = ::connect(descriptor_, address->ai_addr, address->ai_addrlen) == 0;
  const int error = errno;
  if (!connected && error != EINPROGRESS && error != EAGAIN) {
    closeDescriptor();
    return error;
  }
  state_ = connected ? State::Connected : State::Connecting;
  if (!updateInterest()) {
    // The loop cannot watch it (out of epoll watches): as if no socket.
    closeDescriptor();
    state_ = State::Idle;
    connectFailure.systemError = ENOSPC;
    return -1;
  }
  return connected ? 0 : EINPROGRESS;
}

void EpollSocket::attemptTimedOut() {
  // No answer from this address yet: the next one is tried instead.
  addresses_.noteFailure(ETIMEDOUT, connectFailure);
  if (addresses_.advance()) {
    beginConnect();
    return;
  }
  closeDescriptor();
  state_ = State::Failed;
  notify(ZEL_NET_NOTIFY_CONNECT, -1);
}

void EpollSocket::connectReady() {
  if (attemptTimer_) cancelTimer();
  if (!connectSucceeded(descriptor_, connectFailure)) {
    addresses_.noteFailure(connectFailure.systemError, connectFailure);
    if (addresses_.advance()) {
      beginConnect();
      return;
    }
    closeDescriptor();
    addresses_.release();
    state_ = State::Failed;
    notify(ZEL_NET_NOTIFY_CONNECT, -1);
    return;
  }
  addresses_.release();
  state_ = State::Connected;
  updateInterest();
  notify(ZEL_NET_NOTIFY_CONNECT, 0);
}

void EpollSocket::handleEvents(unsigned int events) {
  if (state_ == State::Connecting) {
    connectReady();
    return;
  }
  if (state_ != State::Connected) return;
  const unsigned int broken = EPOLLHUP | EPOLLERR;
  const bool readable = (interest_ & EPOLLIN) != 0 && (events & (EPOLLIN | broken)) != 0;
  const bool writable = (events & (EPOLLOUT | broken)) != 0;
  if (readable) {
    notify(ZEL_NET_NOTIFY_READ_READY, 0);
    if (dead_) return;
  }
  if (writable && writePending_) {
    // One notification per would-block: the library sends again at once,
    // and a send that blocks again asks for the next one.
    writePending_ = false;
    updateInterest();
    notify(ZEL_NET_NOTIFY_WRITE_READY, 0);
  }
}

int EpollSocket::send(const char* data, unsigned int length) {
  if (descriptor_ < 0) return -1;
  // MSG_NOSIGNAL: a peer that has gone must give an error, not SIGPIPE.
  const ssize_t r = ::send(descriptor_, data, length, MSG_NOSIGNAL);
  if (r < 0) {
    const int e = socketError();
    // After a hard failure nothing waits for writability: a hung-up
    // descriptor would otherwise wake every pass.
    writePending_ = e == -2;
    updateInterest();
    return e;
  }
  writePending_ = static_cast<unsigned int>(r) < length;
  updateInterest();
  return static_cast<int>(r);
}

int EpollSocket::recv(char* buffer, unsigned int size) {
  if (descriptor_ < 0) return -1;
  const ssize_t r = ::recv(descriptor_, buffer, size, 0);
  if (r < 0) {
    const int e = socketError();
    if (e == -1) endOfStream();
    return e;
  }
  if (r == 0 && size > 0) endOfStream();
  return static_cast<int>(r);
}

void EpollSocket::endOfStream() {
  // The descriptor would stay readable and wake every pass; the loss is
  // raised once, at the start of the next wait, as the select back end does.
  if (readClosed_ || state_ != State::Connected) return;
  readClosed_ = true;
  updateInterest();
  loop_->queueClosed(this);
}

}  // namespace davize

extern "C" int zel_net_epoll_init(zel_net_config* config) {
  if (config == nullptr) return ZEL_RC_INVALID_INDEX;
  if (davize::EpollLoop::initNetConfig(config)) return ZEL_RC_SUCCESS;
  *config = zel_net_config{};
  return ZEL_RC_NOT_SUPPORTED;
}

extern "C" void zel_net_epoll_destroy(zel_net_config* config) {
  if (config == nullptr) return;
  davize::EpollLoop::destroyNetConfig(config);
}

extern "C" int zel_net_epoll_fd(const zel_net_config* config) {
  const davize::EpollLoop* loop = davize::EpollLoop::fromConfig(config);
  return loop != nullptr ? loop->descriptor() : -1;
}

extern "C" int zel_net_epoll_timeout(const zel_net_config* config) {
  const davize::EpollLoop* loop = davize::EpollLoop::fromConfig(config);
  return loop != nullptr ? loop->nextTimeout() : -1;
}
