// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

#include "clock.h"
#include "diagnostics.h"
#include "receivebuffer.h"
#include "tlsconfig.h"
#include "writebuffer.h"
#include "zel.h"

namespace davize {

class PacketReader;
class PacketWriter;
class Socket;
class SocksClient;
struct ProxyCredentials;

// Where a connection stands with TLS; it only moves down this list. Failed
// also covers an upgrade abandoned before its handshake began.
enum class TlsState : int { Plain = 0, Handshaking = 1, Established = 2, Failed = 3 };

struct ConnectionHandlers {
  void (*connected)(Socket* socket, void* userData, int status);
  void (*disconnected)(Socket* socket, void* userData, int reason);
  int (*message)(void* userData, PacketReader& reader);
};

using HandshakeCallback = void (*)(Socket* socket, void* userData, int outcome);

// One framed connection (universe or world) over a back-end socket, with an
// optional TLS session.
//
// A handler may destroy the Socket whose notification is running (the
// application calls zel_leave, zel_enter or zel_connect_universe from an
// event). Every entry point therefore runs under a LifeGuard and stops
// touching the object as soon as the destructor has marked it dead.
class Socket {
 public:
  static constexpr int kSliceSize = 10240;
  static constexpr int kKeepAliveSeconds = 30;
  static constexpr int kStallSeconds = 10;
  // A peer keeps a quiet connection alive every 30 s; three periods without
  // a byte mean the connection is dead, even if TCP still holds it open (a
  // relay whose far side died).
  static constexpr int kSilenceSeconds = 3 * kKeepAliveSeconds;
  // Reads in one notification before the rest waits for the next pass, so
  // that a peer sending without pause cannot keep zel_wait from returning.
  static constexpr int kReadsPerPass = 16;
  // How much ciphertext one read of a TLS connection may take.
  static constexpr std::size_t kTlsReadAhead = 40960;
  // How long a proxy may take to answer, all of its exchange together.
  static constexpr int kProxySeconds = 10;

  Socket(const zel_net_config& config, const ConnectionHandlers& handlers, void* userData,
         const Clock* clock = nullptr, Diagnostics* diagnostics = nullptr);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int connectToHost(const char* host, unsigned short port);
  // Connects to the proxy and asks it (kind: SocksClient::kSocks4a or
  // kSocks5) to connect to host and port. The connected handler runs once,
  // when the proxy has connected to the target or failed to; host stays the
  // name that TLS verifies.
  int connectThroughProxy(int kind, const char* host, unsigned short port, const char* proxyHost,
                          unsigned short proxyPort, const ProxyCredentials& credentials);

  // Queue and start sending. The writer's frame: 0, or -1 with nothing
  // queued when its body is over 65,535 bytes and cannot be framed. Raw
  // bytes are taken as already framed and queued unchecked: always 0, so
  // callers hand it whole frames only.
  int Send(PacketWriter& writer);
  int Send(const void* data, int length);

  bool wantsToSend() const { return writeBuffer_.ContainsData(); }
  std::time_t getLastSendTime() const { return lastSendTime_; }
  std::time_t getLastReceiveTime() const { return lastReceiveTime_; }

  int handleConnect(int status);
  int handleDisconnect(int value);
  int readReady();
  int writeReady();
  int handleTimer();

  int startTls(HandshakeCallback callback, const unsigned char* bundle, std::size_t bundleLength);
  // Ends the upgrade of a connection that was to carry TLS, before a
  // handshake could start (go-ahead refused, TLS set-up failed, or a plain
  // frame where only the go-ahead may come): bytes held are dropped, the
  // back-end socket is released and nothing more is read or sent. The caller
  // reports the failure.
  void abandonTls();
  // A world connection that is to be upgraded; set by its owner.
  void requireTls() { tlsRequired_ = true; }
  // The owner asked the peer to start TLS: one go-ahead may now come.
  void expectGoAhead() { goAheadExpected_ = true; }
  // True for the one go-ahead answering the owner's request; any other is
  // nobody's to act on.
  bool takeGoAhead() {
    const bool expected = goAheadExpected_ && tls_.state == TlsState::Plain && handle_ != nullptr;
    goAheadExpected_ = false;
    return expected;
  }
  // False once the connection is lost (or its TLS failed): nothing sent
  // now could go anywhere.
  bool usable() const { return handle_ != nullptr && proxy_ == nullptr && !lost_; }
  bool tlsRequired() const { return tlsRequired_; }
  TlsState tlsState() const { return tls_.state; }
  int tlsError() const { return tls_.error; }
  std::size_t tlsSendRetryLength() const { return tls_.sendRetryLength; }
  const TlsClientConfig* tlsConfig() const { return tls_.config.get(); }
  // What the TLS session's record buffers hold room for now, and the
  // longest record content agreed with the server (all 0 before TLS).
  struct TlsRecordSizes {
    std::size_t incomingBuffer = 0;
    std::size_t outgoingBuffer = 0;
    std::size_t incomingLimit = 0;
    std::size_t outgoingLimit = 0;
  };
  TlsRecordSizes tlsRecordSizes() const;
  void* handle() const { return handle_; }
  // Bytes of storage the receive buffer holds now (0 when idle).
  std::size_t receiveStorage() const { return readBuffer_.capacity() + tlsInput_.capacity(); }
  const std::string& hostName() const { return hostName_; }
  // Why this connection last failed (connect or TLS), in words.
  const std::string& failureDetail() const { return failure_; }
  // Records a failure here and with the instance.
  void fail(const std::string& text);
  Diagnostics* diagnostics() const { return diagnostics_; }
  // "universe" or "world": names the connection in the trace and its trust
  // bundle in certificate refusals.
  void setName(const char* name) { name_ = name; }
  // A Socket that is never connected and serves only as a timer: its
  // expiry goes to hook instead of the keep-alive and stall checks.
  void setTimerHook(void (*hook)(void* data), void* data) {
    timerHook_ = hook;
    timerHookData_ = data;
  }

