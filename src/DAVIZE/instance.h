// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "attributestring.h"
#include "callbackdata.h"
#include "clock.h"
#include "diagnostics.h"
#include "responsedata.h"
#include "socks.h"
#include "zel.h"

namespace davize {

class PacketReader;
class PacketWriter;
class Reconnector;
class Socket;

// One data attribute: an owned byte buffer, or none.
struct DataEntry {
  std::size_t length = 0;
  std::size_t capacity = 0;
  std::unique_ptr<char[]> buffer;

  void set(std::size_t newLength, const char* source);
  // newLength bytes to be written by the caller, what they held unspecified:
  // for a decoder that writes straight into the attribute.
  char* space(std::size_t newLength);
};

// A TCP port the library will connect to: 0 and anything above 16 bits are
// refused rather than cut to another number.
inline bool validPort(int port) { return port >= 1 && port <= 65535; }

class ZELInstance_ {
 public:
  static constexpr int kIntCount = 45;
  static constexpr int kFloatCount = 35;
  static constexpr int kStringCount = 24;
  static constexpr int kDataCount = 2;
  static constexpr int kEventCount = 26;
  static constexpr int kCallbackCount = 22;
  static constexpr int kSessionKeySize = 32;

  explicit ZELInstance_(const zel_net_config* config);
  ~ZELInstance_();
  ZELInstance_(const ZELInstance_&) = delete;
  ZELInstance_& operator=(const ZELInstance_&) = delete;

  static ZELInstance_* from(zel_instance handle) { return reinterpret_cast<ZELInstance_*>(handle); }
  zel_instance handle() { return reinterpret_cast<zel_instance>(this); }

  // Destruction asked for while library code of this instance is on the
  // stack (a handler called zel_destroy) only releases the connections and
  // silences the handlers; the last InstanceUse to leave deletes.
  bool destroying() const { return destroying_; }
  bool inUse() const { return uses_ > 0; }
  void requestDestroy();

  // Handlers and waiting.
  void callEvent(zel_event_t event);
  bool callCallback(zel_callback_t callback, int result, int reference);
  int wait(int milliseconds);
  void reportHandlerException(const char* kind, int number, const char* what);

  // Requests.
  // Unsigned underneath so that the counters wrap instead of overflowing.
  int getNextUniverseTransactionID() { return static_cast<int>(universeTransaction_++); }
  int getNextWorldTransactionID() { return static_cast<int>(worldTransaction_++); }
  int peekWorldTransactionID() const { return static_cast<int>(worldTransaction_); }
  int peekUniverseTransactionID() const { return static_cast<int>(universeTransaction_); }
  enum class Link { Universe, World };
  // Records a request under its transaction id, then sends it: its answer
  // may come from inside the send and must find the record.
  int recordAndSend(Link link, std::unique_ptr<CallbackInfo> info, PacketWriter& writer);
  // For a request whose answer needs only its callback and reference number.
  int recordAndSend(Link link, zel_callback_t callback, int id, PacketWriter& writer);
  std::unique_ptr<CallbackInfo> takeUniverseRecord(int id);
  std::unique_ptr<CallbackInfo> takeWorldRecord(int id);
  std::size_t universeRecordCount() const { return universeRequests_.size(); }
  std::size_t worldRecordCount() const { return worldRequests_.size(); }
  int connectSocket(Socket* socket, const char* host, unsigned short port);
  // A connection of this instance, its failures explained to it.
  std::unique_ptr<Socket> newSocket(const struct ConnectionHandlers& handlers);
  // Explains a refusal and returns its result.
  int refuse(int rc, const std::string& detail) {
    diagnostics.fail(detail);
    return rc;
  }
  int sendToUniverse(PacketWriter& writer);
  int sendToWorld(PacketWriter& writer);
  // Connect, login and enter outcomes carry no request id: each request of a
  // kind takes the next ticket, and answers are matched to requests in the
  // order they were sent. A blocking call takes only its own ticket's
  // outcome, so an outcome whose caller stopped waiting (time limit, or 21
  // inside a handler) is never handed to a later call.
  unsigned issueTicket(int kind) { return ++tickets_[slot(kind)].sent; }
  // The ticket of the next answer of a kind; 0 for an answer to no request.
  unsigned answerTicket(int kind) {
    Tickets& t = tickets_[slot(kind)];
    return t.answered < t.sent ? ++t.answered : 0;
  }
  // Answers to the requests sent so far will not come (connection replaced).
  void forgetOutstanding(int kind) { tickets_[slot(kind)].answered = tickets_[slot(kind)].sent; }
  // The ticket a blocking call waits for (0: none); set before its request.
  void expectOutcome(int kind, unsigned ticket) { tickets_[slot(kind)].waiting = ticket; }
  std::unique_ptr<Response> waitForResponse(int kind, unsigned ticket, int seconds, int* rc);
  // Delivers a connect, login or enter outcome to its handler, or keeps it
  // for the blocking call waiting for that ticket; else it is dropped.
  void deliverOutcome(zel_callback_t callback, int kind, int result, unsigned ticket);
  void sendEnterResult(int result, unsigned ticket);
  void sendEnterResult(int result) { sendEnterResult(result, worldTicket); }
  std::size_t queuedResponseCount() const { return responses_.size(); }
  void dropOutcome(int kind);
  static int limitSeconds(int milliseconds) { return (milliseconds + 999) / 1000; }
  std::size_t outcomeCount() const { return outcomes_; }
  unsigned universeTicket = 0;  // the connect that made the universe connection
  unsigned worldTicket = 0;     // the enter that made the world connection
  // Time limits of the blocking calls, in milliseconds.
  int connectLimitMs = 15000;
  int loginLimitMs = 10000;
  int enterLimitMs = 20000;

