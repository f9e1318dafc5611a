// SPDX-License-Identifier: Apache-2.0
#include "socket.h"

#include <mbedtls/error.h>
#include <psa/crypto.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ZEL_Net_BSD.h"
#include "ZEL_Net_Epoll.h"
#include "check.h"
#include "packetreader.h"
#include "packetwriter.h"
#include "socks.h"
#include "trace.h"

namespace davize {

namespace {

// The built-in back ends keep the reason of a failed connect; another back
// end gives only its value, an errno when positive.
using ConnectFn = int (*)(void*, const char*, unsigned short);

ConnectFailure connectFailureOf(const zel_net_config& config, void* handle, int status) {
  if (handle != nullptr && config.connect == static_cast<ConnectFn>(&BSDSocket::connect)) {
    return static_cast<BSDSocket*>(handle)->connectFailure;
  }
  if (handle != nullptr && config.connect == static_cast<ConnectFn>(&EpollSocket::connect)) {
    return static_cast<EpollSocket*>(handle)->connectFailure;
  }
  ConnectFailure failure;
  if (status > 0) failure.systemError = status;
  return failure;
}

// Mbed TLS's crypto core is process-wide: set up once, whichever instance on
// whichever thread first starts TLS.
psa_status_t initialiseCrypto() {
  static std::once_flag once;
  static psa_status_t status = PSA_ERROR_BAD_STATE;
  std::call_once(once, [] { status = psa_crypto_init(); });
  return status;
}

bool wouldBlock(int r) {
  return r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE ||
         r == MBEDTLS_ERR_SSL_ASYNC_IN_PROGRESS || r == MBEDTLS_ERR_SSL_CRYPTO_IN_PROGRESS;
}

}  // namespace

Socket::Tls::Tls() { mbedtls_ssl_init(&session); }

Socket::Tls::~Tls() { mbedtls_ssl_free(&session); }

Socket::Socket(const zel_net_config& config, const ConnectionHandlers& handlers, void* userData,
               const Clock* clock, Diagnostics* diagnostics)
    : netConfig_(config),
      handlers_(handlers),
      userData_(userData),
      diagnostics_(diagnostics),
      clock_(clock) {
  lastSendTime_ = lastReceiveTime_ = now();
  handle_ = netConfig_.create(this, netConfig_.context);
}

Socket::~Socket() {
  LifeGuard* outermost = nullptr;
  for (LifeGuard* g = guards_; g != nullptr; g = g->previous) {
    g->dead = true;
    outermost = g;
  }
  // A handler that destroyed this Socket runs inside the decoding of a frame
  // that lies in the received bytes: they go when the outermost entry point
  // returns.
  if (outermost != nullptr) outermost->kept = readBuffer_.take();
  if (handle_ != nullptr) {
    netConfig_.timeout(handle_, -1);
    netConfig_.destroy(handle_);
  }
}

void Socket::fail(const std::string& text) {
  failure_ = text;
  if (diagnostics_ != nullptr) diagnostics_->fail(text);
}

int Socket::connectToHost(const char* host, unsigned short port) {
  hostName_ = host;
  port_ = port;
  // The outcome may arrive from inside connect and destroy this Socket:
  // nothing below may touch members.
  return netConfig_.connect(handle_, hostName_.c_str(), port);
}

int Socket::connectThroughProxy(int kind, const char* host, unsigned short port,
                                const char* proxyHost, unsigned short proxyPort,
                                const ProxyCredentials& credentials) {
  hostName_ = host;
  port_ = port;
  std::unique_ptr<SocksClient> proxy(
      new SocksClient(kind, proxyHost, proxyPort, hostName_, port, credentials));
  if (!proxy->usable()) {
    fail(proxy->failure());
    return -1;
  }
  proxy_ = std::move(proxy);
  // A copy on the stack: this Socket may be gone when connect returns.
  const std::string proxyName = proxyHost;
  return netConfig_.connect(handle_, proxyName.c_str(), proxyPort);
}

bool Socket::proxySend() {
  std::vector<unsigned char>& out = proxy_->output();
  while (!out.empty()) {
    const int r = netConfig_.send(handle_, reinterpret_cast<const char*>(out.data()),
                                  static_cast<unsigned int>(out.size()));
    if (r == -2) return true;  // the rest on write-ready
    if (r <= 0) {
      proxy_->closed();
      proxyFailed(-1);
      return false;
    }
    proxy_->sent(static_cast<std::size_t>(r));
  }
  return true;
}

void Socket::proxyRead() {
  // The longest piece asked for is a SOCKS5 reply naming its address.
  unsigned char buffer[5 + 255 + 2];
  for (;;) {
    std::size_t want = proxy_->wanted();
    if (want > sizeof buffer) want = sizeof buffer;
    const int r =
        netConfig_.recv(handle_, reinterpret_cast<char*>(buffer), static_cast<unsigned int>(want));
    if (r == -2) return;
    if (r <= 0) {
      proxy_->closed();
      return proxyFailed(-1);
    }
    const std::size_t got = static_cast<std::size_t>(r) > want ? want : static_cast<std::size_t>(r);
    switch (proxy_->consume(buffer, got)) {
      case SocksClient::kNeedMore: break;
      case SocksClient::kSend:
        if (!proxySend()) return;
        break;
      case SocksClient::kDone: return proxyGranted();
      case SocksClient::kFailed: return proxyFailed(-1);
    }
  }
}

void Socket::proxyGranted() {
  if (diagnostics_ != nullptr) {
    diagnostics_->log(ZEL_LOG_INFO, "%s: %s connected to %s",
                      name_ != nullptr ? name_ : "connection", proxy_->proxyName().c_str(),
                      proxy_->targetName().c_str());
  }
  proxy_.reset();
  // From here on the connection is the target's, as if connected directly.
  lastSendTime_ = lastReceiveTime_ = now();
  netConfig_.timeout(handle_, kKeepAliveSeconds);
  LifeGuard guard(this);
  handlers_.connected(this, userData_, 0);
  // Frames queued while the proxy was being asked go now.
  if (!guard.dead) SendData();
}

void Socket::proxyFailed(int status) {
  fail(proxy_->failure());
  proxy_.reset();
  // Nothing more is to come from the proxy, nor to go to it.
  netConfig_.timeout(handle_, -1);
  netConfig_.destroy(handle_);
  handle_ = nullptr;
  handlers_.connected(this, userData_, status);
}

int Socket::Send(PacketWriter& writer) {
  int size = 0;
  const char* data = writer.getData(&size);
  if (data == nullptr) return -1;
  if (diagnostics_ != nullptr && diagnostics_->wants(ZEL_LOG_TRACE)) {
    diagnostics_->emit(ZEL_LOG_TRACE, traceLine(name_ != nullptr ? name_ : "connection", true,
                                                data + 2, static_cast<std::size_t>(size - 2)));
  }
  if (diagnostics_ != nullptr && diagnostics_->recording() != nullptr)
    diagnostics_->recording()->message(name_ != nullptr ? name_ : "connection", true, data + 2,
                                       static_cast<std::size_t>(size - 2));
  return Send(data, size);
}

int Socket::Send(const void* data, int length) {
  writeBuffer_.AddData(static_cast<const char*>(data), length);
  SendData();
  return 0;
}

void Socket::explainLoss(int reason) {
  std::string stage;
  if (tls_.state == TlsState::Handshaking) {
    stage = " during the TLS handshake";
  } else if (tls_.state == TlsState::Plain && tlsRequired_) {
    stage = " before its TLS go-ahead";
  }
  const std::string peer = "the " + peerName() + " port " + std::to_string(port_);
  if (reason == ZEL_RC_TIMEOUT) {
    fail(peer + " sent part of a " + (pendingLength_ != 0 ? "message" : "TLS record") +
         " and nothing more for " + std::to_string(kStallSeconds) + " s" + stage);
  } else if (reason == ZEL_RC_CONNECTION_ERROR) {
    fail("sending to " + peer + " failed: the connection is gone" + stage);
  } else {
    fail(peer + " closed the connection" + stage);
  }
}

bool Socket::reportDisconnected(int reason) {
  handlers_.disconnected(this, userData_, reason);
  return true;
}

bool Socket::reportSendFailure() {
  // A lost connection fails every later send too (a request, a keep-alive, a
  // write-ready on a dead socket): the loss is one, and is reported once.
  if (sendFailureReported_) return false;
  sendFailureReported_ = true;
  explainLoss(ZEL_RC_CONNECTION_ERROR);
  return reportDisconnected(ZEL_RC_CONNECTION_ERROR);
}

bool Socket::SendData() {
  // A connection whose TLS handshake failed has no back-end socket left.
  if (handle_ == nullptr || lost_) return false;
  // Until the proxy has connected, frames wait: the wire is the proxy's.
  if (proxy_) return false;
  if (!writeBuffer_.ContainsData()) return false;
  lastSendTime_ = now();
  if (tls_.state != TlsState::Plain) return sendTls();
  return sendPlain();
}

bool Socket::sendPlain() {
  char slice[kSliceSize];
  for (;;) {
    const int length = writeBuffer_.GetData(kSliceSize, slice);
    if (length == 0) return false;
    const int r = netConfig_.send(handle_, slice, static_cast<unsigned int>(length));
    if (r > 0) {
      writeBuffer_.ClearData(r);
      sendFailureReported_ = false;
      continue;
    }
    if (r == -2) return false;
    return reportSendFailure();
  }
}

bool Socket::sendTls() {
  char slice[kSliceSize];
  for (;;) {
    std::size_t length = static_cast<std::size_t>(writeBuffer_.GetData(kSliceSize, slice));
    if (tls_.sendRetryLength != 0) {
      // A repeated write must offer the same bytes with the same length.
      DAVIZE_CHECK(tls_.sendRetryLength <= length);
      length = tls_.sendRetryLength;
    }
    if (length == 0) return false;
    tls_.sendRetryLength = length;
    const int r =
        mbedtls_ssl_write(&tls_.session, reinterpret_cast<const unsigned char*>(slice), length);
    if (r > 0) {
      writeBuffer_.ClearData(r);
      tls_.sendRetryLength = 0;
      sendFailureReported_ = false;
      continue;
    }
    if (wouldBlock(r)) return false;
    tls_.sendRetryLength = 0;
    return reportSendFailure();
  }
}

int Socket::handleConnect(int status) {
  if (status != 0) {
    const ConnectFailure failure = connectFailureOf(netConfig_, handle_, status);
    if (proxy_) {
      fail(std::string("could not reach the ") + proxy_->kindName() +
           " proxy: " + describeConnectFailure(failure, proxy_->proxyHost(), proxy_->proxyPort()));
      proxy_.reset();
    } else {
      fail(describeConnectFailure(failure, hostName_, port_));
    }
  } else if (proxy_) {
    // Connected to the proxy; the owner hears once it has reached the target.
    if (handle_ == nullptr) return 0;
    netConfig_.timeout(handle_, kProxySeconds);
    proxySend();
    return 0;
  }
  if (status == 0 && handle_ != nullptr) {
    lastReceiveTime_ = now();
    netConfig_.timeout(handle_, kKeepAliveSeconds);
  }
  handlers_.connected(this, userData_, status);
  return 0;
}

int Socket::handleDisconnect(int /*value*/) {
  // Lost before the proxy answered: the connect failed, nothing was lost.
  if (proxy_ && handle_ != nullptr) {
    proxy_->closed();
    proxyFailed(-1);
    return 0;
  }
  if (handle_ != nullptr) netConfig_.timeout(handle_, -1);
  // Gone for good: later requests are refused instead of queued for nobody.
  lost_ = true;
  explainLoss(-1);
  handlers_.disconnected(this, userData_, -1);
  return 0;
}

int Socket::writeReady() {
  if (proxy_) {
    if (handle_ != nullptr) proxySend();
    return 0;
  }
  if (tls_.state == TlsState::Handshaking) {
    // A handshake record that would have blocked waits in the session, not
    // in the send queue: only a handshake step sends it.
    LifeGuard guard(this);
    handshakeStep(guard);
    if (guard.dead) return 0;
  }
  SendData();
  return 0;
}

int Socket::readReady() {
  if (proxy_) {
    if (handle_ != nullptr) proxyRead();
    return 0;
  }
  LifeGuard guard(this);
  moreToRead_ = false;
  switch (tls_.state) {
    case TlsState::Plain: readPlain(guard); break;
    case TlsState::Handshaking: handshakeStep(guard); break;
    case TlsState::Established: readTls(guard); break;
    default: break;
  }
  return 0;
}

void Socket::readLater() {
  moreToRead_ = true;
  netConfig_.timeout(handle_, 0);
}

// Both readers receive straight into the receive buffer, and give its
// storage back when they leave it empty.
char* Socket::prepareRead(unsigned int* space) {
  // A TLS read takes up to a whole record, so that a record is not split
  // over two reads and two passes of the frame cutter.
  const std::size_t slice =
      tls_.state == TlsState::Established ? MBEDTLS_SSL_IN_CONTENT_LEN : kSliceSize;
  std::size_t want = slice;
  const std::size_t frame = pendingLength_ != 0 ? 2u + pendingLength_ : 0;
  // Room for the whole rest of a large frame at once, so that it grows once.
  if (frame > readBuffer_.held()) want = frame - readBuffer_.held();
  char* at = readBuffer_.reserve(want);
  const std::size_t room = readBuffer_.room();
  *space = static_cast<unsigned int>(room < slice ? room : slice);
  return at;
}

void Socket::readPlain(LifeGuard& guard) {
  for (int reads = 0; handle_ != nullptr; ++reads) {
    if (reads == kReadsPerPass) return readLater();
    unsigned int space = 0;
    char* at = prepareRead(&space);
    const int r = netConfig_.recv(handle_, at, space);
    if (r <= 0) break;
    lastReceiveTime_ = now();
    readBuffer_.commit(static_cast<unsigned int>(r) > space ? space : static_cast<unsigned int>(r));
    handleMessages();
    if (guard.dead) return;
    // Bytes read after the go-ahead are TLS records, never plain frames.
    if (tls_.state != TlsState::Plain) break;
  }
  readBuffer_.releaseIfEmpty();
}

void Socket::readTls(LifeGuard& guard) {
  for (int reads = 0; handle_ != nullptr; ++reads) {
    if (reads == kReadsPerPass) return readLater();
    unsigned int space = 0;
    char* at = prepareRead(&space);
    const int r = mbedtls_ssl_read(&tls_.session, reinterpret_cast<unsigned char*>(at), space);
    if (r <= 0) {
      // Nothing more for now, the peer's closing alert (the end of the
      // stream that follows is the loss), or the end of the stream or a
      // failed read beneath TLS (the back end reports those). Anything else
      // is a record that failed its checks: what follows it cannot be
      // trusted, so the session ends.
      if (r == 0 || wouldBlock(r) || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY ||
          r == MBEDTLS_ERR_SSL_CONN_EOF || transportEnded_) {
        break;
      }
      return lose(ZEL_RC_TLS_ERROR, "TLS read from the " + peerName() + " failed: " +
                                        tlsErrorText(r) + " (" + std::to_string(r) + ")");
    }
    readBuffer_.commit(static_cast<unsigned int>(r));
    handleMessages();
    if (guard.dead) return;
  }
  readBuffer_.releaseIfEmpty();
  tlsInput_.releaseIfEmpty();
}

namespace {

// True when a server hello (the handshake message, header included) carries
// the maximum fragment length extension. Mbed TLS has already checked the
// message and any such extension's value against the one asked for.
bool helloAgreesToFragmentLength(const unsigned char* m, std::size_t n) {
  std::size_t p = 4 + 2 + 32;  // header, version, random
  if (m == nullptr || n < p + 1) return false;
  p += 1 + m[p];  // session id
  p += 2 + 1;     // cipher suite, compression
  if (n < p + 2) return false;
  const std::size_t end = p + 2 + (static_cast<std::size_t>(m[p]) << 8 | m[p + 1]);
  if (end > n) return false;
  for (p += 2; p + 4 <= end;) {
    const unsigned type = static_cast<unsigned>(m[p]) << 8 | m[p + 1];
    if (type == MBEDTLS_TLS_EXT_MAX_FRAGMENT_LENGTH) return true;
    p += 4 + (static_cast<std::size_t>(m[p + 2]) << 8 | m[p + 3]);
  }
  return false;
}

}  // namespace

int Socket::runHandshake() {
  mbedtls_ssl_context& session = tls_.session;
  while (!mbedtls_ssl_is_handshake_over(&session)) {
    const int before = session.MBEDTLS_PRIVATE(state);
    const int r = mbedtls_ssl_handshake_step(&session);
    if (r != 0) return r;
    // Mbed TLS's client limits incoming records to the length it asked for
    // whether or not the server agreed, and would shrink its buffer below
    // the 16 KiB records a server that ignored the request goes on sending.
    // Such a session takes the settings that ask for nothing instead (full
    // records both ways) before the buffers are sized; the hello is still
    // in the input buffer here.
    if (before == MBEDTLS_SSL_SERVER_HELLO && session.MBEDTLS_PRIVATE(state) != before &&
        !helloAgreesToFragmentLength(session.MBEDTLS_PRIVATE(in_msg),
                                     session.MBEDTLS_PRIVATE(in_hslen))) {
      session.MBEDTLS_PRIVATE(conf) = tls_.config->fullRecordSettings();
    }
  }
  return 0;
}

void Socket::handshakeStep(LifeGuard& guard) {
  const int r = runHandshake();
  if (r == 0) {
    tls_.state = TlsState::Established;
    if (handshakeCallback_ != nullptr) handshakeCallback_(this, userData_, 0);
    if (guard.dead) return;
    // Records read ahead with the last handshake flight wait for no
    // readiness notice: the kernel has already handed them over.
    if (tlsInput_.held() > 0 && handle_ != nullptr) readLater();
    tlsInput_.releaseIfEmpty();
    return;
  }
  if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
    // Nothing read ahead while waiting for the peer's next flight.
    tlsInput_.releaseIfEmpty();
    return;
  }
  explainHandshakeFailure(r);
  failHandshake(guard, r == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED ? 2 : 1);
}

