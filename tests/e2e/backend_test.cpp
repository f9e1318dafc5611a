// SPDX-License-Identifier: Apache-2.0
// An application's own back end (poll over real sockets, reporting through
// zel_net_notify) against the development server, beside a default one.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// State of one connection. The library holds a pointer to it as its handle between create and
// destroy; destroy only marks it dead, and the memory is released later by wait or by
// PollBackEnd's destructor.
struct PollSocket {
  // The library's own name for the connection, passed back with each notification.
  void* connection = nullptr;
  int fd = -1;
  bool connecting = false;
  // Set when send would have blocked, and cleared once poll reports room again.
  bool wantWrite = false;
  bool dead = false;    // destroyed: no notification may follow
  bool closed = false;  // disconnect reported
  bool timerArmed = false;
  // Meaningful only while timerArmed is set.
  Clock::time_point timer;
};

// Implements the callbacks as static functions over plain pointers: create and wait receive the
// PollBackEnd as context, the others a PollSocket as handle. The object must stay at its address
// and outlive the clients that use its table.
struct PollBackEnd {
  std::vector<PollSocket*> sockets;
  std::map<int, int> notified;  // notification type -> count

  // The library may call back into this table before zel_net_notify returns, for instance to send
  // or to destroy s. Callers therefore update their flags first and check dead again afterwards.
  void notify(PollSocket* s, int type, int value) {
    ++notified[type];
    Z(zel_net_notify, s->connection, type, value);
  }

  static void* create(void* connection, void* context) {
    auto* self = static_cast<PollBackEnd*>(context);
    auto* s = new PollSocket;
    s->connection = connection;
    self->sockets.push_back(s);
    return s;
  }
  static void destroy(void* handle) {
    auto* s = static_cast<PollSocket*>(handle);
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
    s->dead = true;  // freed by wait, which may be iterating over it
  }
  // Returns 0 once an attempt is under way and -1 if none could be started. The outcome itself is
  // reported from wait.
  static int connect(void* handle, const char* host, unsigned short port) {
    auto* s = static_cast<PollSocket*>(handle);
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr)
      return -1;
    s->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int r = s->fd < 0 ? -1 : ::connect(s->fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (s->fd < 0 || (r != 0 && errno != EINPROGRESS)) return -1;
    s->connecting = true;  // the outcome comes from wait, also when already connected
    return 0;
  }
  // Returns the bytes taken, which may be fewer than length, -2 when the socket would block, or -1
  // on failure. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end
  // the process.
  static int send(void* handle, const char* data, unsigned int length) {
    auto* s = static_cast<PollSocket*>(handle);
    ssize_t n = ::send(s->fd, data, length, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      s->wantWrite = true;
      return -2;
    }
    return -1;
  }
  static int recv(void* handle, char* buffer, unsigned int size) {
    auto* s = static_cast<PollSocket*>(handle);
    ssize_t n = ::recv(s->fd, buffer, size, 0);
    if (n >= 0) return static_cast<int>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
  }
  // A negative number of seconds disarms the timer; any other replaces the previous deadline.
  static int timeout(void* handle, int seconds) {
    auto* s = static_cast<PollSocket*>(handle);
    s->timerArmed = seconds >= 0;
    s->timer = Clock::now() + std::chrono::seconds(seconds);
    return 0;
  }
  static int wait(void* context, int milliseconds) {
    auto* self = static_cast<PollBackEnd*>(context);
    std::vector<pollfd> fds;
    // Parallel to fds, so polled[k] belongs to fds[k]. The sockets list itself cannot be indexed
    // that way, since it skips entries here and may grow during a notification.
    std::vector<PollSocket*> polled;
    for (auto* s : self->sockets) {
      if (s->dead || s->closed || s->fd < 0) continue;
      short events = POLLIN;
      // While connecting, only writability matters, as it signals the outcome; later POLLOUT is
      // asked for just when a send was held up, because an idle socket is nearly always writable
      // and poll would return at once.
      if (s->connecting || s->wantWrite) events = s->connecting ? POLLOUT : POLLIN | POLLOUT;
      fds.push_back({s->fd, events, 0});
      polled.push_back(s);
    }
    // An interrupted poll leaves each revents at 0, so the loop below does nothing and the timers
    // are still served.
    if (poll(fds.data(), fds.size(), milliseconds) < 0 && errno != EINTR) return -1;
    for (size_t k = 0; k < fds.size(); ++k) {
      PollSocket* s = polled[k];
      // A notification for an earlier entry may have destroyed this one. The pointer is still
      // valid because dead sockets are freed only at the end.
      if (s->dead || fds[k].revents == 0) continue;
      if (s->connecting) {
        int error = 0;
        socklen_t len = sizeof error;
        // SO_ERROR holds the result of the non-blocking connect: 0 on success, otherwise the errno
        // value, passed on as it is.
        getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &len);
        s->connecting = false;
        self->notify(s, ZEL_NET_NOTIFY_CONNECT, error);
        continue;
      }
      if ((fds[k].revents & POLLOUT) && s->wantWrite) {
        // Cleared before notifying, because a send made from within the notification may block
        // again and set it anew.
        s->wantWrite = false;
        self->notify(s, ZEL_NET_NOTIFY_WRITE_READY, 0);
      }
      if (s->dead || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char probe;
      // Peeking tells data from the end of the stream without consuming the byte, which the
      // library's own recv must still get.
      ssize_t n = ::recv(s->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        self->notify(s, ZEL_NET_NOTIFY_READ_READY, 0);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        // From now on the socket is left out of the poll; an ended stream stays readable and would
        // otherwise be reported on each wait.
        s->closed = true;
        self->notify(s, ZEL_NET_NOTIFY_DISCONNECT, 0);
      }
    }
    // Works on a copy, since a timeout notification may create a socket and so reallocate the
    // list.
    for (auto* s : std::vector<PollSocket*>(self->sockets))
      if (!s->dead && s->timerArmed && Clock::now() >= s->timer) {
        // Disarmed first, so that the notification can set a new deadline that survives.
        s->timerArmed = false;
        self->notify(s, ZEL_NET_NOTIFY_TIMEOUT, 0);
      }
    // remove_if applies the predicate once per element, so each dead socket is deleted once, and
    // the leftover pointers are erased without being followed.
    auto gone = std::remove_if(self->sockets.begin(), self->sockets.end(), [](PollSocket* s) {
      const bool dead = s->dead;
      if (dead) delete s;
      return dead;
    });
    self->sockets.erase(gone, self->sockets.end());
    return 0;
  }

