// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <ctime>
#include <vector>

#include "addresses.h"
#include "clock.h"
#include "diagnostics.h"
#include "resolver.h"
#include "zel.h"

struct addrinfo;

namespace davize {

// The default back end: select() over non-blocking POSIX TCP sockets with
// one-second timers. One waiter per instance.
class SelectWaiter {
 public:
  using Callback = void (*)(void* data);

  struct SocketEntry {
    int fd;
    Callback callback;
    void* data;
    // Set on a gathered copy whose registration was removed during the pass.
    bool cancelled = false;
  };

  struct TimeoutEntry {
    void* data;
    std::time_t deadline;
    Callback callback;
    bool cancelled = false;
  };

  static void initNetConfig(zel_net_config* config);
  static void destroyNetConfig(zel_net_config* config);
  static int wait(void* context, int milliseconds);

  void addReadHandler(int fd, Callback callback, void* data);
  void addWriteHandler(int fd, Callback callback, void* data);
  void addExceptHandler(int fd, Callback callback, void* data);
  void removeReadHandler(int fd, Callback callback);
  void removeWriteHandler(int fd, Callback callback);
  void removeExceptHandler(int fd, Callback callback);
  void setTimeout(void* data, Callback callback, int seconds);
  void removeTimeout(void* data);

  int wait(int milliseconds);
  // A socket whose peer ended the stream: its loss is raised at the start of
  // the next wait, instead of a readable end of stream waking every wait.
  void queueClosed(void* data, Callback callback);
  void forgetClosed(void* data);
  std::size_t registrationCount() const {
    return readHandlers.size() + writeHandlers.size() + exceptHandlers.size();
  }
  std::size_t timeoutCount() const { return timeouts.size(); }

  // Replaceable for tests of the timers; defaults to time().
  Clock clock;
  // The name resolver of this waiter's sockets; its sockets join each select.
  Resolver resolver{nullptr, nullptr};

 private:
  std::time_t now() const { return clock.now(); }
  void remove(std::vector<SocketEntry>& list, int fd, Callback callback);
  int limitTimeout(int milliseconds) const;
  void checkTimeouts();

  std::vector<SocketEntry> readHandlers;
  std::vector<SocketEntry> writeHandlers;
  std::vector<SocketEntry> exceptHandlers;
  std::vector<TimeoutEntry> timeouts;
  std::vector<SocketEntry> pendingCallbacks;
  std::vector<TimeoutEntry> expiredTimeouts;
  std::vector<SocketEntry> closed;
  std::vector<SocketEntry> closedBeingRaised;
};

class BSDSocket {
 public:
  BSDSocket(void* owner, SelectWaiter* waiter) : owner(owner), waiter(waiter) {}
  virtual void setSocket(int descriptor) { this->descriptor = descriptor; }
  virtual ~BSDSocket();

  static void* create(void* connection, void* context);
  static void destroy(void* handle);
  static int connect(void* handle, const char* host, unsigned short port);
  static int send(void* handle, const char* data, unsigned int length);
  static int recv(void* handle, char* buffer, unsigned int size);
  static int timeout(void* handle, int seconds);

  int descriptor = -1;
  ConnectFailure connectFailure;  // why the last connect failed

 private:
  static void onConnectReady(void* data);
  static void onReadReady(void* data);
  static void onWriteReady(void* data);
  static void onExcept(void* data);
  static void onTimeout(void* data);
  static void onAttemptTimeout(void* data);
  static int socketError();

  int connect(const char* host, unsigned short port);
  static void resolved(void* data, int status);
  void beginConnect();
  // Starts a connect to the current address: 0 connected, EINPROGRESS
  // pending, -1 no socket (reason in connectFailure), else connect's errno.
  int tryCurrentAddress();
  int send(const char* data, unsigned int length);
  int recv(char* buffer, unsigned int size);
  int close();
  void setBlocking(bool blocking);
  void notify(int type, int value);

  void* owner;
  SelectWaiter* waiter;
  AddressList addresses;
  Resolver::Lookup* lookup = nullptr;  // while the name resolves
  // The key of the timer that moves on from an address that hangs (the
  // socket's own key is the library's timer).
  struct AttemptTimer {
    BSDSocket* owner;
  } attemptTimer{this};
};

}  // namespace davize
