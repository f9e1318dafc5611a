// SPDX-License-Identifier: Apache-2.0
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
  // A replay's accounts: its recording holds no passwords, so any is taken.
  // Nothing but the replay command sets it.
  bool anyPassword = false;
  // Connections from one address, and of those the ones not yet logged in,
  // counted apart for the universe and the worlds so that neither side's
  // strangers can use up the other's room.
  size_t maxConnectionsPerAddress = 1024;
  size_t maxPendingPerAddress = 128;
  size_t maxPendingConnections = 4096;
  // Failed logins, per address and per account: this many at once, then one
  // more every interval.
  int failedLoginBurst = 5;
  double failedLoginIntervalSeconds = 5;
  // Messages aimed at one session (URLs, clicks, bumps) or one user (join,
  // invite): this many a second, with bursts of twice as many.
  int maxDirectedPerSecond = 50;
  // Building quotas; an add or change over one is refused.
  size_t maxObjectDataBytes = 65535;
  int64_t maxStoragePerUser = 64ll << 20;
  int64_t maxStoragePerWorld = 256ll << 20;
  // Terrain nodes (384 bytes each) a world may hold; setting a new one past
  // it is refused, setting one again is not.
  int64_t maxTerrainNodesPerWorld = 16384;
};

}  // namespace zeldev
