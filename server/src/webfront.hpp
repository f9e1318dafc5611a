// SPDX-License-Identifier: Apache-2.0
// The web view's front door. The HTTP library gives each connection a thread
// of a fixed pool as soon as it is accepted, so a few visitors that send
// their headers slowly would hold every thread. Here every connection is
// taken on an event loop of its own, where a waiting one costs a few
// kilobytes: its whole header must arrive within a deadline, an address
// holds a bounded number of connections, and only a complete request is
// handed on, to the library listening on an internal loopback port. The
// visitor's address goes with it in a header that only this door can set.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace zeldev {

class WebFront {
 public:
  static constexpr auto kHeaderDeadline = std::chrono::seconds(5);  // a whole header's
  static constexpr auto kQueueDeadline = std::chrono::seconds(10);  // waiting for a thread
  static constexpr auto kWriteStall = std::chrono::seconds(30);     // a reader that stopped
  static constexpr size_t kMaxHeader = 16 * 1024;
  static constexpr size_t kMaxConnections = 1024;
  static constexpr size_t kMaxPendingPerAddress = 64;  // not handed on; beyond, the oldest goes
  static constexpr size_t kMaxPassedPerAddress = 16;   // threads held by one address
  // Set by the door on every request it hands on: "SECRET ADDRESS".
  static constexpr const char* kVisitorHeader = "X-Zel-Visitor";

  // maxPassed: requests handed on at once (the library's threads).
  WebFront(const std::string& host, uint16_t port, size_t maxPassed);
  ~WebFront();
  WebFront(const WebFront&) = delete;
  WebFront& operator=(const WebFront&) = delete;

  // Binds; throws when the address cannot be had.
  void listen();
  // Starts its thread, handing requests on to 127.0.0.1:backendPort.
  void start(uint16_t backendPort);
  // From any thread; returns at once. Every connection is closed.
  void stop();
  uint16_t port() const { return port_; }
  // The visitor's address if the header's value came from this door.
  bool visitor(const std::string& headerValue, std::string* address) const;

 private:
  struct Visitor;
  using VisitorPtr = std::shared_ptr<Visitor>;
  void accept();
  void admit(asio::ip::tcp::socket socket);
  void readHead(const VisitorPtr& v);
  void queue(const VisitorPtr& v);
  void pass(const VisitorPtr& v);
  void relay(const VisitorPtr& v);
  void watchVisitor(const VisitorPtr& v);
  void checkStall(const VisitorPtr& v);
  void refuse(const VisitorPtr& v, const char* status, const char* message);
  void drain(const VisitorPtr& v);
  void unpend(const VisitorPtr& v);
  void close(VisitorPtr v);  // by value: it may be the last owner
  void wake();

  asio::io_context io_;
  const std::string host_;
  const uint16_t wantedPort_;
  uint16_t port_ = 0;
  asio::ip::tcp::endpoint backend_;
  const size_t maxPassed_;
  std::string secret_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::thread thread_;
  bool stopping_ = false;
  // The rest belongs to the door's thread.
  std::list<VisitorPtr> all_;
  std::map<std::string, std::list<Visitor*>> pending_;  // by address, oldest first
  std::map<std::string, size_t> passedBy_;
  size_t passed_ = 0;
  std::deque<std::weak_ptr<Visitor>> waiting_;
};

}  // namespace zeldev