  static int davize_mbedtls_net_send(void* context, const unsigned char* data, std::size_t length);
  static int davize_mbedtls_net_recv(void* context, unsigned char* buffer, std::size_t length);

 private:
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// The guard unlinks itself before it goes out of scope.
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
  struct LifeGuard {
    explicit LifeGuard(Socket* s) : socket(s), previous(s->guards_) { s->guards_ = this; }
    ~LifeGuard() {
      if (!dead) socket->guards_ = previous;
    }
    LifeGuard(const LifeGuard&) = delete;
    LifeGuard& operator=(const LifeGuard&) = delete;
    Socket* socket;
    LifeGuard* previous;
    bool dead = false;
    // The received bytes of a Socket destroyed under this guard: a frame
    // being decoded lies in them.
    std::unique_ptr<char[]> kept;
  };
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  struct Tls {
    Tls();
    ~Tls();
    Tls(const Tls&) = delete;
    Tls& operator=(const Tls&) = delete;
    // Shared with the back end's other connections when it keeps them (the
    // epoll back end); outlives the session, which reads it.
    std::shared_ptr<const TlsClientConfig> config;
    mbedtls_ssl_context session;
    TlsState state = TlsState::Plain;
    int error = 1;
    std::size_t sendRetryLength = 0;
    bool setupFailed = false;
    bool leafSelfSigned = false;
  };

  // Returns true when the disconnected handler ran (the Socket may be gone).
  bool SendData();
  bool sendPlain();
  bool sendTls();
  int handleMessages();
  // Where the next read goes and how much it may take (*space), after
  // growing the buffer for the rest of a large frame.
  char* prepareRead(unsigned int* space);
  void readPlain(LifeGuard& guard);
  void readTls(LifeGuard& guard);
  // Leaves the rest of the input to the timer, which expires at the end of
  // the next pass: a back end that notifies readiness only when it changes
  // would not notify again for bytes already there.
  void readLater();
  // Notes where TLS records begin and end in the ciphertext handed to Mbed
  // TLS, so that a record cut short is timed like a frame.
  void followRecords(const unsigned char* data, std::size_t length);
  // Mbed TLS's handshake, one step at a time (returns as it does).
  int runHandshake();
  void handshakeStep(LifeGuard& guard);
  // Ends a handshake under way as failed: reported, back-end socket released.
  void failHandshake(LifeGuard& guard, int error);
  int setupFailed(const char* step, int code);
  // Puts a failed handshake (Mbed TLS's code) into words.
  void explainHandshakeFailure(int code);
  static int verifyCertificate(void* context, mbedtls_x509_crt* certificate, int depth,
                               uint32_t* flags);
  // The proxy exchange. Each of these may end in the connected handler, so
  // callers return right after them.
  bool proxySend();
  void proxyRead();
  void proxyGranted();
  void proxyFailed(int status);
  // Records who ended the connection and at which stage, for the loss that
  // is about to be reported with reason.
  void explainLoss(int reason);
  bool reportDisconnected(int reason);
  // Ends a connection that is still open on our side as lost: explained,
  // back-end socket released, reported once.
  void lose(int reason, const std::string& detail);
  std::string peerName() const;
  bool reportSendFailure();
  std::time_t now() const { return clock_ ? clock_->now() : std::time(nullptr); }

  void* handle_ = nullptr;
  zel_net_config netConfig_;
  ConnectionHandlers handlers_;
  unsigned short pendingLength_ = 0;
  std::time_t lastSendTime_;
  std::time_t lastReceiveTime_;
  std::time_t messageStartTime_ = 0;
  struct {
    unsigned char header[5];
    std::size_t headerHeld = 0;
    std::size_t bodyLeft = 0;
    std::time_t startTime = 0;
  } record_;
  WriteBuffer writeBuffer_;
  void* userData_;
  HandshakeCallback handshakeCallback_ = nullptr;
  std::string hostName_;
  unsigned short port_ = 0;
  std::string failure_;
  const char* name_ = nullptr;
  Diagnostics* diagnostics_;
  Tls tls_;
  ReceiveBuffer readBuffer_;
  // Ciphertext read ahead of what Mbed TLS asked for: it asks for a record's
  // header and then its body, two reads per record, where one read takes
  // every record the kernel holds. Empty, it holds no storage.
  ReceiveBuffer tlsInput_;
  const Clock* clock_;
  LifeGuard* guards_ = nullptr;
  // While the proxy is being asked for the target; then released.
  std::unique_ptr<SocksClient> proxy_;
  bool moreToRead_ = false;
  bool sendFailureReported_ = false;  // until a send succeeds again
  bool tlsRequired_ = false;
  bool goAheadExpected_ = false;
  // The back end reported the connection lost; its socket stays with the
  // back end, which reports the loss once and does not spin on it.
  bool lost_ = false;
  // The back end's read beneath TLS ended or failed: its loss is the back
  // end's to report, not a TLS failure.
  bool transportEnded_ = false;
  void (*timerHook_)(void* data) = nullptr;
  void* timerHookData_ = nullptr;
};

}  // namespace davize
