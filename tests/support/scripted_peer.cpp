// SPDX-License-Identifier: Apache-2.0
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef ZELTEST_PKI_DIR
// Used when the build defines no directory. It is relative, so it depends on the working
// directory.
#define ZELTEST_PKI_DIR ".deps/pki"
#endif

namespace zeltest {

namespace {

using Bytes = std::vector<uint8_t>;

// Compared with the first byte of a body, which carries the message type.
constexpr uint8_t kStartTls = 39;
constexpr uint8_t kHeartbeat = 28;

// ERR_get_error removes what it returns, so this empties the calling thread's queue, oldest error
// first. A second call in a row gives an empty string.
std::string opensslErrors() {
  std::string all;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!all.empty()) all += "; ";
    all += buf;
  }
  return all;
}

}  // namespace

std::string pkiFile(const char* name) { return std::string(ZELTEST_PKI_DIR) + "/" + name; }

// Two lower-case digits per byte with single spaces between: the bytes 10 and 255 give "0a ff".
std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// The integer and float writers append in network byte order and return the builder, so calls
// chain in the order of the fields.
BodyBuilder& BodyBuilder::u8(uint8_t v) {
  body_.push_back(v);
  return *this;
}
BodyBuilder& BodyBuilder::u16(uint16_t v) {
  // High byte first: 0x1234 is appended as 12 34.
  body_.push_back(uint8_t(v >> 8));
  body_.push_back(uint8_t(v));
  return *this;
}
// The conversion to unsigned keeps the two's complement bits: -2 becomes 0xfffe and is written as
// ff fe.
BodyBuilder& BodyBuilder::i16(int16_t v) { return u16(uint16_t(v)); }
BodyBuilder& BodyBuilder::u32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) body_.push_back(uint8_t(v >> shift));
  return *this;
}
BodyBuilder& BodyBuilder::i32(int32_t v) { return u32(uint32_t(v)); }
BodyBuilder& BodyBuilder::f32(float v) {
  uint32_t bits;
  static_assert(sizeof bits == sizeof v, "IEEE single expected");
  // Copies the bit pattern without breaking the aliasing rules. 1.0f has the bits 0x3f800000 and
  // goes out as 3f 80 00 00.
  std::memcpy(&bits, &v, sizeof bits);
  return u32(bits);
}
BodyBuilder& BodyBuilder::f64(double v) {
  uint64_t bits;
  static_assert(sizeof bits == sizeof v, "IEEE double expected");
  std::memcpy(&bits, &v, sizeof bits);
  for (int shift = 56; shift >= 0; shift -= 8) body_.push_back(uint8_t(bits >> shift));
  return *this;
}
BodyBuilder& BodyBuilder::str(const std::string& s) {
  // The length prefix is one byte, so 256 would wrap to 0. The check comes first, so a throw
  // leaves the body unchanged. "ab" becomes 02 61 62.
  if (s.size() > 255) throw std::length_error("BodyBuilder::str: longer than 255 bytes");
  u8(uint8_t(s.size()));
  return raw(s.data(), s.size());
}
BodyBuilder& BodyBuilder::lstr(const std::string& s) {
  // Same layout as str() with a two-byte length: "ab" becomes 00 02 61 62.
  if (s.size() > 65535) throw std::length_error("BodyBuilder::lstr: longer than 65535 bytes");
  u16(uint16_t(s.size()));
  return raw(s.data(), s.size());
}
BodyBuilder& BodyBuilder::raw(const Bytes& b) { return raw(b.data(), b.size()); }
// Adds no length prefix; str() and lstr() write theirs before calling this.
BodyBuilder& BodyBuilder::raw(const void* data, size_t size) {
  auto p = static_cast<const uint8_t*>(data);
  body_.insert(body_.end(), p, p + size);
  return *this;
}

