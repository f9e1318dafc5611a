// SPDX-License-Identifier: Apache-2.0
#include "connection.hpp"

#include "protocol.hpp"

namespace zeldev {

// Moves length-prefixed frames between one socket and a listener, plain or over TLS. Each read
// lands in chunk_, is appended to in_ and cut into frames for onFrame; output collects in queued_
// and moves to pending_ for the single write in flight. The asynchronous handlers hold a shared
// pointer, so the object must already be owned by one when start() is called. A hold, a spent turn
// or a TLS upgrade stops reading, and whatever ends that state starts it again. Failures end in
// close(), which reports to the listener once.
Connection::Connection(asio::ip::tcp::socket socket, asio::ssl::context& ctx, const char* kind,
                       ConnectionEvents& events, const Limits& limits, const Clock& clock,
                       const Log& log)
    : stream_(std::move(socket), ctx),
      kind_(kind),
      events_(events),
      limits_(limits),
      clock_(clock),
      log_(log) {
  created_ = lastReceive_ = lastSend_ = lastWriteProgress_ = clock_.now();
  asio::error_code ec;
  // The address is read now because a closed socket can no longer give it, and close() still logs
  // it. A peer that has already gone leaves "?".
  auto ep = stream_.next_layer().remote_endpoint(ec);
  peer_ = ec ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port());
  stream_.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
}

void Connection::start() { readMore(); }

void Connection::readMore() {
  // Only one read may be outstanding, since all of them fill chunk_.
  if (closed_ || held_ || reading_ || yielding_ || tls_ == Tls::Upgrading) return;
  reading_ = true;
  auto self = shared_from_this();
  auto handler = [self](const asio::error_code& ec, size_t n) { self->onRead(ec, n); };
  if (tls_ == Tls::On)
    stream_.async_read_some(asio::buffer(chunk_), handler);
  else
    stream_.next_layer().async_read_some(asio::buffer(chunk_), handler);
}

void Connection::onRead(const asio::error_code& ec, size_t n) {
  reading_ = false;
  if (closed_) return;
  if (ec) {
    // A TLS peer that drops the connection without a closing alert shows up as stream_truncated,
    // which counts as an ordinary close.
    bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    close(eof ? "peer closed" : "read failed");
    return;
  }
  auto self = shared_from_this();  // a listener may drop the last other reference
  lastReceive_ = clock_.now();
  in_.append(chunk_.data(), n);
  resume();
}

void Connection::resume() {
  if (!takeFrames()) return;
  if (tls_ == Tls::Upgrading) {
    // The peer starts its handshake only after our go-ahead, so anything
    // behind the request is not a client speaking this protocol.
    if (!in_.empty()) close("data after start-TLS request");
    return;
  }
  readMore();
}

// What is held stays in the socket's buffer, where TCP makes the sender
// wait, rather than in ours.
void Connection::hold(bool held) {
  if (closed_ || held == held_) return;
  held_ = held;
  if (held) return;
  auto self = shared_from_this();
  // Posted, not called, because a listener may release the hold from inside onFrame, while
  // takeFrames is still walking in_.
  asio::post(stream_.get_executor(), [self] {
    if (!self->closed_ && !self->held_) self->resume();
  });
}

// Hands every complete frame to the listener; false once closed, or when
// the rest waits for its turn.
bool Connection::takeFrames() {
  // One read can bring hundreds of frames. Past this much of the thread the
  // rest waits behind everyone else's turn, and nothing more is read.
  constexpr auto kTurn = std::chrono::milliseconds(2);
  auto start = std::chrono::steady_clock::now();
  size_t pos = 0;
  while (!closed_ && !held_ && tls_ != Tls::Upgrading && in_.size() - pos >= 2) {
    // With pos at 0 no frame has been taken yet, so a turn that finds a complete frame takes at
    // least one. The taken bytes are erased before leaving, or they would be handed over twice.
    if (pos > 0 && std::chrono::steady_clock::now() - start > kTurn) {
      in_.erase(0, pos);
      yielding_ = true;
      auto self = shared_from_this();
      asio::post(stream_.get_executor(), [self] {
        self->yielding_ = false;
        if (!self->closed_ && !self->held_) self->resume();
      });
      return false;
    }
    // Big-endian length without the header itself: bytes 01 02 give 258, so the frame is complete
    // at 260 bytes.
    size_t len = size_t(uint8_t(in_[pos])) << 8 | uint8_t(in_[pos + 1]);
    if (in_.size() - pos - 2 < len) {
      // Set once per frame, so a peer trickling bytes does not push back the stall limit.
      if (frameStart_ == Clock::time_point{}) frameStart_ = lastReceive_;
      break;
    }
    frameStart_ = Clock::time_point{};
    if (lastReceive_ - rateWindow_ >= std::chrono::seconds(1)) {
      rateWindow_ = lastReceive_;
      framesInWindow_ = 0;
    }
    // Heartbeats and empty frames count too. With a limit of 100, the 101st frame in a window
    // closes the connection.
    if (++framesInWindow_ > limits_.maxMessagesPerSecond) {
      close("flooding");
      return false;
    }
    const char* body = in_.data() + pos + 2;
    pos += 2 + len;
    // body points into in_, so a listener must copy what it keeps beyond the call.
    if (len > 0 && uint8_t(body[0]) != kHeartbeat) events_.onFrame(*this, body, len);
  }
  in_.erase(0, pos);
  return !closed_;
}