  zel_net_config table() { return {create, destroy, connect, send, recv, timeout, wait, this}; }
  ~PollBackEnd() {
    for (auto* s : sockets) delete s;
  }
};

using OwnBackEndTest = ServerTest;

TEST_F(OwnBackEndTest, CarriesTheSessionThroughBothKindsOfWorld) {
  PollBackEnd backEnd;
  const zel_net_config table = backEnd.table();
  // Declared after backEnd, so it is destroyed first and its destroy calls still find the back end
  // alive.
  auto own = std::make_unique<Client>("own", &table);
  ASSERT_EQ(own->connect(server), ZEL_RC_SUCCESS);
  ASSERT_EQ(own->login("carol"), ZEL_RC_SUCCESS);
  EXPECT_GE(backEnd.notified[ZEL_NET_NOTIFY_CONNECT], 1);
  EXPECT_GE(backEnd.notified[ZEL_NET_NOTIFY_READ_READY], 1);

  for (const char* world : {kTlsWorld, kPlainWorld}) {
    SCOPED_TRACE(world);
    auto other = inWorld("alice", world);
    ASSERT_EQ(Z(zel_enter, own->h, world), ZEL_RC_SUCCESS);
    // The world's name makes the line differ between rounds, so own's last chat from the first
    // world cannot satisfy the second round.
    const std::string line = std::string("through my own loop in ") + world;
    ASSERT_EQ(Z(zel_say, own->h, line.c_str()), ZEL_RC_SUCCESS);
    ASSERT_TRUE(pumpUntil({own.get(), other.get()}, [&] {
      auto* a = other->lastEvent(ZEL_EVENT_CHAT);
      auto* b = own->lastEvent(ZEL_EVENT_CHAT);
      return a && b && a->s(ZEL_CHAT_MESSAGE) == line && b->s(ZEL_CHAT_MESSAGE) == line;
    }));
    EXPECT_EQ(other->lastEvent(ZEL_EVENT_CHAT)->s(ZEL_AVATAR_NAME), "carol-av");
    EXPECT_EQ(other->lastEvent(ZEL_EVENT_CHAT)->i(ZEL_AVATAR_SESSION), own->session());
  }
  // Replaced world connections were released through the table.
  EXPECT_EQ(backEnd.sockets.size(), 2u);

  // The server going away reaches the library through the back end too.
  ASSERT_EQ(server.stop(), 0);
  ASSERT_TRUE(
      pumpUntil({own.get()}, [&] { return own->lastEvent(ZEL_EVENT_UNIVERSE_DISCONNECT); }));
  EXPECT_GE(backEnd.notified[ZEL_NET_NOTIFY_DISCONNECT], 1);
  own.reset();
  // No wait has to follow the reset, so destroyed sockets may still be listed, marked dead but not
  // yet freed.
  EXPECT_TRUE(backEnd.sockets.empty() || std::all_of(backEnd.sockets.begin(), backEnd.sockets.end(),
                                                     [](PollSocket* s) { return s->dead; }));
}

}  // namespace
}  // namespace e2e
