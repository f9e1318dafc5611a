// SPDX-License-Identifier: Apache-2.0
// What a service may do with a client's connection. The services see only
// this, so they never call back into the transport's internals, and tests can
// stand in for a connection without a socket.
#pragma once

#include <functional>
#include <string>

namespace zeldev {

class Link {
 public:
  enum class Tls { Plain, Upgrading, On };

  // Queues frames. Never closes synchronously, so callers may send while
  // walking a list of links.
  virtual void send(const std::string& frames) = 0;
  // Frames produced a piece at a time as the socket drains, so that a long
  // answer never sits whole in memory: more() appends the next frames and
  // returns false once it has appended the last. Sends queued later wait
  // behind it.
  virtual void sendStream(std::function<bool(std::string&)> more) = 0;
  // While held, no further frames are read or handed over; those already
  // here wait until release.
  virtual void hold(bool held) = 0;
  // Sends the plain go-ahead, then runs the server side of the handshake.
  virtual void upgrade(const std::string& goAhead) = 0;
  virtual void close(const char* why) = 0;
  virtual bool closed() const = 0;
  virtual Tls tls() const = 0;
  // Address and port, for log lines.
  virtual const std::string& peer() const = 0;

 protected:
  ~Link() = default;
};

}  // namespace zeldev
