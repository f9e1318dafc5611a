// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/epoll.h>

#include <cstddef>
#include <ctime>
#include <map>
#include <vector>

#include "addresses.h"
#include "clock.h"
#include "diagnostics.h"
#include "resolver.h"
#include "tlsconfig.h"
#include "zel.h"

struct addrinfo;

namespace davize {

class EpollSocket;

// A back end on Linux epoll whose one loop may be shared by any number of
// instances: one zel_wait drives them all. Level-triggered, so a reader that
// stops before the kernel buffer is empty is woken again rather than stalled.
class EpollLoop {
 public:
  // Fills the eight members; false (members untouched) when epoll fails.
  static bool initNetConfig(zel_net_config* config);
  // Releases the loop now, or when its last socket goes if some still live.
  static void destroyNetConfig(zel_net_config* config);
  static int wait(void* context, int milliseconds);
  // The loop behind a table that initNetConfig filled; null for any other.
  static EpollLoop* fromConfig(const zel_net_config* config);

  int wait(int milliseconds);
  // Readable whenever a socket, a timer or a pending loss needs a wait.
  int descriptor() const { return epollFd_; }
  // Milliseconds until a wait has something to do: 0 when due, -1 never.
  int nextTimeout() const;
  std::size_t socketCount() const { return liveSockets_; }
  std::size_t timerCount() const { return timers_.size(); }
  std::size_t watchedCount() const { return watched_; }
  // The TLS configurations this table's connections share.
  TlsConfigs& tlsConfigs() { return tlsConfigs_; }
  // The name resolver this table's connections share.
  Resolver& resolver() { return resolver_; }

  // Replaceable for tests: the time source (the kernel's when its function
  // is null) and the entry point that receives the notifications.
  Clock clock;
  int (*notifier)(void* connection, int type, int value) = zel_net_notify;

 private:
  friend class EpollSocket;
  using TimerMap = std::multimap<std::time_t, EpollSocket*>;

  // Keeps sockets destroyed by a handler in memory while events that point
  // at them may still be walked; the outermost scope frees them.
  class Scope {
   public:
    explicit Scope(EpollLoop* loop) : loop_(loop) { ++loop_->depth_; }
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    EpollLoop* loop_;
  };

  EpollLoop(int epollFd, int timerFd) : epollFd_(epollFd), timerFd_(timerFd) {}
  static void watchResolver(void* context, int fd, bool readable, bool writable);
  ~EpollLoop();
  // The timer descriptor expires on CLOCK_REALTIME; time() reads a coarser
  // clock that can still show the previous second when it does, which left
  // the descriptor readable with nothing due (a foreign loop would spin).
  std::time_t now() const {
    if (clock.fn != nullptr) return clock.now();
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec;
  }
  int limitTimeout(int milliseconds) const;
  // Keeps the timer descriptor due no later than the earliest timer (or at
  // once while a loss waits to be raised); a later expiry only costs one
  // early wake-up, so it is re-armed only when it would be late.
  void armTimerFd(std::time_t deadline);
  void armTimerFdNow();
  void syncTimerFd();
  void drainTimerFd();
  void queueClosed(EpollSocket* socket);
  void unqueueClosed(EpollSocket* socket);
  void raiseClosed();
  void dispatch(int count);
  void fireTimers();
  void release(EpollSocket* socket);
  void freeZombies();

  int epollFd_;
  int timerFd_;  // inside the epoll set, so that timers wake its descriptor
  bool timerFdArmed_ = false;
  std::time_t timerFdDeadline_ = 0;
  std::size_t liveSockets_ = 0;
  std::size_t watched_ = 0;
  int depth_ = 0;
  bool waiting_ = false;
  bool releasePending_ = false;
  TimerMap timers_;
  // Intrusive lists, so that destroying a socket or reaching the end of a
  // stream never needs memory.
  EpollSocket* closedHead_ = nullptr;  // sockets whose loss the next wait raises
  EpollSocket* zombies_ = nullptr;     // destroyed during a dispatch
  std::vector<epoll_event> events_;
  TlsConfigs tlsConfigs_;
  Resolver resolver_{&EpollLoop::watchResolver, this};
};

class EpollSocket {
 public:
  static void* create(void* connection, void* context);
  static void destroy(void* handle);
  static int connect(void* handle, const char* host, unsigned short port);
  static int send(void* handle, const char* data, unsigned int length);
  static int recv(void* handle, char* buffer, unsigned int size);
  static int timeout(void* handle, int seconds);

  int descriptor() const { return descriptor_; }
  // The epoll events the socket is registered for; 0 when out of the set.
  unsigned int interest() const { return interest_; }
  ConnectFailure connectFailure;  // why the last connect failed

 private:
  friend class EpollLoop;
  enum class State { Idle, Resolving, Connecting, Connected, Failed };

  EpollSocket(void* owner, EpollLoop* loop) : owner_(owner), loop_(loop) {}
  ~EpollSocket();

  int connect(const char* host, unsigned short port);
  static void resolved(void* data, int status);
  void beginConnect();
  // Starts a connect to the current address: 0 connected, EINPROGRESS
  // pending, -1 no socket (reason in connectFailure), else connect's errno.
  int tryCurrentAddress();
  void attemptTimedOut();
  void connectReady();
  int send(const char* data, unsigned int length);
  int recv(char* buffer, unsigned int size);
  void setTimer(int seconds);
  void cancelTimer();
  void endOfStream();
  void closeDescriptor();
  // Brings the epoll registration in line with what the state asks for.
  bool updateInterest();
  void handleEvents(unsigned int events);
  void notify(int type, int value);

  void* owner_;
  EpollLoop* loop_;
  int descriptor_ = -1;
  State state_ = State::Idle;
  unsigned int interest_ = 0;  // events registered; 0 when not in the epoll set
  bool writePending_ = false;
  bool readClosed_ = false;
  bool dead_ = false;
  bool timerArmed_ = false;
  bool timerDue_ = false;  // expired in the pass under way, not yet raised
  // The timer is the connect's, moving on from an address that hangs; the
  // library's own timer (set through timeout) replaces it.
  bool attemptTimer_ = false;
  EpollLoop::TimerMap::iterator timer_;
  EpollSocket* expiredNext_ = nullptr;
  bool closedQueued_ = false;
  EpollSocket* closedPrev_ = nullptr;
  EpollSocket* closedNext_ = nullptr;
  EpollSocket* zombieNext_ = nullptr;
  AddressList addresses_;
  Resolver::Lookup* lookup_ = nullptr;  // while the name resolves
};

}  // namespace davize