void Connection::tick(Clock::time_point now, bool ready, const char* notReady) {
  using std::chrono::seconds;
  if (closed_) return;
  if (frameStart_ != Clock::time_point{} && now - frameStart_ > seconds(limits_.stallSeconds))
    close("incoming frame stalled");
  else if (busy() && now - lastWriteProgress_ > seconds(limits_.stallSeconds))
    close("not reading its output");
  else if (now - lastReceive_ > seconds(limits_.idleSeconds))
    close("idle");
  else if (!ready && now - created_ > seconds(limits_.handshakeSeconds))
    close(notReady);
  else if (ready && !busy() && now - lastSend_ >= seconds(limits_.keepAliveSeconds))
    send(Writer(kHeartbeat).i32(0).frame());
}

void Connection::send(const std::string& frames) {
  if (closed_ || doomed_) return;
  // The whole call is refused, not a part of it: with a limit of 1000 and 900 waiting, 100 bytes
  // fit and 101 doom the connection.
  if (backlog() + frames.size() > limits_.maxOutputBytes) {
    doomed_ = true;
    auto self = shared_from_this();
    asio::post(stream_.get_executor(), [self] { self->close("output backlog over limit"); });
    return;
  }
  queue(frames);
  flush();
}

void Connection::sendStream(std::function<bool(std::string&)> more) {
  if (closed_ || doomed_) return;
  lastSend_ = clock_.now();
  // Checked before the push, because busy() counts streams_ as well.
  if (!busy()) lastWriteProgress_ = lastSend_;
  streams_.push_back(std::move(more));
  flush();
}

void Connection::queue(const std::string& frames) {
  lastSend_ = clock_.now();
  // The drain clock starts with the first byte waiting, not at the last
  // write that finished long ago.
  if (!busy()) lastWriteProgress_ = lastSend_;
  queued_ += frames;
  if (tap_) tap_(frames.data(), frames.size());
}

void Connection::flush() {
  if (writing_ || closed_) return;
  if (tls_ == Tls::Upgrading && !handshakeAfterFlush_) return;  // handshake owns the socket
  // A stream's next piece is made only once the last has gone out.
  constexpr size_t kPiece = 32 * 1024;
  while (queued_.size() < kPiece && !streams_.empty() && !handshakeAfterFlush_) {
    bool more = false;
    size_t before = queued_.size();
    try {
      more = streams_.front()(queued_);
      // Only the bytes this piece added go to the tap; queue() has already shown it the others.
      if (tap_ && queued_.size() > before) tap_(queued_.data() + before, queued_.size() - before);
    } catch (const std::exception& e) {
      log_("%s: answer failed: %s", peer_.c_str(), e.what());
      close("answer failed");
      return;
    }
    if (!more) streams_.pop_front();
  }
  if (queued_.empty()) return;
  // pending_ is empty here and must stay untouched until done runs, because the write reads from
  // it.
  pending_.swap(queued_);
  writing_ = true;
  auto self = shared_from_this();
  auto done = [self](const asio::error_code& ec, size_t) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) {
      self->close("write failed");
      return;
    }
    self->pending_.clear();
    self->lastWriteProgress_ = self->clock_.now();
    if (self->handshakeAfterFlush_ && self->queued_.empty()) {
      self->handshakeAfterFlush_ = false;
      self->handshake();
    } else {
      self->flush();
    }
  };
  if (tls_ == Tls::On)
    asio::async_write(stream_, asio::buffer(pending_), done);
  else
    asio::async_write(stream_.next_layer(), asio::buffer(pending_), done);
}

void Connection::upgrade(const std::string& goAhead) {
  if (closed_ || tls_ != Tls::Plain) return;
  tls_ = Tls::Upgrading;
  // Lets flush() through although tls_ is already Upgrading; the handshake begins once queued_ has
  // drained.
  handshakeAfterFlush_ = true;
  queue(goAhead);
  flush();
}

void Connection::handshake() {
  auto self = shared_from_this();
  stream_.async_handshake(asio::ssl::stream_base::server, [self](const asio::error_code& ec) {
    if (self->closed_) return;
    if (ec) {
      self->log_("%s: TLS handshake failed: %s", self->peer_.c_str(), ec.message().c_str());
      self->close("TLS handshake failed");
      return;
    }
    self->tls_ = Tls::On;
    // The listener hears of TLS before the first encrypted frame can reach it.
    self->events_.onTlsReady(*self);
    self->readMore();
    self->flush();
  });
}

void Connection::close(const char* why) {
  if (closed_) return;
  // Set first, so that a listener calling close() or send() from onClosed finds nothing to do.
  closed_ = true;
  streams_.clear();
  asio::error_code ec;
  stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream_.next_layer().close(ec);
  log_("%s: %s connection closed (%s)", peer_.c_str(), kind_, why);
  events_.onClosed(*this);
}

}  // namespace zeldev
