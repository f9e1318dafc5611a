// SPDX-License-Identifier: Apache-2.0
#include "fault_net.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include "ZEL_Net_BSD.h"
#include "socket.h"

namespace faults {

// Stands between the client library and the select back end as a table of static callbacks and
// disturbs traffic on its way through. Handles made by create carry the wrapped handle and a
// pointer to their FaultNet, so later calls need no context. Connect, send and recv first reject a
// destroyed handle, then try the armed loss; send and recv may then draw a benign fault before
// forwarding. Losses that arrive as notifications are parked in pending_ and raised by waitFor, so
// they need a further wait.
const char* lossName(Loss loss) {
  switch (loss) {
    case Loss::None: return "none";
    case Loss::ConnectNow: return "connect fails at once";
    case Loss::ConnectNowReported: return "connect fails at once, also notified";
    case Loss::ConnectLater: return "connect fails later (111)";
    case Loss::Disconnect: return "disconnect notification";
    case Loss::SendFail: return "send fails";
  }
  return "?";
}

FaultNet::FaultNet(std::uint32_t seed, bool benign) : rng_(seed), benign_(benign) {
  davize::SelectWaiter::initNetConfig(&inner_);
}

FaultNet::~FaultNet() { davize::SelectWaiter::destroyNetConfig(&inner_); }

// The table holds a raw pointer to this object, so the FaultNet must outlive its use by the
// library.
zel_net_config FaultNet::table() {
  zel_net_config t{};
  t.create = create;
  t.destroy = destroy;
  t.connect = connect;
  t.send = send;
  t.recv = recv;
  t.timeout = timeout;
  t.wait = wait;
  t.context = this;
  return t;
}

// eligible must be callable, since strikes invokes it unchecked. Arming again leaves an earlier
// result in firedLoss_ until the next strike.
void FaultNet::arm(Loss loss, std::function<bool(const Call&)> eligible, int at) {
  armed_ = loss;
  eligible_ = std::move(eligible);
  strikeAt_ = at;
}

std::string FaultNet::describeFired() const {
  if (!fired()) return "no loss struck";
  // Indexed by the value of CallKind, so the order must match that enum.
  static const char* kinds[] = {"connect", "send", "recv"};
  char text[160];
  std::snprintf(text, sizeof text, "%s at %s on connection %d (TLS state %d)", lossName(firedLoss_),
                kinds[static_cast<int>(firedAt_.kind)], firedAt_.index, firedAt_.tlsState);
  return text;
}

int FaultNet::destroyed() const {
  return static_cast<int>(
      std::count_if(handles_.begin(), handles_.end(),
                    [](const std::unique_ptr<Handle>& h) { return h->destroyed; }));
}

// With benign faults off no random number is drawn. With them on each call takes one, so adding or
// reordering calls changes what a seed replays. For 15 percent, remainders 0 to 14 hit.
bool FaultNet::chance(int percent) { return benign_ && static_cast<int>(rng_() % 100) < percent; }

// A null handle yields null silently; only a destroyed one is recorded as a violation.
FaultNet::Handle* FaultNet::live(void* handle, const char* what) {
  Handle* h = static_cast<Handle*>(handle);
  if (h == nullptr) return nullptr;
  if (h->destroyed) {
    h->net->violations.push_back(std::string(what) + " on destroyed handle " +
                                 std::to_string(h->index));
    return nullptr;
  }
  return h;
}

bool FaultNet::strikes(Handle& h, CallKind kind) {
  if (armed_ == Loss::None) return false;
  const bool connectLoss = armed_ == Loss::ConnectNow || armed_ == Loss::ConnectNowReported ||
                           armed_ == Loss::ConnectLater;
  const bool fits = connectLoss                ? kind == CallKind::Connect
                    : armed_ == Loss::SendFail ? kind == CallKind::Send
                                               : kind != CallKind::Connect;
  if (!fits) return false;
  const Call call{kind, h.index,
                  static_cast<int>(static_cast<davize::Socket*>(h.connection)->tlsState()),
                  created()};
  // The countdown moves only for eligible calls: with at = 3, two of them take strikeAt_ to 2 and
  // 1 and pass, and the third reaches 0 and strikes.
  if (!eligible_(call) || --strikeAt_ > 0) return false;
  firedLoss_ = armed_;
  firedAt_ = call;
  armed_ = Loss::None;
  return true;
}

void FaultNet::kill(Handle& h) {
  h.dead = true;
  // Dropped for real, so the server forgets the session; the wrapped back
  // end stops watching for reads and writes, which can bring nothing now.
  const int fd = static_cast<davize::BSDSocket*>(h.inner)->descriptor;
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    auto* waiter = static_cast<davize::SelectWaiter*>(inner_.context);
    waiter->removeReadHandler(fd, nullptr);
    waiter->removeWriteHandler(fd, nullptr);
  }
  // Erases what was queued for the handle, so a DISCONNECT must be queued after kill, not before.
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [&](const Pending& p) { return p.handle == &h; }),
                 pending_.end());
}

// Keeps one entry per handle and type; a repeat is dropped along with its value.
void FaultNet::queue(Handle& h, int type, int value) {
  for (const Pending& p : pending_) {
    if (p.handle == &h && p.type == type) return;
  }
  pending_.push_back({&h, type, value});
}

