// SPDX-License-Identifier: Apache-2.0
#include "server.hpp"

#include <openssl/ssl.h>

#include <stdexcept>

namespace zeldev {

using asio::ip::tcp;

namespace {

// Accepts connections for the universe and each world, limits how many there may be, and passes
// their frames to the right service. start() opens the listeners and arms the accept loops;
// admit() then checks the limits and enters a Route in connections_, which onFrame() uses to find
// the service and onClosed() removes. Counts per address and per side follow the routes through
// count() and refresh(). A sweep each second enforces login deadlines and brings the counts up to
// date. Handlers may close connections while the table is being used, hence the copies and
// repeated lookups.
std::unique_ptr<asio::ssl::context> tlsContext(const std::string& dir, const std::string& base) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  // TLS 1.2 only with forward secrecy and authenticated encryption; 1.3
  // offers nothing else.
  if (SSL_CTX_set_cipher_list(ctx->native_handle(),
                              "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL:!SHA1") != 1)
    throw std::runtime_error("no usable TLS 1.2 cipher suites");
  std::string chain = dir + "/" + base + "-server-chain.pem",
              key = dir + "/" + base + "-server.key";
  asio::error_code ec;
  ctx->use_certificate_chain_file(chain, ec);
  if (ec) throw std::runtime_error("cannot load " + chain + ": " + ec.message());
  ctx->use_private_key_file(key, asio::ssl::context::pem, ec);
  if (ec)
    throw std::runtime_error("cannot load the " + base + " server key from " + dir + ": " +
                             ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    throw std::runtime_error("the " + base + " server key does not match its certificate");
  return ctx;
}

}  // namespace

Server::Server(asio::io_context& io, Store& store, Options options, const Clock& clock)
    : io_(io),
      store_(store),
      opt_(std::move(options)),
      clock_(clock),
      log_(opt_.quiet),
      sweepTimer_(io) {}

Server::~Server() {
  if (universe_) universe_->stop();
}

void Server::start() {
  universeTls_ = tlsContext(opt_.pkiDir, "universe");
  auto address = asio::ip::make_address(opt_.listenAddress);
  auto open = [&](uint16_t port) {
    auto a = std::make_unique<tcp::acceptor>(io_);
    tcp::endpoint ep(address, port);
    a->open(ep.protocol());
    a->set_option(tcp::acceptor::reuse_address(true));
    a->bind(ep);
    a->listen(asio::socket_base::max_listen_connections);
    return a;
  };
  universeAcceptor_ = open(opt_.universePort);
  for (auto& info : store_.worlds()) {
    // The world certificate is loaded once, for the first world that uses TLS, so a setup with
    // plain worlds alone does not need the files.
    if (info.tls && !worldTls_) worldTls_ = tlsContext(opt_.pkiDir, "world");
    auto w = std::make_unique<World>(info, store_, tickets_, clock_, log_, opt_);
    try {
      worldAcceptors_.push_back(open(static_cast<uint16_t>(info.port)));
    } catch (const std::exception& e) {
      throw std::runtime_error("world " + info.name + ": port " + std::to_string(info.port) + ": " +
                               e.what());
    }
    // Read back from the socket because a configured port of 0 lets the system choose a free one.
    w->port = worldAcceptors_.back()->local_endpoint().port();
    worlds_.push_back(std::move(w));
  }
  if (!worldTls_) worldTls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  // Built after the loop, when worlds_ is complete, and before the first accept, since admit()
  // passes connections to it.
  universe_ = std::make_unique<Universe>(io_, store_, opt_, tickets_, worlds_, clock_, log_);
  accept(*universeAcceptor_, nullptr);
  for (size_t i = 0; i < worlds_.size(); ++i) accept(*worldAcceptors_[i], worlds_[i].get());
  sweep();
  log_("universe on %s:%u", opt_.listenAddress.c_str(), unsigned(universePort()));
  for (auto& w : worlds_)
    log_("world %s on %s:%u (%s)", w->info().name.c_str(), opt_.listenAddress.c_str(),
         unsigned(w->port), w->info().tls ? "TLS" : "plain");
}

void Server::stop() {
  if (stopped_) return;
  stopped_ = true;
  asio::error_code ec;
  if (universeAcceptor_) universeAcceptor_->close(ec);
  for (auto& a : worldAcceptors_) a->close(ec);
  sweepTimer_.cancel();
  // A copy, because closing a connection can lead to onClosed(), which erases from connections_
  // and would break the iteration. It also keeps each connection alive through its close.
  auto all = connections_;
  for (auto& kv : all) kv.second.connection->close("server shutting down");
}

World* Server::world(const std::string& name) {
  for (auto& w : worlds_)
    if (w->info().name == name) return w.get();
  return nullptr;
}

uint16_t Server::universePort() const { return universeAcceptor_->local_endpoint().port(); }

std::vector<Server::WorldPort> Server::worldPorts() const {
  std::vector<WorldPort> out;
  for (auto& w : worlds_) out.push_back({w->info().name, w->port, w->info().tls});
  return out;
}

void Server::accept(tcp::acceptor& a, World* w) {
  a.async_accept([this, &a, w](const asio::error_code& ec, tcp::socket socket) {
    if (stopped_) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors and the like: back off instead of spinning.
      log_("accept failed: %s", ec.message().c_str());
      auto t = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
      // The handler holds the timer's shared_ptr; without it the timer would be destroyed at the
      // return below and its wait cancelled at once.
      t->async_wait([this, t, &a, w](const asio::error_code&) {
        if (!stopped_) accept(a, w);
      });
      return;
    }
    admit(std::move(socket), w);
    accept(a, w);
  });
}