int Socket::verifyCertificate(void* context, mbedtls_x509_crt* certificate, int depth,
                              uint32_t* /*flags*/) {
  // Only noted: Mbed TLS decides, this tells a self-signed leaf apart from
  // one signed by an unknown authority when the refusal is explained.
  if (depth == 0) {
    static_cast<Socket*>(context)->tls_.leafSelfSigned =
        certificate->issuer_raw.len == certificate->subject_raw.len &&
        std::memcmp(certificate->issuer_raw.p, certificate->subject_raw.p,
                    certificate->issuer_raw.len) == 0;
  }
  return 0;
}

int Socket::setupFailed(const char* step, int code) {
  reportLine(diagnostics_, ZEL_LOG_ERROR,
             std::string("mbedtls init failed: ") + step + " returned " + std::to_string(code));
  fail(std::string("TLS set-up failed: ") + step + ": " + tlsErrorText(code));
  return -1;
}

void Socket::explainHandshakeFailure(int code) {
  std::string text = "TLS handshake with " + hostName_ + " failed: ";
  if (code != MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
    fail(text + tlsErrorText(code));
    return;
  }
  const uint32_t flags = mbedtls_ssl_get_verify_result(&tls_.session);
  const std::string bundle = name_ != nullptr ? std::string(name_) + " " : std::string();
  std::string reasons;
  auto add = [&](const std::string& reason) {
    if (!reasons.empty()) reasons += "; ";
    reasons += reason;
  };
  if ((flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) != 0) {
    add(tls_.leafSelfSigned ? "certificate is self-signed"
                            : "certificate not trusted (not issued by an authority of the " +
                                  bundle + "trust bundle)");
  }
  if ((flags & (MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCRL_EXPIRED)) != 0) {
    add("certificate expired");
  }
  if ((flags & MBEDTLS_X509_BADCERT_FUTURE) != 0) add("certificate not yet valid");
  if ((flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) != 0) {
    add("certificate name mismatch (it does not name " + hostName_ + ")");
  }
  if ((flags & MBEDTLS_X509_BADCERT_REVOKED) != 0) add("certificate revoked");
  if (reasons.empty()) {
    char info[512];
    const int n = mbedtls_x509_crt_verify_info(info, sizeof info, "", flags);
    reasons = n > 0 ? std::string(info, static_cast<std::size_t>(n)) : tlsErrorText(code);
    while (!reasons.empty() && reasons.back() == '\n') reasons.pop_back();
  }
  fail(text + reasons);
}

