// SPDX-License-Identifier: Apache-2.0
// A scripted SOCKS server on loopback for the cases no packaged server
// plays: SOCKS4a with names (the packaged SOCKS4 server refuses them), and
// replies fixed byte for byte (a refusal, a reply that is not SOCKS).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class SocksPeer {
 public:
  // A SOCKS4a relay: resolves the names it is asked for, those in names
  // first (so that a name only the proxy knows can be tested), then relays.
  static SocksPeer relay(std::map<std::string, std::string> names = {});
  // Answers each message a client sends with the next of answers, then
  // closes the connection.
  static SocksPeer scripted(std::vector<std::string> answers);

  SocksPeer(SocksPeer&& other) noexcept;
  ~SocksPeer();
  SocksPeer(const SocksPeer&) = delete;
  SocksPeer& operator=(const SocksPeer&) = delete;

  int port() const { return state_->port; }
  // "host:port" of every target asked for, in order.
  std::vector<std::string> targets() const;

 private:
  struct State {
    int listener = -1;
    int port = 0;
    bool relay = false;
    std::map<std::string, std::string> names;
    std::vector<std::string> answers;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<std::string> targets;
    std::vector<std::thread> workers;
    std::thread acceptor;
  };
  SocksPeer();
  void start();
  static void acceptLoop(State* state);
  static void serveRelay(State* state, int client);
  static void serveScript(State* state, int client);

  State* state_;
};

}  // namespace e2e
