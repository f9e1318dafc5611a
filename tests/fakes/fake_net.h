// SPDX-License-Identifier: Apache-2.0
#pragma once

// A scripted back end for tests: it records every call the library makes on
// the table, hands out queued bytes from recv, answers send from a script,
// raises notifications on request, and owns the clock the instance reads.

#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zel.h"

namespace zeltest {

using Bytes = std::string;

// Hex bytes such as "00 05 1C" to a byte string, and back.
Bytes hex(const std::string& text);
std::string toHex(const Bytes& bytes);
// A body with its 2-byte big-endian length in front, as on the wire.
Bytes framed(const Bytes& body);

struct FakeSocket {
  void* connection = nullptr;  // the library's Socket, for zel_net_notify
  int index = 0;
  bool destroyed = false;
  std::string host;
  unsigned short port = 0;
  int timer = -1;  // seconds of the armed timer, -1 when none
  int timeoutCalls = 0;
  int destroyCalls = 0;
  std::deque<Bytes> incoming;             // chunks recv hands out, one per call
  bool endOfStream = false;               // recv gives 0 once incoming is empty
  Bytes sent;                             // every byte send accepted
  std::vector<unsigned int> sendLengths;  // length of each send offer
};

class FakeNet {
 public:
  FakeNet();
  ~FakeNet();
  FakeNet(const FakeNet&) = delete;
  FakeNet& operator=(const FakeNet&) = delete;

  // The table to hand to zel_create.
  zel_net_config table();
  // Create an instance on this back end, with its clock driven by now.
  zel_instance createInstance();

  // Script.
  int connectResult = 0;             // what connect returns
  bool notifyConnectInside = false;  // raise CONNECT from inside connect
  int connectNotifyValue = 0;        // ... with this value
  std::deque<int> sendScript;  // per call: >0 accept that many, -2, or failure; empty: accept all
  int waitResult = 0;
  bool hasWait = true;
  int secondsPerWait = 0;                        // the clock advances this much per wait call
  std::deque<std::function<void()>> duringWait;  // run one per wait call, inside it
  std::function<void()> everyWait;               // run in every wait call

  // Benchmarks turn this off: the records would grow without bound.
  bool record = true;

  // Clock.
  std::time_t now = 1000000;

  // Records.
  std::vector<std::string> calls;
  std::vector<std::unique_ptr<FakeSocket>> sockets;
  int waitCalls = 0;
  std::vector<int> waitMilliseconds;  // the argument of each wait call

  FakeSocket& socket(std::size_t i) { return *sockets.at(i); }
  FakeSocket& last() { return *sockets.back(); }

  // Drive the library.
  void notify(FakeSocket& s, int type, int value = 0);
  // Queue bytes for recv and raise READ_READY.
  void deliver(FakeSocket& s, const Bytes& bytes);
  // Frame a body (2-byte big-endian length) and deliver it.
  void deliverFrame(FakeSocket& s, const Bytes& body);
  // Bytes sent since the last call.
  Bytes takeSent(FakeSocket& s);
  // The body of each complete frame sent since the last call.
  std::vector<Bytes> takeFrames(FakeSocket& s);

 private:
  static void* create(void* connection, void* context);
  static void destroy(void* handle);
  static int connect(void* handle, const char* host, unsigned short port);
  static int send(void* handle, const char* data, unsigned int length);
  static int recv(void* handle, char* buffer, unsigned int size);
  static int timeout(void* handle, int seconds);
  static int wait(void* context, int milliseconds);
  static std::time_t clock(void* context);

  FakeNet* ownerOf(void* handle);
  std::size_t taken_ = 0;
  std::vector<std::size_t> takenPerSocket_;
};

// Body builder for incoming messages, big-endian like the wire.
class Body {
 public:
  explicit Body(unsigned char type) { bytes_.push_back(static_cast<char>(type)); }
  Body& u8(unsigned v);
  Body& u16(unsigned v);
  Body& i32(int v);
  Body& f32(float v);
  Body& f64(double v);
  Body& str(const std::string& s);
  Body& lstr(const std::string& s);
  Body& raw(const Bytes& b);
  const Bytes& bytes() const { return bytes_; }
  operator const Bytes&() const { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace zeltest