void Socket::failHandshake(LifeGuard& guard, int error) {
  tls_.state = TlsState::Failed;
  tls_.error = error;
  if (handshakeCallback_ != nullptr) handshakeCallback_(this, userData_, tls_.error);
  if (guard.dead) return;
  if (handle_ != nullptr) {
    netConfig_.destroy(handle_);
    handle_ = nullptr;
  }
}

void Socket::abandonTls() {
  readBuffer_.clear();
  tlsInput_.clear();
  tlsInput_.releaseIfEmpty();
  pendingLength_ = 0;
  tls_.state = TlsState::Failed;
  tls_.error = 1;
  if (handle_ != nullptr) {
    netConfig_.destroy(handle_);
    handle_ = nullptr;
  }
}

std::string Socket::peerName() const {
  return std::string(name_ != nullptr ? name_ : "connection's") + " server " + hostName_;
}

void Socket::lose(int reason, const std::string& text) {
  fail(text);
  if (diagnostics_ != nullptr) diagnostics_->log(ZEL_LOG_WARNING, "%s", text.c_str());
  if (handle_ != nullptr) {
    netConfig_.timeout(handle_, -1);
    netConfig_.destroy(handle_);
    handle_ = nullptr;
  }
  reportDisconnected(reason);
}

int Socket::handleMessages() {
  LifeGuard guard(this);
  lastReceiveTime_ = now();
  DAVIZE_CHECK(handlers_.message != 0);
  for (;;) {
    const std::size_t held = readBuffer_.held();
    if (held < 2) return 0;
    const unsigned char* frame = reinterpret_cast<const unsigned char*>(readBuffer_.data());
    const unsigned short length = static_cast<unsigned short>(frame[0] << 8 | frame[1]);
    if (held - 2 < length) {
      if (pendingLength_ == 0) messageStartTime_ = lastReceiveTime_;
      pendingLength_ = length;
      return 0;
    }
    pendingLength_ = 0;
    // Consumed before the handler runs (after it, this Socket may be gone);
    // the body is decoded where it lies, which stays valid while the handler
    // runs: nothing reads into the buffer meanwhile, and a destroyed Socket
    // leaves its storage to the outermost guard.
    readBuffer_.consume(2u + length);
    if (length == 0) continue;
    const char* body = reinterpret_cast<const char*>(frame + 2);
    if (diagnostics_ != nullptr && diagnostics_->wants(ZEL_LOG_TRACE)) {
      diagnostics_->emit(ZEL_LOG_TRACE,
                         traceLine(name_ != nullptr ? name_ : "connection", false, body, length));
    }
    if (diagnostics_ != nullptr && diagnostics_->recording() != nullptr)
      diagnostics_->recording()->message(name_ != nullptr ? name_ : "connection", false, body,
                                         length);
    PacketReader reader(body, length);
    const TlsState tlsBefore = tls_.state;
    handlers_.message(userData_, reader);
    if (guard.dead) return 0;
    if (tlsBefore == TlsState::Plain && tls_.state != TlsState::Plain) {
      // This message was the go-ahead. The client speaks first in a TLS
      // handshake, so bytes behind the go-ahead were sent in plain where
      // only TLS may come: a forger's, never to be taken for messages.
      if (readBuffer_.held() > 0) {
        readBuffer_.clear();
        if (tls_.state == TlsState::Handshaking) {
          const std::string text = "TLS handshake with " + hostName_ +
                                   " failed: plain bytes followed the go-ahead, where only TLS "
                                   "may come";
          fail(text);
          reportLine(diagnostics_, ZEL_LOG_ERROR, text);
          failHandshake(guard, 1);
        }
      }
      return 0;
    }
  }
}

