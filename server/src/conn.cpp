/*
 * Carries length-prefixed frames over one socket that starts plain and may switch to TLS midway.
 * Reads gather in a buffer, from which whole frames are handed to the server; sends gather in a
 * queue that is written out one batch at a time. The switch runs through both paths: upgrade()
 * stops reading, the go-ahead is flushed in plain, then the handshake runs, and only afterwards do
 * reads and writes resume through the TLS stream. Pending handlers hold a shared pointer, so the
 * object outlives close() until they have run.
 */
#include "conn.hpp"

namespace zeldev {

Conn::Conn(Server& s, asio::ip::tcp::socket socket, asio::ssl::context& ctx, Kind k, World* w)
    : server(s), kind(k), world(w), stream_(std::move(socket), ctx) {
    created = lastReceive = lastSend = lastWriteProgress = Clock::now();
    asio::error_code ec;
    // Asking for the address fails if the peer has already gone; the error code form avoids a
    // throw and the peer is logged as "?".
    auto ep = stream_.next_layer().remote_endpoint(ec);
    peer = ec ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port());
    stream_.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
}

void Conn::start() { readMore(); }

void Conn::readMore() {
    // No read may be pending during the handshake, or it would swallow the peer's TLS bytes.
    // handshake() calls this again once TLS is on.
    if (closed_ || tls == Tls::Upgrading) return;
    auto self = shared_from_this();
    auto handler = [self](const asio::error_code& ec, size_t n) { self->onRead(ec, n); };
    if (tls == Tls::On)
        stream_.async_read_some(asio::buffer(chunk_), handler);
    else
        stream_.next_layer().async_read_some(asio::buffer(chunk_), handler);
}

void Conn::onRead(const asio::error_code& ec, size_t n) {
    if (closed_) return;
    if (ec) {
        close(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ? "peer closed" : "read failed");
        return;
    }
    auto self = shared_from_this();  // a handler may drop the last other reference
    lastReceive = Clock::now();
    in_.append(chunk_.data(), n);
    size_t pos = 0;
    while (!closed_ && tls != Tls::Upgrading) {
        if (in_.size() - pos < 2) break;
        // The length is two bytes, high byte first, and excludes itself: 01 02 announces a body of
        // 258 bytes.
        size_t len = size_t(uint8_t(in_[pos])) << 8 | uint8_t(in_[pos + 1]);
        if (in_.size() - pos - 2 < len) {
            // Set only once per frame, so further partial reads do not make an unfinished frame
            // look younger.
            if (frameStart == Clock::time_point{}) frameStart = lastReceive;
            break;
        }
        frameStart = Clock::time_point{};
        // The window opens at a read at least a second after the last one opened, and frames
        // arriving in one read share its time. Empty frames count too, though they never reach the
        // server.
        if (lastReceive - rateWindow >= std::chrono::seconds(1)) {
            rateWindow = lastReceive;
            framesInWindow = 0;
        }
        if (++framesInWindow > server.options().maxMessagesPerSecond) {
            close("flooding");
            return;
        }
        const char* body = in_.data() + pos + 2;
        pos += 2 + len;
        if (len > 0) server.onFrame(self, body, len);
    }
    in_.erase(0, pos);
    if (closed_) return;
    if (tls == Tls::Upgrading) {
        // The peer starts its handshake only after our go-ahead, so anything
        // behind the request is not a client speaking this protocol.
        if (!in_.empty()) close("data after start-TLS request");
        return;
    }
    readMore();
}

void Conn::send(const std::string& frame) {
    if (closed_ || doomed_) return;
    if (backlog() + frame.size() > server.options().maxOutputBytes) {
        // The close is posted, not made here, so that a caller in the middle of its own work does
        // not have the connection torn down under it. Until it runs, doomed_ turns further sends
        // away.
        doomed_ = true;
        auto self = shared_from_this();
        asio::post(server.io(), [self] { self->close("output backlog over limit"); });
        return;
    }
    lastSend = Clock::now();
    // The drain clock starts with the first byte waiting, not at the last
    // write that finished long ago.
    if (!busy()) lastWriteProgress = lastSend;
    queued_ += frame;
    flush();
}

void Conn::flush() {
    if (writing_ || closed_ || queued_.empty()) return;
    if (tls == Tls::Upgrading && !handshakeAfterFlush_) return;  // handshake owns the socket
    // The batch being written must stay unchanged until the write completes, so new frames go to
    // the other string. With writing_ set, they wait for the handler to flush them.
    pending_.swap(queued_);
    writing_ = true;
    auto self = shared_from_this();
    auto done = [self](const asio::error_code& ec, size_t) {
        self->writing_ = false;
        if (self->closed_) return;
        if (ec) { self->close("write failed"); return; }
        self->pending_.clear();
        self->lastWriteProgress = Clock::now();
        // The handshake waits until nothing is queued, because plain bytes written after it began
        // would corrupt the TLS exchange.
        if (self->handshakeAfterFlush_ && self->queued_.empty()) {
            self->handshakeAfterFlush_ = false;
            self->handshake();
        } else {
            self->flush();
        }
    };
    if (tls == Tls::On)
        asio::async_write(stream_, asio::buffer(pending_), done);
    else
        asio::async_write(stream_.next_layer(), asio::buffer(pending_), done);
}

void Conn::upgrade(const std::string& goAhead) {
    if (closed_ || tls != Tls::Plain) return;
    tls = Tls::Upgrading;
    handshakeAfterFlush_ = true;
    lastSend = Clock::now();
    if (!busy()) lastWriteProgress = lastSend;
    queued_ += goAhead;
    flush();
}

void Conn::handshake() {
    auto self = shared_from_this();
    stream_.async_handshake(asio::ssl::stream_base::server, [self](const asio::error_code& ec) {
        if (self->closed_) return;
        if (ec) {
            self->server.log("%s: TLS handshake failed: %s", self->peer.c_str(), ec.message().c_str());
            self->close("TLS handshake failed");
            return;
        }
        self->tls = Tls::On;
        self->server.onTlsReady(self);
        self->readMore();
        self->flush();
    });
}

void Conn::close(const char* why) {
    if (closed_) return;
    // Set before anything else, so a repeated close() does nothing, even from within onClosed(),
    // and handlers of cancelled operations return at once.
    closed_ = true;
    asio::error_code ec;
    stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    stream_.next_layer().close(ec);
    server.log("%s: %s connection closed (%s)", peer.c_str(), kind == Kind::Universe ? "universe" : "world", why);
    server.onClosed(*this);
}

}  // namespace zeldev