void* FaultNet::create(void* connection, void* context) {
  FaultNet* net = static_cast<FaultNet*>(context);
  // The index is the count before insertion, so the first handle gets 0. Holding it by unique_ptr
  // keeps the returned address valid as the vector grows.
  auto h = std::unique_ptr<Handle>(new Handle{net, nullptr, connection, net->created()});
  h->inner = net->inner_.create(connection, net->inner_.context);
  net->handles_.push_back(std::move(h));
  return net->handles_.back().get();
}

void FaultNet::destroy(void* handle) {
  Handle* h = static_cast<Handle*>(handle);
  if (h == nullptr) return;
  FaultNet* net = h->net;
  if (h->destroyed) {
    net->violations.push_back("handle " + std::to_string(h->index) + " destroyed twice");
    return;
  }
  h->destroyed = true;
  net->pending_.erase(std::remove_if(net->pending_.begin(), net->pending_.end(),
                                     [&](const Pending& p) { return p.handle == h; }),
                      net->pending_.end());
  net->inner_.destroy(h->inner);
  h->inner = nullptr;
}

int FaultNet::connect(void* handle, const char* host, unsigned short port) {
  Handle* h = live(handle, "connect");
  if (h == nullptr) return -1;
  FaultNet* net = h->net;
  if (net->strikes(*h, CallKind::Connect)) {
    switch (net->firedLoss_) {
      case Loss::ConnectNowReported:
        zel_net_notify(h->connection, ZEL_NET_NOTIFY_CONNECT, -1);
        return -1;
      // Reports a connect in progress without starting one; the next waitFor delivers the 111.
      case Loss::ConnectLater: net->queue(*h, ZEL_NET_NOTIFY_CONNECT, 111); return 0;
      default: return -1;
    }
  }
  return net->inner_.connect(h->inner, host, port);
}

int FaultNet::send(void* handle, const char* data, unsigned int length) {
  Handle* h = live(handle, "send");
  if (h == nullptr) return -1;
  FaultNet* net = h->net;
  // A bad length is only recorded; the call still goes on.
  if (length == 0 || length > 10240) {
    net->violations.push_back("send of " + std::to_string(length) + " bytes");
  }
  if (h->dead) return -1;
  if (net->strikes(*h, CallKind::Send)) {
    net->kill(*h);
    if (net->firedLoss_ == Loss::Disconnect) {
      net->queue(*h, ZEL_NET_NOTIFY_DISCONNECT, 0);
      return -2;
    }
    return -1;
  }
  if (net->chance(15)) {
    net->wouldBlocks++;
    // Writable again at once: the next wait says so, as select would.
    net->queue(*h, ZEL_NET_NOTIFY_WRITE_READY, 0);
    return -2;
  }
  // A length of 1 can't be shortened and would make the modulus zero. For 100 bytes the remainder
  // is 0 to 98, so 1 to 99 are sent.
  if (length > 1 && net->chance(30)) {
    net->shortWrites++;
    length = 1 + static_cast<unsigned int>(net->rng_() % (length - 1));
  }
  return net->inner_.send(h->inner, data, length);
}

int FaultNet::recv(void* handle, char* buffer, unsigned int size) {
  Handle* h = live(handle, "recv");
  if (h == nullptr) return -1;
  FaultNet* net = h->net;
  if (h->dead) return -2;
  if (net->strikes(*h, CallKind::Recv)) {
    net->kill(*h);
    if (net->firedLoss_ == Loss::Disconnect) net->queue(*h, ZEL_NET_NOTIFY_DISCONNECT, 0);
    return -2;
  }
  // The data stays in the socket, which select reports readable again.
  if (net->chance(15)) {
    net->wouldBlocks++;
    return -2;
  }
  if (size > 1 && net->chance(40)) {
    net->splitReads++;
    // Half of the split reads are capped at 16 bytes to give tiny fragments: a size of 4096
    // becomes 1 to 16, otherwise 1 to 4096.
    const unsigned int most = net->chance(50) ? std::min(size, 16u) : size;
    size = 1 + static_cast<unsigned int>(net->rng_() % most);
  }
  return net->inner_.recv(h->inner, buffer, size);
}

int FaultNet::timeout(void* handle, int seconds) {
  Handle* h = live(handle, "timeout");
  if (h == nullptr) return 0;
  return h->net->inner_.timeout(h->inner, seconds);
}

int FaultNet::wait(void* context, int milliseconds) {
  return static_cast<FaultNet*>(context)->waitFor(milliseconds);
}

int FaultNet::waitFor(int milliseconds) {
  // Injected notifications first, as the select back end raises a queued
  // end of stream. Only those queued before this pass: handling one may
  // queue more (a write that would block again), which wait for the next.
  std::deque<Pending> due;
  due.swap(pending_);
  bool delivered = false;
  for (const Pending& p : due) {
    // Handling an earlier one may have destroyed or killed this handle.
    if (p.handle->destroyed) continue;
    // A killed connection may still report its disconnect, but nothing else.
    if (p.handle->dead && p.type != ZEL_NET_NOTIFY_DISCONNECT) continue;
    delivered = true;
    zel_net_notify(p.handle->connection, p.type, p.value);
  }
  // After a delivery the real sockets are still polled, but with no delay, and the result is
  // replaced by 0 because something did happen.
  const int r = inner_.wait(inner_.context, delivered ? 0 : milliseconds);
  return delivered ? 0 : r;
}

}  // namespace faults