int Socket::handleTimer() {
  // The hook may destroy this Socket.
  if (timerHook_ != nullptr) {
    timerHook_(timerHookData_);
    return 0;
  }
  LifeGuard guard(this);
  if (handle_ == nullptr) return 0;
  if (proxy_) {
    proxy_->timedOut(kProxySeconds);
    proxyFailed(ZEL_RC_TIMEOUT);
    return 0;
  }
  const std::time_t t = now();
  // A clock that went back: the silence counts from now.
  if (t < lastReceiveTime_) lastReceiveTime_ = t;
  if (t - lastReceiveTime_ >= kSilenceSeconds) {
    const std::string text = "nothing received from the " + peerName() + " for " +
                             std::to_string(t - lastReceiveTime_) + " s";
    if (tls_.state == TlsState::Handshaking) {
      // The owner hears of a handshake's end through its outcome.
      fail("TLS handshake with " + hostName_ + " failed: " + text);
      reportLine(diagnostics_, ZEL_LOG_ERROR, failure_);
      failHandshake(guard, 1);
      return 0;
    }
    lose(ZEL_RC_TIMEOUT, text);
    return 0;
  }
  const bool frameStalled = pendingLength_ != 0 && messageStartTime_ < t - kStallSeconds;
  const bool recordStalled =
      (record_.headerHeld != 0 || record_.bodyLeft != 0) && record_.startTime < t - kStallSeconds;
  if (frameStalled || recordStalled) {
    explainLoss(ZEL_RC_TIMEOUT);
    reportDisconnected(ZEL_RC_TIMEOUT);
    if (guard.dead || handle_ == nullptr) return 0;
  }
  // A clock that went back: the keep-alive counts from now.
  if (t < lastSendTime_) lastSendTime_ = t;
  const std::time_t elapsed = t - lastSendTime_;
  // Re-armed for the time since the last send, not for what is left of the
  // 30 s: the expiries double their distance from that send, so the timer
  // wakes often (for the stall check) just after traffic and rarely on a
  // quiet connection, and the keep-alive goes out at the first expiry 30 s
  // or more after the send. Never for 0 s: within the second of a send
  // that would expire at every pass, and every wait would return at once.
  // Never later than the moment the silence would be too long.
  const std::time_t silent = lastReceiveTime_ + kSilenceSeconds - t;
  auto arm = [&](std::time_t seconds) {
    if (seconds > silent) seconds = silent;
    netConfig_.timeout(handle_, seconds < 1 ? 1 : static_cast<int>(seconds));
  };
  if (elapsed < kKeepAliveSeconds) {
    arm(elapsed);
  } else {
    PacketWriter writer(64);
    writer.writeUInt8(ZEL_MSG_HEARTBEAT);
    writer.writeInt32(0);
    Send(writer);
    if (guard.dead || handle_ == nullptr) return 0;
    arm(kKeepAliveSeconds);
  }
  if (moreToRead_) {
    moreToRead_ = false;
    if (tls_.state == TlsState::Plain) {
      readPlain(guard);
    } else if (tls_.state == TlsState::Established) {
      readTls(guard);
    }
  }
  return 0;
}

