// SPDX-License-Identifier: Apache-2.0
#include "webfront.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <strings.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace zeldev {

using asio::ip::tcp;

struct WebFront::Visitor {
  enum class State { Reading, Waiting, Passing, Closing, Closed };
  explicit Visitor(tcp::socket s)
      : socket(std::move(s)), backend(socket.get_executor()), timer(socket.get_executor()) {}
  tcp::socket socket, backend;
  asio::steady_timer timer;
  State state = State::Reading;
  std::string address;  // as the caps count it
  std::string head;     // the header as read, then as handed on
  std::array<char, 4096> chunk;
  std::vector<char> relayed;
  bool writing = false;
  std::chrono::steady_clock::time_point writeStarted;
  std::list<VisitorPtr>::iterator inAll;
  bool pending = true;  // its header unfinished, or waiting for a thread
  std::list<Visitor*>::iterator inPending;
};

namespace {

// What the caps count as one visitor: an IPv4 address, or an IPv6 /64 (a
// single machine is commonly given a whole one).
std::string visitorAddress(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_string();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

// Where the header ends (after its empty line), or npos.
size_t headEnd(const std::string& text) {
  size_t crlf = text.find("\r\n\r\n"), lf = text.find("\n\n");
  if (crlf != std::string::npos && (lf == std::string::npos || crlf + 1 <= lf)) return crlf + 4;
  return lf == std::string::npos ? lf : lf + 2;
}

// The request as handed on: the visitor's own copies of the door's header
// and of the connection's options dropped, one request per connection.
// False when it has a body: no page of the view takes one, and a body that
// trickles in would hold a thread as a slow header does.
bool handOn(const std::string& head, const std::string& visitorLine, std::string* out) {
  out->clear();
  size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (!first) {
      std::string name = line.substr(0, line.find(':'));
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      auto is = [&](const char* n) { return strcasecmp(name.c_str(), n) == 0; };
      if (is(WebFront::kVisitorHeader) || is("Connection") || is("Keep-Alive") ||
          is("Proxy-Connection"))
        continue;
      if (is("Transfer-Encoding")) return false;
      if (is("Content-Length")) {
        std::string value = line.substr(line.find(':') + 1);
        if (value.find_first_not_of(" \t0") != std::string::npos) return false;
      }
    }
    first = false;
    *out += line + "\r\n";
  }
  *out += visitorLine + "Connection: close\r\n\r\n";
  return true;
}

}  // namespace

WebFront::WebFront(const std::string& host, uint16_t port, size_t maxPassed)
    : host_(host), wantedPort_(port), maxPassed_(maxPassed), acceptor_(io_), retry_(io_) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  static const char hex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    secret_ += hex[b >> 4];
    secret_ += hex[b & 15];
  }
}

WebFront::~WebFront() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void WebFront::listen() {
  tcp::resolver resolver(io_);
  asio::error_code ec;
  auto found = resolver.resolve(host_, std::to_string(wantedPort_),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty())
    throw std::runtime_error("web view: no address " + host_ + ": " + ec.message());
  std::string why;
  for (const auto& entry : found) {
    asio::error_code e;
    acceptor_.open(entry.endpoint().protocol(), e);
    if (!e) acceptor_.set_option(tcp::acceptor::reuse_address(true), e);
    if (!e) acceptor_.bind(entry.endpoint(), e);
    if (!e) acceptor_.listen(asio::socket_base::max_listen_connections, e);
    if (!e) break;
    why = e.message();
    acceptor_.close(e);
  }
  if (!acceptor_.is_open())
    throw std::runtime_error("web view: cannot listen on " + host_ + ":" +
                             std::to_string(wantedPort_) + ": " + why);
  port_ = acceptor_.local_endpoint().port();
}

