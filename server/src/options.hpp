// What the configuration file and the command line can set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zeldev {

// Transport limits, enforced by each connection.
struct Limits {
  int stallSeconds = 30;      // an incoming frame must complete within this
  int idleSeconds = 120;      // nothing received for this long: dropped
  int handshakeSeconds = 30;  // connect to login must take less
  int keepAliveSeconds = 30;
  size_t maxOutputBytes = 4u << 20;
  int maxMessagesPerSecond = 2000;  // a client sending more is dropped as a flood
};

struct Options : Limits {
  std::string listenAddress = "127.0.0.1";
  uint16_t universePort = 6670;
  std::string pkiDir;
  std::string tlsWorldHost = "localhost";  // host name handed out for TLS worlds
  int relayTimeoutSeconds = 30;            // join and invite answers
  int enterKeySeconds = 30;                // a session key is good this long
  size_t maxConnections = 20000;
  bool quiet = false;  // no per-event log lines
};

}  // namespace zeldev