Socket::TlsRecordSizes Socket::tlsRecordSizes() const {
  TlsRecordSizes sizes;
  if (tls_.state == TlsState::Plain) return sizes;
  sizes.incomingBuffer = tls_.session.MBEDTLS_PRIVATE(in_buf_len);
  sizes.outgoingBuffer = tls_.session.MBEDTLS_PRIVATE(out_buf_len);
  // Negative: Mbed TLS's error code, for a session it cannot size.
  const auto length = [](int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; };
  sizes.incomingLimit = length(mbedtls_ssl_get_max_in_record_payload(&tls_.session));
  sizes.outgoingLimit = length(mbedtls_ssl_get_max_out_record_payload(&tls_.session));
  return sizes;
}

int Socket::startTls(HandshakeCallback callback, const unsigned char* bundle,
                     std::size_t bundleLength) {
  // A second go-ahead: the first one's outcome stands and is reported once.
  if (tls_.state != TlsState::Plain) return 0;
  // Set-up failed before: the contexts are half configured; fail again.
  if (tls_.setupFailed) return -1;
  tls_.setupFailed = true;
  handshakeCallback_ = callback;

  int r = static_cast<int>(initialiseCrypto());
  if (r != 0) return setupFailed("psa_crypto_init", r);
  const char* step = "";
  // One parsed trust chain and configuration per bundle for all connections
  // of an epoll table; a connection on another back end builds its own.
  EpollLoop* loop = EpollLoop::fromConfig(&netConfig_);
  tls_.config = loop != nullptr ? loop->tlsConfigs().get(bundle, bundleLength, &step, &r)
                                : TlsClientConfig::build(bundle, bundleLength, &step, &r);
  if (!tls_.config) return setupFailed(step, r);
  r = mbedtls_ssl_setup(&tls_.session, tls_.config->settings());
  if (r != 0) return setupFailed("mbedtls_ssl_setup", r);
  mbedtls_ssl_set_verify(&tls_.session, verifyCertificate, this);
  // Without the name the server's certificate would be checked against no
  // host at all, so a failure here ends the attempt.
  r = mbedtls_ssl_set_hostname(&tls_.session, hostName_.c_str());
  if (r != 0) return setupFailed("mbedtls_ssl_set_hostname", r);
  mbedtls_ssl_set_bio(&tls_.session, this, davize_mbedtls_net_send, davize_mbedtls_net_recv,
                      nullptr);
  tls_.setupFailed = false;
  tls_.state = TlsState::Handshaking;

  r = runHandshake();
  // On loopback the whole handshake may end in this first step: what was
  // read ahead is then handed on and its storage given back, as after any
  // later step.
  if (r == 0) {
    tls_.state = TlsState::Established;
    LifeGuard guard(this);
    if (handshakeCallback_ != nullptr) handshakeCallback_(this, userData_, 0);
    if (guard.dead) return 0;
    if (tlsInput_.held() > 0 && handle_ != nullptr) readLater();
    tlsInput_.releaseIfEmpty();
    return 0;
  }
  if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
    tlsInput_.releaseIfEmpty();
    return 0;
  }
  const int systemError = errno;
  explainHandshakeFailure(r);
  reportLine(diagnostics_, ZEL_LOG_ERROR,
             "mbedtls handshake failed: mbedtls_ssl_handshake returned " + std::to_string(r) +
                 " (" + std::to_string(systemError) + ")");
  // The caller reports this failure; settling in Failed keeps a later read
  // from reporting the same handshake a second time.
  tls_.state = TlsState::Failed;
  tls_.error = r == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED ? 2 : 1;
  if (handle_ != nullptr) {
    netConfig_.destroy(handle_);
    handle_ = nullptr;
  }
  return -1;
}