void WebFront::start(uint16_t backendPort) {
  backend_ = tcp::endpoint(asio::ip::make_address("127.0.0.1"), backendPort);
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

void WebFront::stop() {
  asio::post(io_, [this] {
    if (stopping_) return;
    stopping_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    while (!all_.empty()) close(all_.front());  // a copy: close() erases it
  });
}

bool WebFront::visitor(const std::string& value, std::string* address) const {
  if (value.size() <= secret_.size() + 1 || value[secret_.size()] != ' ' ||
      CRYPTO_memcmp(value.data(), secret_.data(), secret_.size()) != 0)
    return false;
  *address = value.substr(secret_.size() + 1);
  return true;
}

void WebFront::accept() {
  acceptor_.async_accept([this](asio::error_code ec, tcp::socket socket) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (!ec) {
      admit(std::move(socket));
      return accept();
    }
    // Out of descriptors, most likely: try again once some were let go,
    // rather than spin.
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this](asio::error_code e) {
      if (!e && !stopping_) accept();
    });
  });
}

void WebFront::admit(tcp::socket socket) {
  asio::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec || all_.size() >= kMaxConnections) return;  // closed as it goes
  socket.set_option(tcp::no_delay(true), ec);
  auto v = std::make_shared<Visitor>(std::move(socket));
  v->address = visitorAddress(peer.address());
  auto& pending = pending_[v->address];
  // The oldest of an address's requests not yet handed on gives way, so
  // that a visitor whose other connections stall can still ask for a page.
  if (pending.size() >= kMaxPendingPerAddress) close(*pending.front()->inAll);
  v->inAll = all_.insert(all_.end(), v);
  v->inPending = pending.insert(pending.end(), v.get());
  v->timer.expires_after(kHeaderDeadline);
  v->timer.async_wait([this, v](asio::error_code e) {
    if (!e && v->state == Visitor::State::Reading) close(v);
  });
  readHead(v);
}

void WebFront::readHead(const VisitorPtr& v) {
  v->socket.async_read_some(asio::buffer(v->chunk), [this, v](asio::error_code ec, size_t n) {
    if (v->state != Visitor::State::Reading) return;
    if (ec) return close(v);
    v->head.append(v->chunk.data(), n);
    size_t end = headEnd(v->head);
    if (end == std::string::npos && v->head.size() < kMaxHeader) return readHead(v);
    v->state = Visitor::State::Waiting;
    v->timer.cancel();
    if (end == std::string::npos || end > kMaxHeader)
      return refuse(v, "431 Request Header Fields Too Large", "the request's header is too long");
    std::string request;
    if (!handOn(v->head.substr(0, end),
                std::string(kVisitorHeader) + ": " + secret_ + " " + v->address + "\r\n", &request))
      return refuse(v, "413 Content Too Large", "this web view takes no request bodies");
    v->head = std::move(request);
    queue(v);
  });
}

void WebFront::queue(const VisitorPtr& v) {
  if (passed_ < maxPassed_ && passedBy_[v->address] < kMaxPassedPerAddress) return pass(v);
  waiting_.push_back(v);
  v->timer.expires_after(kQueueDeadline);
  v->timer.async_wait([this, v](asio::error_code e) {
    if (!e && v->state == Visitor::State::Waiting)
      refuse(v, "503 Service Unavailable", "the web view is busy");
  });
}

void WebFront::wake() {
  for (auto i = waiting_.begin(); i != waiting_.end() && passed_ < maxPassed_;) {
    auto v = i->lock();
    if (!v || v->state != Visitor::State::Waiting) {
      i = waiting_.erase(i);
    } else if (passedBy_[v->address] < kMaxPassedPerAddress) {
      i = waiting_.erase(i);
      v->timer.cancel();
      pass(v);
    } else {
      ++i;
    }
  }
}

void WebFront::unpend(const VisitorPtr& v) {
  if (!v->pending) return;
  v->pending = false;
  auto& pending = pending_[v->address];
  pending.erase(v->inPending);
  if (pending.empty()) pending_.erase(v->address);
}

