// SPDX-License-Identifier: Apache-2.0
// The listeners and the connections of the universe and its worlds, on one
// event loop: accepts, hands each connection's frames to its service, and
// applies the deadlines once a second.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clock.hpp"
#include "connection.hpp"
#include "log.hpp"
#include "options.hpp"
#include "recording.hpp"
#include "store.hpp"
#include "tickets.hpp"
#include "universe.hpp"
#include "world.hpp"

namespace zeldev {

class Server final : public ConnectionEvents {
 public:
  // The clock must outlive the server.
  Server(asio::io_context& io, Store& store, Options options, const Clock& clock);
  ~Server();

  // Opens the listeners; throws when a port or the certificates cannot be had.
  void start();
  // Closes listeners and connections; the io_context then runs out of work.
  void stop();
  // Applies every deadline as of the clock's now. Runs once a second by
  // itself; tests that move the clock call it.
  void sweep();

  uint16_t universePort() const;
  struct WorldPort {
    std::string name;
    uint16_t port;
    bool tls;
  };
  std::vector<WorldPort> worldPorts() const;
  size_t connectionCount() const { return connections_.size(); }
  // For an onlooker on the server's thread; set by start().
  const std::vector<std::unique_ptr<World>>& worlds() const { return worlds_; }
  const Universe* universe() const { return universe_.get(); }
  // Sessions that have no socket (a replay's ghosts) speak to these directly.
  Universe* universe() { return universe_.get(); }
  World* world(const std::string& name);
  // Reports every connection to tap from now on; it must outlive the server.
  void record(Tap* tap) { tap_ = tap; }

 private:
  struct Route {
    std::shared_ptr<Connection> connection;
    World* world = nullptr;  // none: the universe
    std::string address;
    bool pending = true;  // not logged in yet
    int id = 0;           // in a recording
  };
  // Connections of one address, and those of them not logged in, for the
  // universe (0) and the worlds (1).
  struct Counts {
    size_t all = 0;
    size_t pending[2] = {0, 0};
  };

  bool loggedIn(const Route& r) const;
  // Counts a connection that has logged in since it was last looked at.
  void refresh(Route& r);
  void count(const Route& r, int delta);

  void accept(asio::ip::tcp::acceptor& a, World* w);
  void admit(asio::ip::tcp::socket socket, World* w);
  void onFrame(Connection& c, const char* body, size_t n) override;
  void onTlsReady(Connection& c) override;
  void onClosed(Connection& c) override;

  asio::io_context& io_;
  Store& store_;
  const Options opt_;
  const Clock& clock_;
  const Log log_;
  Tickets tickets_;
  std::vector<std::unique_ptr<World>> worlds_;
  std::unique_ptr<Universe> universe_;
  std::unique_ptr<asio::ssl::context> universeTls_, worldTls_;
  std::unique_ptr<asio::ip::tcp::acceptor> universeAcceptor_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> worldAcceptors_;  // as worlds_
  std::map<Connection*, Route> connections_;
  std::map<std::string, Counts> byAddress_;
  size_t pending_[2] = {0, 0};
  asio::steady_timer sweepTimer_;
  Tap* tap_ = nullptr;
  int lastId_ = 0;
  bool stopped_ = false;
};

}  // namespace zeldev