int Socket::davize_mbedtls_net_send(void* context, const unsigned char* data, std::size_t length) {
  Socket* socket = static_cast<Socket*>(context);
  if (socket->handle_ == nullptr) return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  if (length > INT_MAX) length = INT_MAX;
  const int r = socket->netConfig_.send(socket->handle_, reinterpret_cast<const char*>(data),
                                        static_cast<unsigned int>(length));
  return r == -2 ? MBEDTLS_ERR_SSL_WANT_WRITE : r;
}

int Socket::davize_mbedtls_net_recv(void* context, unsigned char* buffer, std::size_t length) {
  Socket* socket = static_cast<Socket*>(context);
  if (socket->handle_ == nullptr) return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  ReceiveBuffer& input = socket->tlsInput_;
  if (input.held() == 0) {
    input.clear();
    char* at = input.reserve(kTlsReadAhead);
    const int r = socket->netConfig_.recv(socket->handle_, at, kTlsReadAhead);
    if (r == -2) return MBEDTLS_ERR_SSL_WANT_READ;
    if (r <= 0) {
      socket->transportEnded_ = true;
      return r;
    }
    socket->lastReceiveTime_ = socket->now();
    input.commit(static_cast<std::size_t>(r) > kTlsReadAhead ? kTlsReadAhead
                                                             : static_cast<std::size_t>(r));
  }
  const std::size_t n = length < input.held() ? length : input.held();
  std::memcpy(buffer, input.data(), n);
  input.consume(n);
  socket->followRecords(buffer, n);
  return static_cast<int>(n);
}

void Socket::followRecords(const unsigned char* data, std::size_t length) {
  // Mbed TLS decrypts a record only once it holds the whole of it, so the
  // frame layer never sees a record cut short: its stall is timed here.
  constexpr std::size_t kHeader = 5;
  while (length > 0) {
    if (record_.bodyLeft == 0) {
      if (record_.headerHeld == 0) record_.startTime = now();
      const std::size_t take = std::min(kHeader - record_.headerHeld, length);
      std::memcpy(record_.header + record_.headerHeld, data, take);
      record_.headerHeld += take;
      data += take;
      length -= take;
      if (record_.headerHeld < kHeader) return;
      record_.headerHeld = 0;
      record_.bodyLeft = static_cast<std::size_t>(record_.header[3] << 8 | record_.header[4]);
      continue;
    }
    const std::size_t take = std::min(record_.bodyLeft, length);
    record_.bodyLeft -= take;
    data += take;
    length -= take;
  }
}

}  // namespace davize
