// SPDX-License-Identifier: Apache-2.0
// A back end that wraps the default select back end over real loopback
// sockets and injects faults from a seeded schedule:
//
// - benign ones, which a correct client must ride out with the same outcome:
//   recv and send that would block (-2), short writes, reads of 1..n bytes;
// - one loss per run, struck at a chosen point: a connect that fails at once
//   (with or without the notification from inside connect) or later (a
//   CONNECT notification with 111), a DISCONNECT notification, or a send
//   that fails.
//
// A loss is real: the socket is shut down, so the server drops its side and
// nothing more arrives, and the wrapped back end forgets the descriptor, so
// the loss is raised exactly once, by the injection itself.
//
// Handles are never freed before the FaultNet, so a call or a notification
// for a destroyed handle is caught and recorded instead of touching freed
// memory.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zel.h"

namespace faults {

enum class Loss { None, ConnectNow, ConnectNowReported, ConnectLater, Disconnect, SendFail };
const char* lossName(Loss loss);

enum class CallKind { Connect, Send, Recv };

// A back-end call that might carry the armed loss.
struct Call {
  CallKind kind;
  int index;     // of the handle in creation order: 0 the universe, 1 the world
  int tlsState;  // of the library's connection at the time of the call
  int created;   // handles created so far
};

class FaultNet {
 public:
  FaultNet(std::uint32_t seed, bool benign);
  ~FaultNet();
  FaultNet(const FaultNet&) = delete;
  FaultNet& operator=(const FaultNet&) = delete;

  zel_net_config table();

  // The loss strikes at the at-th call (counting from 1) for which eligible
  // holds; only calls of the kinds the loss can strike count (connect for
  // the connect losses, send for SendFail, send and recv for Disconnect).
  void arm(Loss loss, std::function<bool(const Call&)> eligible, int at);
  void disarm() { armed_ = Loss::None; }
  bool fired() const { return firedLoss_ != Loss::None; }
  Loss firedLoss() const { return firedLoss_; }
  const Call& firedAt() const { return firedAt_; }
  std::string describeFired() const;

  // Checks on how the library used the table.
  std::vector<std::string> violations;
  int created() const { return static_cast<int>(handles_.size()); }
  int destroyed() const;

  // How much of each benign fault was injected.
  long wouldBlocks = 0;
  long shortWrites = 0;
  long splitReads = 0;

 private:
  struct Handle {
    FaultNet* net;
    void* inner;
    void* connection;
    int index;
    bool destroyed = false;
    bool dead = false;
  };
  struct Pending {
    Handle* handle;
    int type;
    int value;
  };

  static void* create(void* connection, void* context);
  static void destroy(void* handle);
  static int connect(void* handle, const char* host, unsigned short port);
  static int send(void* handle, const char* data, unsigned int length);
  static int recv(void* handle, char* buffer, unsigned int size);
  static int timeout(void* handle, int seconds);
  static int wait(void* context, int milliseconds);

  static Handle* live(void* handle, const char* what);
  bool strikes(Handle& h, CallKind kind);
  void kill(Handle& h);
  void queue(Handle& h, int type, int value);
  bool chance(int percent);
  int waitFor(int milliseconds);

  zel_net_config inner_{};
  std::mt19937 rng_;
  bool benign_;
  Loss armed_ = Loss::None;
  std::function<bool(const Call&)> eligible_;
  int strikeAt_ = 0;
  Loss firedLoss_ = Loss::None;
  Call firedAt_{CallKind::Connect, -1, 0, 0};
  std::vector<std::unique_ptr<Handle>> handles_;
  std::deque<Pending> pending_;
};

}  // namespace faults