// Puts the body length in front as two bytes, high byte first: 300 bytes get the header 01 2c, and
// an empty body becomes 00 00.
Bytes frame(const Bytes& body) {
  if (body.size() > 65535) throw std::length_error("frame: body longer than 65535 bytes");
  Bytes f;
  f.reserve(body.size() + 2);
  f.push_back(uint8_t(body.size() >> 8));
  f.push_back(uint8_t(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// One thread runs the poll loop and owns the connections and their TLS sessions. Test threads
// reach them only through call(), which queues a closure and wakes the loop. Received bodies and
// connection results travel back under mu, with cv signalling changes.
struct ScriptedPeer::Impl {
  // A connection starts Off, moves to Handshaking once the go-ahead is queued, and ends Up or
  // Failed. Failed also follows directly from Off when no session can be created. There is no way
  // back to Off on the same connection.
  enum class Tls { Off, Handshaking, Up, Failed };

  // One client connection; touched by the peer thread only.
  struct Conn {
    int fd = -1;
    Bytes in;          // plaintext not yet cut into frames
    Bytes out;         // wire bytes the socket has not taken yet
    Bytes appPending;  // plaintext waiting for the handshake to finish
    Tls tls = Tls::Off;
    SSL* ssl = nullptr;
    BIO* rbio = nullptr;  // owned by ssl
    BIO* wbio = nullptr;  // owned by ssl
    // Closing is deferred to the poll loop so that nested handlers never
    // see their connection vanish under them.
    bool dead = false;
    std::string deadReason;
    // Set once the connection is closing: peer-side closes linger until
    // the queued bytes are out and the client has seen our FIN, because
    // closing with unread input would reset the stream and could destroy
    // replies the client has not read yet.
    bool eof = false;
    // broken records a socket error, after which lingering is pointless. writeShut keeps shutdown
    // from being called twice.
    bool broken = false;
    bool writeShut = false;
    std::chrono::steady_clock::time_point lingerUntil;
    ~Conn() {
      if (ssl) SSL_free(ssl);
      if (fd >= 0) ::close(fd);
    }
  };

  PeerOptions opt;
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  int wakeFd = -1;
  uint16_t port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};

  // Guards the fields from bodies down to responder. It is not recursive, so code holding it must
  // not call helpers such as dropConn or failTls, which lock it themselves.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> bodies;
  std::deque<std::function<void()>> commands;
  bool connected = false;
  bool tlsDone = false;
  bool tlsFailed = false;
  std::string tlsVersion;
  std::string tlsError;
  std::string tlsServerName;
  int accepted = 0;
  int heartbeats = 0;
  // Pairs of message type and reply body. Each pair is used once, and pairs for the same type are
  // used in the order they were added.
  std::deque<std::pair<uint8_t, Bytes>> replyRules;
  ScriptedPeer::Responder responder;

  std::unique_ptr<Conn> conn;  // peer thread only
  // While a responder runs, the frame cutter is mid-buffer: commands it
  // issues must not close the connection or take its input from under it.
  bool inResponder = false;                    // peer thread only
  std::vector<std::unique_ptr<Conn>> closing;  // peer thread only

  explicit Impl(PeerOptions o) : opt(std::move(o)) {}

  ~Impl() {
    // The thread does not exist if set-up threw. Otherwise it must be joined before anything is
    // released, because it still uses the descriptors and connections. Closing connections get no
    // further linger time here.
    if (thread.joinable()) {
      stopping = true;
      wake();
      thread.join();
    }
    conn.reset();
    closing.clear();
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
    if (ctx) SSL_CTX_free(ctx);
  }

  void setUpTls() {
    if (opt.tlsMode == TlsMode::None) return;
    const char* prefix = opt.tlsMode == TlsMode::Universe ? "universe" : "world";
    // Files named by the test win; empty names fall back to the set matching the mode. Only opt is
    // changed, before the thread starts reading it.
    if (opt.certChainFile.empty())
      opt.certChainFile = pkiFile((std::string(prefix) + "-server-chain.pem").c_str());
    if (opt.keyFile.empty()) opt.keyFile = pkiFile((std::string(prefix) + "-server.key").c_str());

    ERR_clear_error();
    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::runtime_error("SSL_CTX_new: " + opensslErrors());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // 0 lifts the upper limit to the highest version the OpenSSL library supports; otherwise both
    // bounds are TLS 1.2.
    SSL_CTX_set_max_proto_version(ctx, opt.maxTls13 ? 0 : TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, opt.certChainFile.c_str()) != 1)
      throw std::runtime_error("cannot load certificate chain " + opt.certChainFile + ": " +
                               opensslErrors());
    if (SSL_CTX_use_PrivateKey_file(ctx, opt.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot load key " + opt.keyFile + ": " + opensslErrors());
    if (SSL_CTX_check_private_key(ctx) != 1)
      throw std::runtime_error("key " + opt.keyFile + " does not match " + opt.certChainFile);
  }

  void setUpSockets() {
    // Non-blocking matters: run() reads this descriptor until a read fails, which would hang on a
    // blocking one.
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel choose a free port, so several peers can run side by side.
    // getsockname below reads the chosen number.
    addr.sin_port = 0;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd, 8) != 0)
      throw std::runtime_error(std::string("bind/listen: ") + std::strerror(errno));
    socklen_t len = sizeof addr;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }

  void wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wakeFd, &one, sizeof one);
    (void)r;  // a full counter already means "wake up"
  }

  // Runs fn on the peer thread and waits for its result. The peer thread
  // never waits for the test thread, so the bound only guards against a
  // bug in the peer itself.
  bool call(std::function<bool()> fn) {
    // A responder already runs on the peer thread. Queuing the closure and waiting would block the
    // only thread able to run it.
    if (std::this_thread::get_id() == thread.get_id()) return fn();  // from a responder
    // Shared between this call and the queued closure, since either may finish first: after a
    // timeout the closure can still be waiting in the queue. It also keeps the closure copyable,
    // as std::function requires, although a promise is not.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return false;
      commands.push_back([fn = std::move(fn), done] { done->set_value(fn()); });
    }
    wake();
    // A timeout does not withdraw the command, so false here means that no result came in time,
    // not that fn will never run.
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
    try {
      return result.get();
    } catch (const std::future_error&) {
      return false;  // dropped unrun because the peer is stopping
    }
  }

  // ---- peer thread ----

  void run() {
    std::vector<pollfd> fds;
    while (!stopping) {
      fds.clear();
      // Slot 0 is the wake descriptor and slot 1 the listener. Slot 2 is the current connection if
      // there is one, and the closing ones follow from firstClosing in the order of closing.
      fds.push_back({wakeFd, POLLIN, 0});
      fds.push_back({listenFd, POLLIN, 0});
      // Remembered so that the events can be matched to the same connection after commands have
      // run. POLLOUT is requested only while out holds bytes, because an idle socket is writable
      // and would make poll return at once each round.
      Conn* polled = conn.get();
      if (polled)
        fds.push_back({polled->fd, short(POLLIN | (polled->out.empty() ? 0 : POLLOUT)), 0});
      const size_t firstClosing = fds.size();
      int timeoutMs = -1;
      auto now = std::chrono::steady_clock::now();
      for (auto& c : closing) {
        fds.push_back({c->fd, short(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c->lingerUntil - now);
        // The cast to milliseconds rounds down, so one is added: with 0.4 ms left the timeout is
        // 1, not 0, which would spin until the deadline.
        int ms = int(std::max<long long>(0, left.count()) + 1);
        if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
      }
      if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "ScriptedPeer: poll: %s\n", std::strerror(errno));
        break;
      }
      if (fds[0].revents) {
        uint64_t count;
        // One successful read resets the eventfd counter, however many wakes it collected; the
        // next read fails with EAGAIN and ends the loop.
        while (::read(wakeFd, &count, sizeof count) > 0) {
        }
        runCommands();
        if (stopping) break;
      }
      // A command may have closed the polled connection; its revents
      // then belong to a descriptor that has moved to closing.
      if (polled && conn.get() == polled) {
        short ev = fds[2].revents;
        // Hang-ups and errors are also read, so that recv drains what is left and then reports the
        // end or the cause.
        if (ev & (POLLIN | POLLHUP | POLLERR)) readConn();
        // Checked again because readConn may have marked the connection dead.
        if (conn && !conn->dead && (ev & POLLOUT)) flush(*conn);
        reapDead();
      }
      // Connections retired in this round were not polled: skip them.
      for (size_t i = firstClosing; i < fds.size(); ++i)
        serviceClosing(*closing[i - firstClosing], fds[i].revents);
      // Erasing shifts the indexes that tie closing to fds, so it waits until the events of this
      // round have been used.
      sweepClosing();
      // Accepting comes last: the old connection's input has been handled before a new one can
      // replace it, and the new one is first polled in the next round.
      if (fds[1].revents & POLLIN) acceptConn();
    }
    std::lock_guard<std::mutex> lock(mu);
    // Wake anyone blocked in call(): their commands will never run.
    commands.clear();
  }

  // Input from a connection being closed is read and thrown away; reading goes on only to notice
  // the client's end of stream or an error.
  void serviceClosing(Conn& c, short ev) {
    if (ev & POLLOUT) flush(c);
    if (ev & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t scratch[16384];
      for (;;) {
        ssize_t n = ::recv(c.fd, scratch, sizeof scratch, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0)
          c.eof = true;
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
          c.broken = true;
        break;
      }
    }
    shutWhenFlushed(c);
  }

  // Sends our FIN once nothing is queued. With bytes still in out it does nothing, and
  // serviceClosing tries again after later flushes.
  void shutWhenFlushed(Conn& c) {
    if (!c.writeShut && c.out.empty() && !c.broken) {
      ::shutdown(c.fd, SHUT_WR);
      c.writeShut = true;
    }
  }

  void sweepClosing() {
    auto now = std::chrono::steady_clock::now();
    // The index stays put after an erase, because the next element has moved into that place.
    for (size_t i = 0; i < closing.size();) {
      Conn& c = *closing[i];
      if (c.broken || (c.eof && c.out.empty()) || now >= c.lingerUntil)
        closing.erase(closing.begin() + long(i));
      else
        ++i;
    }
  }

  void runCommands() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Commands run outside the lock, since they may take mu themselves. Any queued meanwhile
      // wait for the next round, which their wake() starts.
      batch.swap(commands);
    }
    for (auto& c : batch) {
      c();
      reapDead();
    }
  }

  void acceptConn() {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The pending client may be gone already; poll reports the next one.
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // One connection at a time: a client that reconnects has dropped its
    // previous socket already, and anything it still held was read above.
    if (conn) dropConn("replaced by a new connection");
    conn = std::make_unique<Conn>();
    conn->fd = fd;
    std::lock_guard<std::mutex> lock(mu);
    // The count runs over the peer's whole life, while the TLS results are reset here so that
    // waitTlsDone() speaks of the newest connection.
    ++accepted;
    connected = true;
    tlsDone = tlsFailed = false;
    tlsVersion.clear();
    tlsError.clear();
    tlsServerName.clear();
    cv.notify_all();
  }

  void markDead(const std::string& why) {
    // The first reason is kept; later failures on the same connection do not overwrite it.
    if (conn && !conn->dead) {
      conn->dead = true;
      conn->deadReason = why;
    }
  }

  void reapDead() {
    if (conn && conn->dead) dropConn(conn->deadReason);
  }

  void dropConn(std::string why) {  // by value: it may be the dying conn's own reason
    if (!conn) return;
    // Read before conn is moved away. After failTls the state is Failed, so the more exact error
    // it stored is not overwritten below.
    bool midHandshake = conn->tls == Tls::Handshaking;
    std::unique_ptr<Conn> old = std::move(conn);
    // Encrypted output already sits in out, so the session is not needed for lingering. SSL_free
    // releases both BIOs with it.
    if (old->ssl) {
      SSL_free(old->ssl);
      old->ssl = nullptr;
    }
    // Lingers only if the socket still works and there is something to send or a FIN to wait for.
    // Otherwise old is destroyed, and its socket closed, when this function returns.
    if (!old->broken && !(old->eof && old->out.empty())) {
      old->lingerUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      shutWhenFlushed(*old);
      closing.push_back(std::move(old));
    }
    std::lock_guard<std::mutex> lock(mu);
    connected = false;
    if (midHandshake) {
      tlsDone = true;
      tlsFailed = true;
      tlsError = why;
    }
    cv.notify_all();
  }

  void readConn() {
    uint8_t buf[16384];
    // Tested on each round, because handling the bytes can mark the connection dead. The loop
    // reads until the socket would block.
    while (conn && !conn->dead) {
      ssize_t n = ::recv(conn->fd, buf, sizeof buf, 0);
      if (n > 0) {
        onBytes(buf, size_t(n));
      } else if (n == 0) {
        conn->eof = true;
        markDead("peer closed");
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else {
        conn->broken = true;
        markDead(std::string("recv: ") + std::strerror(errno));
      }
    }
  }

  void onBytes(const uint8_t* data, size_t size) {
    // Plain bytes go straight to the frame cutter; during and after the handshake they pass
    // through OpenSSL first. After a failed handshake they are dropped.
    if (conn->tls == Tls::Off) {
      conn->in.insert(conn->in.end(), data, data + size);
      cutFrames();
    } else if (conn->tls != Tls::Failed) {
      BIO_write(conn->rbio, data, int(size));
      pumpTls();
    }
  }

  // Delivers each complete frame and keeps the remainder for the next read. From 00 01 1c 00 it
  // delivers the one-byte body 1c and keeps the last 00, which is half of the next header.
  void cutFrames() {
    Conn* c = conn.get();
    size_t pos = 0;
    while (!c->dead && c->in.size() - pos >= 2) {
      size_t len = size_t(c->in[pos]) << 8 | c->in[pos + 1];
      if (c->in.size() - pos - 2 < len) break;
      Bytes body(c->in.begin() + pos + 2, c->in.begin() + pos + 2 + len);
      pos += 2 + len;
      // Taken before deliver(), which may start TLS, either automatically or through the
      // responder.
      bool wasPlain = c->tls == Tls::Off;
      deliver(std::move(body));
      if (wasPlain && c->tls != Tls::Off) {
        // The go-ahead switched the stream: whatever follows belongs
        // to the handshake, not to the plain framing.
        Bytes rest(c->in.begin() + pos, c->in.end());
        // Emptied before pumpTls(), which appends decrypted bytes to the same buffer and calls
        // this method again.
        c->in.clear();
        if (!rest.empty()) BIO_write(c->rbio, rest.data(), int(rest.size()));
        pumpTls();
        return;
      }
    }
    c->in.erase(c->in.begin(), c->in.begin() + pos);
  }

  // Replies leave in a fixed order: the TLS go-ahead, then the matching rule's reply, then
  // whatever the responder returns. The body is queued for nextBody() in either case.
  void deliver(Bytes body) {
    // Such a heartbeat is only counted: it reaches neither the body queue, the reply rules nor the
    // responder.
    if (opt.dropHeartbeats && !body.empty() && body[0] == kHeartbeat) {
      std::lock_guard<std::mutex> lock(mu);
      ++heartbeats;
      return;
    }
    bool isStartTls = body.size() == 1 && body[0] == kStartTls;
    std::vector<Bytes> replies;
    ScriptedPeer::Responder respond;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!body.empty()) {
        for (auto it = replyRules.begin(); it != replyRules.end(); ++it) {
          if (it->first == body[0]) {
            replies.push_back(std::move(it->second));
            // A rule answers one message. The break is needed as well, since erasing invalidates
            // the iterator.
            replyRules.erase(it);
            break;
          }
        }
      }
      // Copied under the lock and called outside it, so the responder may use methods that lock
      // mu, such as replyTo() or setResponder(). The body is then copied into the queue because
      // the responder still needs it.
      respond = responder;
      if (respond) {
        bodies.push_back(body);
      } else {
        bodies.push_back(std::move(body));
      }
      cv.notify_all();
    }
    // Comes before the replies, so that they are held back for the handshake and leave encrypted
    // instead of in plain text.
    if (isStartTls && opt.autoStartTls) goAhead();
    if (respond) {
      inResponder = true;
      // An exception must not leave the peer thread, as that would end the process. A rule's reply
      // collected earlier is still sent.
      try {
        for (Bytes& r : respond(body)) replies.push_back(std::move(r));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "ScriptedPeer: responder threw: %s\n", e.what());
      }
      inResponder = false;
    }
    for (const Bytes& r : replies) {
      // frame() would throw on this size, outside the try block, so the reply is skipped with a
      // message.
      if (r.size() > 65535) {
        std::fprintf(stderr, "ScriptedPeer: reply of %zu bytes does not fit a frame\n", r.size());
        continue;
      }
      writeApp(frame(r));
    }
  }

  // In Universe mode the answer is the frame 00 01 27; otherwise a status byte follows, as in 00
  // 02 27 00. A status other than 0 leaves the connection in plain text, yet the method still
  // returns true because the answer was queued.
  bool goAhead() {
    if (!conn || conn->dead || conn->tls != Tls::Off || opt.tlsMode == TlsMode::None) return false;
    if (opt.tlsMode == TlsMode::Universe) {
      queueOut(frame({kStartTls}));
      startTls();
    } else {
      queueOut(frame({kStartTls, opt.worldStatus}));
      if (opt.worldStatus == 0) startTls();
    }
    return true;
  }

  void startTls() {
    Conn* c = conn.get();
    ERR_clear_error();
    c->ssl = SSL_new(ctx);
    c->rbio = BIO_new(BIO_s_mem());
    c->wbio = BIO_new(BIO_s_mem());
    // The BIOs do not belong to the session until SSL_set_bio, so each part is freed on its own.
    // The pointers are cleared because failTls drains wbio if it is set.
    if (!c->ssl || !c->rbio || !c->wbio) {
      if (c->rbio) BIO_free(c->rbio);
      if (c->wbio) BIO_free(c->wbio);
      if (c->ssl) SSL_free(c->ssl);
      c->ssl = nullptr;
      c->rbio = c->wbio = nullptr;
      failTls("cannot create TLS session: " + opensslErrors());
      return;
    }
    // An empty read BIO means "more to come", not end of stream.
    BIO_set_mem_eof_return(c->rbio, -1);
    SSL_set_bio(c->ssl, c->rbio, c->wbio);
    // The peer is the server, so the handshake waits for the client's first message.
    SSL_set_accept_state(c->ssl);
    c->tls = Tls::Handshaking;
  }

  // Records the outcome for waitTlsDone() and marks the connection dead. The alert is moved to out
  // first, and lingering then gives it time to arrive.
  void failTls(const std::string& why) {
    Conn* c = conn.get();
    c->tls = Tls::Failed;
    if (c->wbio) drainWbio();  // let the client see our alert
    markDead("TLS handshake failed");
    std::lock_guard<std::mutex> lock(mu);
    tlsDone = true;
    tlsFailed = true;
    tlsError = why;
    cv.notify_all();
  }

  // Runs after new bytes were put into rbio. It advances the handshake as far as they allow, then
  // decrypts what it can and cuts frames; a single call may do both when application data follows
  // the last handshake message.
  void pumpTls() {
    Conn* c = conn.get();
    if (c->tls == Tls::Handshaking) {
      ERR_clear_error();
      int r = SSL_do_handshake(c->ssl);
      if (r == 1) {
        c->tls = Tls::Up;
        drainWbio();
        const char* name = SSL_get_servername(c->ssl, TLSEXT_NAMETYPE_host_name);
        {
          std::lock_guard<std::mutex> lock(mu);
          tlsDone = true;
          tlsVersion = SSL_get_version(c->ssl);
          tlsServerName = name ? name : "";
          cv.notify_all();
        }
        if (!c->appPending.empty()) {
          Bytes pending;
          // The state is already Up, so writeApp encrypts these bytes now instead of holding them
          // again.
          pending.swap(c->appPending);
          writeApp(pending);
        }
      } else {
        int err = SSL_get_error(c->ssl, r);
        // The handshake needs more from the client. What OpenSSL has produced so far must be sent
        // first, or both sides would wait for each other.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          drainWbio();
          return;
        }
        std::string why = opensslErrors();
        if (why.empty()) why = "handshake error " + std::to_string(err);
        failTls(why);
        return;
      }
    }
    if (c->tls != Tls::Up) return;
    uint8_t buf[16384];
    for (;;) {
      ERR_clear_error();
      int r = SSL_read(c->ssl, buf, sizeof buf);
      if (r > 0) {
        c->in.insert(c->in.end(), buf, buf + r);
        continue;
      }
      int err = SSL_get_error(c->ssl, r);
      // WANT_READ means rbio is used up. ZERO_RETURN is the client's close_notify, which leaves
      // the connection in place until the TCP stream ends as well.
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN)
        markDead("TLS read failed: " + opensslErrors());
      break;
    }
    // Reading can also produce output, such as an alert, so wbio is emptied before the frames are
    // handled.
    drainWbio();
    cutFrames();
  }

  void drainWbio() {
    Conn* c = conn.get();
    uint8_t buf[16384];
    while (BIO_ctrl_pending(c->wbio) > 0) {
      int n = BIO_read(c->wbio, buf, sizeof buf);
      if (n <= 0) break;
      queueOut(Bytes(buf, buf + n));
    }
  }

  // Sends bytes according to the TLS state: plain when Off, stored during the handshake, encrypted
  // when Up. True means accepted for sending, not received by the client.
  bool writeApp(const Bytes& bytes) {
    Conn* c = conn.get();
    if (!c || c->dead) return false;
    switch (c->tls) {
      case Tls::Off: queueOut(bytes); return true;
      case Tls::Handshaking:
        c->appPending.insert(c->appPending.end(), bytes.begin(), bytes.end());
        return true;
      case Tls::Up:
        if (!bytes.empty()) {
          // Memory BIOs never push back, so one write takes it all.
          ERR_clear_error();
          if (SSL_write(c->ssl, bytes.data(), int(bytes.size())) <= 0) {
            markDead("TLS write failed: " + opensslErrors());
            return false;
          }
          drainWbio();
        }
        return true;
      case Tls::Failed: return false;
    }
    return false;
  }

  // Takes bytes exactly as they go on the wire, with no encryption. Appending before flushing
  // keeps them behind anything the socket has not taken yet.
  void queueOut(const Bytes& bytes) {
    conn->out.insert(conn->out.end(), bytes.begin(), bytes.end());
    flush(*conn);
  }

  // Sends until the socket would block and keeps the rest: if 6 of 10 bytes are taken, 4 stay in
  // out and the loop then polls for POLLOUT.
  void flush(Conn& c) {
    size_t sent = 0;
    while (sent < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + sent, c.out.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          c.broken = true;
          // This also serves connections in closing, whose errors must not mark the current one
          // dead.
          if (&c == conn.get()) markDead(std::string("send: ") + std::strerror(errno));
        }
        break;
      }
    }
    c.out.erase(c.out.begin(), c.out.begin() + long(sent));
  }
};

