// SPDX-License-Identifier: Apache-2.0
// One client connection as transport only: framing, bounded buffers, the
// optional TLS upgrade and the time limits. What the frames mean is the
// business of whoever listens to it.
#pragma once

#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "clock.hpp"
#include "link.hpp"
#include "log.hpp"
#include "options.hpp"

namespace zeldev {

class Connection;

// How a connection reports. A listener may send on or close the connection
// from inside any of these.
class ConnectionEvents {
 public:
  // One frame's body (never empty, never a keep-alive).
  virtual void onFrame(Connection& c, const char* body, size_t n) = 0;
  virtual void onTlsReady(Connection& c) = 0;
  // Called once, from close(); the connection is of no further use.
  virtual void onClosed(Connection& c) = 0;

 protected:
  ~ConnectionEvents() = default;
};

class Connection final : public Link, public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, asio::ssl::context& ctx, const char* kind,
             ConnectionEvents& events, const Limits& limits, const Clock& clock, const Log& log);

  void start();
  void send(const std::string& frames) override;
  void sendStream(std::function<bool(std::string&)> more) override;
  void hold(bool held) override;
  void upgrade(const std::string& goAhead) override;
  void close(const char* why) override;
  bool closed() const override { return closed_; }
  Tls tls() const override { return tls_; }
  const std::string& peer() const override { return peer_; }

  // Applies the time limits and sends a keep-alive when one is due. A
  // connection its service does not yet call ready must become so within
  // the handshake time; notReady says why it is dropped otherwise.
  void tick(Clock::time_point now, bool ready, const char* notReady);

  // Sees every frame as it is queued for the client (a recording).
  void tapSent(std::function<void(const char*, size_t)> tap) { tap_ = std::move(tap); }

 private:
  bool busy() const { return !pending_.empty() || !queued_.empty() || !streams_.empty(); }
  size_t backlog() const { return pending_.size() + queued_.size(); }
  void readMore();
  void onRead(const asio::error_code& ec, size_t n);
  bool takeFrames();
  // Reads on once frames are taken, unless something stops it.
  void resume();
  void queue(const std::string& frames);
  void flush();
  void handshake();

  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  const char* const kind_;
  ConnectionEvents& events_;
  const Limits& limits_;
  const Clock& clock_;
  const Log& log_;
  std::string peer_;
  Tls tls_ = Tls::Plain;
  Clock::time_point created_, lastReceive_, lastSend_, lastWriteProgress_;
  Clock::time_point frameStart_{};  // header seen, body incomplete; epoch when none
  Clock::time_point rateWindow_{};
  int framesInWindow_ = 0;
  std::array<char, 16384> chunk_{};
  std::string in_;
  std::string pending_, queued_;
  std::deque<std::function<bool(std::string&)>> streams_;
  std::function<void(const char*, size_t)> tap_;
  bool writing_ = false;
  bool reading_ = false;
  bool held_ = false;
  bool yielding_ = false;  // frames left for a later turn of the loop
  bool closed_ = false;
  bool doomed_ = false;
  bool handshakeAfterFlush_ = false;
};

}  // namespace zeldev