bool Server::loggedIn(const Route& r) const {
  return r.world ? r.world->inside(*r.connection) : universe_->loggedIn(*r.connection);
}

void Server::count(const Route& r, int delta) {
  Counts& c = byAddress_[r.address];
  // A delta of -1 becomes the largest size_t, and unsigned addition wraps around: 3 plus that
  // value gives 2.
  c.all += size_t(delta);
  if (r.pending) {
    c.pending[r.world ? 1 : 0] += size_t(delta);
    pending_[r.world ? 1 : 0] += size_t(delta);
  }
  // Addresses without connections are dropped, so the table does not grow with each address ever
  // seen.
  if (c.all == 0) byAddress_.erase(r.address);
}

void Server::refresh(Route& r) {
  // Moves a connection from pending to logged in. It is taken out of the counts while still marked
  // pending and put back without the mark, so the address total ends unchanged and the pending
  // counts fall by one.
  if (!r.pending || !loggedIn(r)) return;
  count(r, -1);
  r.pending = false;
  count(r, +1);
}

void Server::admit(tcp::socket socket, World* w) {
  asio::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  std::string address = ec ? std::string("?") : remote.address().to_string();
  int side = w ? 1 : 0;
  // Returns what there is too much of, or null if there is room. Reaching a limit already refuses:
  // with a limit of 4 per address, the fifth connection is turned away.
  auto full = [&]() -> const char* {
    auto it = byAddress_.find(address);
    const Counts none;
    const Counts& mine = it == byAddress_.end() ? none : it->second;
    if (connections_.size() >= opt_.maxConnections) return "connections";
    if (mine.all >= opt_.maxConnectionsPerAddress) return "connections from the address";
    if (mine.pending[side] >= opt_.maxPendingPerAddress)
      return "connections not logged in from the address";
    if (pending_[side] >= opt_.maxPendingConnections) return "connections not logged in";
    return nullptr;
  };
  const char* why = full();
  if (why) {
    // Logins that finished since the counts were last brought up to date
    // free their places; look once more before refusing.
    for (auto& kv : connections_) refresh(kv.second);
    why = full();
  }
  if (why) {
    asio::error_code ignore;
    socket.close(ignore);
    log_("connection from %s refused: too many %s", address.c_str(), why);
    return;
  }
  asio::ssl::context& tls = w && w->info().tls ? *worldTls_ : *universeTls_;
  auto c = std::make_shared<Connection>(std::move(socket), tls, w ? "world" : "universe", *this,
                                        opt_, clock_, log_);
  // Entered and counted before the service hears of the connection, so that a close or frame that
  // follows finds its route.
  Route& route = connections_[c.get()] = {c, w, address, true, ++lastId_};
  count(route, +1);
  if (tap_) {
    // Told before connected() below, so that anything the service sends as a greeting is recorded
    // after the opening.
    tap_->opened(route.id, w ? w->info().name : std::string(), c->peer());
    Tap* tap = tap_;
    int id = route.id;
    c->tapSent([tap, id](const char* frames, size_t n) { tap->sent(id, frames, n); });
  }
  if (w)
    w->connected(*c);
  else
    universe_->connected(*c);
  log_("%s: %s connected", c->peer().c_str(), w ? ("world " + w->info().name).c_str() : "universe");
  c->start();
}

void Server::sweep() {
  auto now = clock_.now();
  // Copied because tick() may close a connection and so change connections_.
  auto all = connections_;
  for (auto& kv : all) {
    Connection& c = *kv.second.connection;
    // Whatever it sends, a connection that has not logged in leaves when
    // its time is up.
    c.tick(now, loggedIn(kv.second),
           kv.second.world ? "no world login in time" : "no login in time");
  }
  for (auto& kv : connections_) refresh(kv.second);
  universe_->sweep(now);
  // A stop during the sweep must not arm the timer again, or the event loop would be kept running.
  if (stopped_) return;
  sweepTimer_.expires_after(std::chrono::seconds(1));
  sweepTimer_.async_wait([this](const asio::error_code& ec) {
    if (!ec && !stopped_) sweep();
  });
}

void Server::onFrame(Connection& c, const char* body, size_t n) {
  auto it = connections_.find(&c);
  if (it == connections_.end()) return;
  World* w = it->second.world;
  auto self = it->second.connection;  // a handler may close it
  // The tap gets the request before it is handled, so a recording shows it ahead of the answers it
  // causes.
  if (tap_) tap_->received(it->second.id, body, n);
  Reader r(body, n);
  uint8_t type = 0;
  r.u8(type);
  guarded(log_, c.peer(), type, [&] {
    if (w)
      w->message(c, type, r);
    else
      universe_->message(c, type, r);
  });
  // Looked up again because the handler may have closed the connection and erased its route,
  // leaving the first iterator invalid. Refreshing here frees the pending place as soon as a login
  // succeeds.
  auto again = connections_.find(&c);
  if (again != connections_.end()) refresh(again->second);
}

void Server::onTlsReady(Connection& c) { log_("%s: TLS established", c.peer().c_str()); }

void Server::onClosed(Connection& c) {
  auto it = connections_.find(&c);
  // A second report for the same connection finds no route and does nothing, so the counts go down
  // once.
  if (it == connections_.end()) return;
  Route route = it->second;  // keeps the connection alive to the end of this call
  count(route, -1);
  // Erased before the service is told, so whatever left() sets off no longer finds this connection
  // in the table.
  connections_.erase(it);
  if (tap_) tap_->closed(route.id);
  if (route.world)
    route.world->left(c);
  else
    universe_->left(c);
}

}  // namespace zeldev