// The thread starts last, when certificates and sockets are ready. The listener is already open
// and port() valid when the constructor returns; a set-up failure throws from here.
ScriptedPeer::ScriptedPeer(PeerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->setUpTls();
  impl_->setUpSockets();
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// Defined here because destroying impl_ needs the complete Impl type.
ScriptedPeer::~ScriptedPeer() = default;

uint16_t ScriptedPeer::port() const { return impl_->port; }

// Returns the oldest body and removes it, or nullopt after the timeout. Bodies that arrived before
// the call count, even if their connection has closed since.
std::optional<Bytes> ScriptedPeer::nextBody(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->bodies.empty(); }))
    return std::nullopt;
  Bytes b = std::move(impl_->bodies.front());
  impl_->bodies.pop_front();
  return b;
}

size_t ScriptedPeer::pendingBodies() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->bodies.size();
}

void ScriptedPeer::clearBodies() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->bodies.clear();
}

bool ScriptedPeer::send(const Bytes& body) {
  // Framed on the calling thread, so a body over 65535 bytes throws to the caller and not on the
  // peer thread.
  Bytes f = frame(body);
  return impl_->call([this, f] { return impl_->writeApp(f); });
}

// Adds no length header, so a test can send partial or malformed frames. They are still encrypted
// once TLS is up.
bool ScriptedPeer::sendRaw(const Bytes& bytes) {
  return impl_->call([this, bytes] { return impl_->writeApp(bytes); });
}