void WebFront::pass(const VisitorPtr& v) {
  unpend(v);
  v->state = Visitor::State::Passing;
  ++passed_;
  ++passedBy_[v->address];
  v->backend.async_connect(backend_, [this, v](asio::error_code ec) {
    if (v->state != Visitor::State::Passing) return;
    if (ec) return close(v);
    asio::async_write(v->backend, asio::buffer(v->head), [this, v](asio::error_code e, size_t) {
      if (v->state != Visitor::State::Passing) return;
      if (e) return close(v);
      v->head.clear();
      v->head.shrink_to_fit();
      v->relayed.resize(64 * 1024);
      relay(v);
      watchVisitor(v);
      checkStall(v);
    });
  });
}

void WebFront::relay(const VisitorPtr& v) {
  v->backend.async_read_some(asio::buffer(v->relayed), [this, v](asio::error_code ec, size_t n) {
    if (v->state != Visitor::State::Passing) return;
    if (ec) {
      // The answer is complete (one request per connection).
      asio::error_code ignored;
      v->socket.shutdown(tcp::socket::shutdown_send, ignored);
      return close(v);
    }
    v->writing = true;
    v->writeStarted = std::chrono::steady_clock::now();
    asio::async_write(v->socket, asio::buffer(v->relayed.data(), n),
                      [this, v](asio::error_code e, size_t) {
                        if (v->state != Visitor::State::Passing) return;
                        v->writing = false;
                        if (e) return close(v);
                        relay(v);
                      });
  });
}

// Whatever the visitor sends after its request is not read by anyone; this
// finds out when it goes, so that a page's stream ends with the page. (A
// client that only shuts down its sending side is taken as gone too:
// browsers do not, and the stream's thread is the dearer thing.)
void WebFront::watchVisitor(const VisitorPtr& v) {
  v->socket.async_read_some(asio::buffer(v->chunk), [this, v](asio::error_code ec, size_t) {
    if (v->state != Visitor::State::Passing) return;
    if (ec) return close(v);
    watchVisitor(v);
  });
}

// A visitor that stops reading would hold the library's thread, which
// writes the answer, for as long as it liked.
void WebFront::checkStall(const VisitorPtr& v) {
  v->timer.expires_after(kWriteStall / 2);
  v->timer.async_wait([this, v](asio::error_code e) {
    if (e || v->state != Visitor::State::Passing) return;
    if (v->writing && std::chrono::steady_clock::now() - v->writeStarted > kWriteStall)
      return close(v);
    checkStall(v);
  });
}

void WebFront::refuse(const VisitorPtr& v, const char* status, const char* message) {
  unpend(v);
  v->state = Visitor::State::Closing;
  v->head = std::string("HTTP/1.1 ") + status +
            "\r\nContent-Type: application/json; charset=utf-8\r\nConnection: "
            "close\r\nCache-Control: no-store\r\nContent-Length: " +
            std::to_string(std::string(message).size() + 12) + "\r\n\r\n{\"error\":\"" + message +
            "\"}";
  v->timer.expires_after(kHeaderDeadline);
  v->timer.async_wait([this, v](asio::error_code e) {
    if (!e) close(v);
  });
  asio::async_write(v->socket, asio::buffer(v->head), [this, v](asio::error_code e, size_t) {
    if (e || v->state != Visitor::State::Closing) return close(v);
    asio::error_code ignored;
    v->socket.shutdown(tcp::socket::shutdown_send, ignored);
    drain(v);
  });
}

// Closing with the rest of the request unread would reset the connection,
// and the visitor could lose the answer that says why.
void WebFront::drain(const VisitorPtr& v) {
  v->socket.async_read_some(asio::buffer(v->chunk), [this, v](asio::error_code ec, size_t) {
    if (v->state != Visitor::State::Closing) return;
    if (ec) return close(v);
    drain(v);
  });
}

void WebFront::close(VisitorPtr v) {
  if (v->state == Visitor::State::Closed) return;
  unpend(v);
  bool wasPassing = v->state == Visitor::State::Passing;
  v->state = Visitor::State::Closed;
  asio::error_code ignored;
  v->timer.cancel();
  v->socket.close(ignored);
  v->backend.close(ignored);
  all_.erase(v->inAll);
  if (wasPassing) {
    --passed_;
    if (--passedBy_[v->address] == 0) passedBy_.erase(v->address);
    if (!stopping_) wake();
  }
}

}  // namespace zeldev