  // Connections.
  Socket* universe() const { return universe_.get(); }
  Socket* world() const { return world_.get(); }
  void replaceUniverse(std::unique_ptr<Socket> socket);
  void replaceWorld(std::unique_ptr<Socket> socket);
  bool universeReady = false;
  bool worldReady = false;
  // A world login was sent on the current world connection and not answered.
  bool worldLoginPending = false;
  // The universe of the last zel_connect_universe, for reconnection.
  std::string universeHost;
  int universePort = 0;
  // The reconnection policy; made by the first zel_reconnect_set.
  std::unique_ptr<Reconnector> reconnect;
  Reconnector& reconnector();
  // A connection was lost: its event, unless the loss belongs to a
  // reconnection under way, then the policy's turn.
  void raiseLoss(bool universe, Socket* socket, int reason);
  // The world connection whose failed connect was already reported, so that a
  // back end reporting the failure both ways completes the enter only once.
  const Socket* worldConnectReportedFor = nullptr;
  unsigned char sessionKey[kSessionKeySize] = {};

  // Attributes.
  int ints[kIntCount] = {};
  double floats[kFloatCount] = {};
  AttributeString strings[kStringCount];
  DataEntry data[kDataCount];

  void setString(int n, const std::string& s) { strings[n] = s; }
  void clearString(int n) { strings[n].clear(); }

  zel_event_handler eventHandlers[kEventCount] = {};
  zel_callback_handler callbackHandlers[kCallbackCount] = {};
  void* userData = nullptr;
  Diagnostics diagnostics;
  std::string enteringWorld;  // named in an enter refusal
  // PEM bundles set at run time, per chain; empty: the built-in one.
  std::string trust[2];
  // For SOCKS proxies; only ever in this memory, zeroed when replaced or freed.
  ProxyCredentials proxyCredentials;
  const zel_net_config& netConfig() const { return netConfig_; }
  Clock clock;

 private:
  std::unique_ptr<Socket> universe_;
  std::unique_ptr<Socket> world_;
  unsigned int worldTransaction_ = 0;
  unsigned int universeTransaction_ = 0;
  struct Tickets {
    unsigned sent = 0;
    unsigned answered = 0;
    unsigned waiting = 0;
  };
  static int slot(int kind) { return kind == Response::kConnectUniverse ? 0 : kind; }
  Tickets tickets_[3];
  std::size_t outcomes_ = 0;
  // At most one outcome per kind: the one a blocking call is waiting for.
  std::deque<std::unique_ptr<Response>> responses_;
  std::map<int, std::unique_ptr<CallbackInfo>> worldRequests_;
  std::map<int, std::unique_ptr<CallbackInfo>> universeRequests_;
  bool inWait_ = false;
  int uses_ = 0;
  bool destroying_ = false;
  friend class InstanceUse;
  zel_net_config netConfig_{};
  bool ownsDefaultBackEnd_ = false;
};

// Marks library code that works on an instance: every exported function and
// every connection handler holds one while it runs. The last to leave deletes
// an instance whose destruction was requested meanwhile, so that none of
// that code finds it gone.
class InstanceUse {
 public:
  explicit InstanceUse(ZELInstance_* self) : self_(self) { ++self_->uses_; }
  ~InstanceUse() {
    if (--self_->uses_ == 0 && self_->destroying_) delete self_;
  }
  InstanceUse(const InstanceUse&) = delete;
  InstanceUse& operator=(const InstanceUse&) = delete;

 private:
  ZELInstance_* self_;
};

}  // namespace davize