// Goes around writeApp, so the bytes leave in plain text even in the middle of a TLS session.
bool ScriptedPeer::sendUnprotected(const Bytes& bytes) {
  return impl_->call([this, bytes] {
    if (!impl_->conn || impl_->conn->dead) return false;
    impl_->queueOut(bytes);
    return true;
  });
}

// SSL_shutdown writes the close_notify into wbio and drainWbio sends it. The TCP connection stays
// open; closeConnection() ends that.
bool ScriptedPeer::sendCloseNotify() {
  return impl_->call([this] {
    Impl::Conn* c = impl_->conn.get();
    if (!c || c->dead || c->tls != Impl::Tls::Up) return false;
    SSL_shutdown(c->ssl);
    impl_->drainWbio();
    return true;
  });
}

// For tests that answer the TLS request themselves. It returns false with no live connection, with
// TLS already begun or with TLS switched off; true says the go-ahead was queued, and waitTlsDone()
// tells when the handshake has ended.
bool ScriptedPeer::sendGoAheadAndHandshake() {
  return impl_->call([this] {
    Impl& p = *impl_;
    if (!p.goAhead()) return false;
    // From a responder the frame cutter moves the rest over itself.
    if (!p.inResponder && p.conn && p.conn->tls == Impl::Tls::Handshaking) {
      // Bytes already buffered behind the request belong to the
      // handshake now.
      Bytes rest;
      // Taken out of in, or they would later be cut as plain frames in front of the decrypted
      // data.
      rest.swap(p.conn->in);
      if (!rest.empty()) BIO_write(p.conn->rbio, rest.data(), int(rest.size()));
      p.pumpTls();
    }
    return true;
  });
}

