#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "callbackdata.h"
#include "clock.h"
#include "responsedata.h"
#include "zel.h"

namespace davize {

class PacketReader;
class PacketWriter;
class Socket;

// One data attribute: an owned byte buffer, or none.
struct DataEntry {
  std::size_t length = 0;
  std::size_t capacity = 0;
  std::unique_ptr<char[]> buffer;

  void set(std::size_t newLength, const char* source);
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

  // Requests.
  // Unsigned underneath so that the counters wrap instead of overflowing.
  int getNextUniverseTransactionID() { return static_cast<int>(universeTransaction_++); }
  int getNextWorldTransactionID() { return static_cast<int>(worldTransaction_++); }
  int peekWorldTransactionID() const { return static_cast<int>(worldTransaction_); }
  int peekUniverseTransactionID() const { return static_cast<int>(universeTransaction_); }
  void recordUniverse(std::unique_ptr<CallbackInfo> info);
  void recordWorld(std::unique_ptr<CallbackInfo> info);
  std::unique_ptr<CallbackInfo> takeUniverseRecord(int id);
  std::unique_ptr<CallbackInfo> takeWorldRecord(int id);
  std::size_t universeRecordCount() const { return universeRequests_.size(); }
  std::size_t worldRecordCount() const { return worldRequests_.size(); }
  int connectSocket(Socket* socket, const char* host, unsigned short port);
  int sendToUniverse(PacketWriter& writer);
  int sendToWorld(PacketWriter& writer);
  std::unique_ptr<Response> waitForResponse(int kind, int id, int seconds, int* rc);
  // Delivers a connect, login or enter outcome to its handler, or queues it.
  void deliverOutcome(zel_callback_t callback, int kind, int result);
  void sendEnterResult(int result);
  std::size_t queuedResponseCount() const { return responses_.size(); }

  // Connections.
  Socket* universe() const { return universe_.get(); }
  Socket* world() const { return world_.get(); }
  void replaceUniverse(std::unique_ptr<Socket> socket);
  void replaceWorld(std::unique_ptr<Socket> socket);
  bool universeReady = false;
  bool worldReady = false;
  // The world connection whose failed connect was already reported, so that a
  // back end reporting the failure both ways completes the enter only once.
  const Socket* worldConnectReportedFor = nullptr;
  unsigned char sessionKey[kSessionKeySize] = {};

  // Attributes.
  int ints[kIntCount] = {};
  double floats[kFloatCount] = {};
  std::string strings[kStringCount];
  DataEntry data[kDataCount];

  void setString(int n, const std::string& s) { strings[n] = s; }
  void clearString(int n) { strings[n].clear(); }

  zel_event_handler eventHandlers[kEventCount] = {};
  zel_callback_handler callbackHandlers[kCallbackCount] = {};
  void* userData = nullptr;
  const zel_net_config& netConfig() const { return netConfig_; }
  Clock clock;

 private:
  std::unique_ptr<Socket> universe_;
  std::unique_ptr<Socket> world_;
  unsigned int worldTransaction_ = 0;
  unsigned int universeTransaction_ = 0;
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