// Applies to messages delivered after this call; a body already waiting in the queue gets no
// reply.
void ScriptedPeer::replyTo(uint8_t type, const std::vector<uint8_t>& reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->replyRules.emplace_back(type, reply);
}

void ScriptedPeer::setResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->responder = std::move(responder);
}

void ScriptedPeer::closeConnection() {
  impl_->call([this] {
    impl_->markDead("closed by the test");
    // Inside a responder the connection is only marked, and the loop drops it after the frame
    // cutter has returned.
    if (!impl_->inResponder) impl_->reapDead();
    return true;
  });
}

bool ScriptedPeer::waitConnected(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->connected; });
}

// Tests a state, not an event: it returns true at once if no client has connected yet.
bool ScriptedPeer::waitDisconnected(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return !impl_->connected; });
}

// Done includes failure, so tlsFailed() has to be asked afterwards.
bool ScriptedPeer::waitTlsDone(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->tlsDone; });
}

// Empty until a handshake succeeds, and cleared again when the next connection is accepted.
std::string ScriptedPeer::tlsVersion() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->tlsVersion;
}

bool ScriptedPeer::tlsFailed() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->tlsFailed;
}

std::string ScriptedPeer::tlsError() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->tlsError;
}

// Set only by a completed handshake, and empty if the client sent no server name.
std::string ScriptedPeer::tlsServerName() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->tlsServerName;
}

int ScriptedPeer::acceptedCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->accepted;
}

// Counts only heartbeats withheld under dropHeartbeats; without that option they are delivered as
// ordinary bodies and this stays 0.
int ScriptedPeer::heartbeatCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->heartbeats;
}

}  // namespace zeltest
