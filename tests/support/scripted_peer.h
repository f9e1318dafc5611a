// SPDX-License-Identifier: Apache-2.0
// A scripted server for integration tests: it listens on 127.0.0.1, speaks
// the framed wire protocol (optionally upgraded to TLS after the start-TLS
// exchange) and lets a test read what the client sent and answer it.
//
// All network work happens on the peer's own thread, so a test thread that is
// busy inside the client library's event loop never has to drive the peer.
// It serves one connection at a time: a newly accepted one replaces (closes)
// the previous one, as a reconnecting client has given that up already.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zeltest {

using namespace std::chrono_literals;

// Path of a file in the test PKI directory (ZELTEST_PKI_DIR, set by CMake).
std::string pkiFile(const char* name);

// "1c 00 00 00 00" style rendering for failure messages.
std::string hex(const std::vector<uint8_t>& bytes);

// Big-endian body builder matching the wire field encodings.
class BodyBuilder {
 public:
  BodyBuilder() = default;
  explicit BodyBuilder(uint8_t type) { u8(type); }

  BodyBuilder& u8(uint8_t v);
  BodyBuilder& i16(int16_t v);
  BodyBuilder& u16(uint16_t v);
  BodyBuilder& i32(int32_t v);
  BodyBuilder& u32(uint32_t v);
  BodyBuilder& f32(float v);
  BodyBuilder& f64(double v);
  // 1-byte length prefix; throws std::length_error above 255 bytes.
  BodyBuilder& str(const std::string& s);
  // 2-byte length prefix; throws std::length_error above 65535 bytes.
  BodyBuilder& lstr(const std::string& s);
  BodyBuilder& raw(const std::vector<uint8_t>& b);
  BodyBuilder& raw(const void* data, size_t size);

  const std::vector<uint8_t>& bytes() const { return body_; }
  std::vector<uint8_t> take() { return std::move(body_); }
  operator std::vector<uint8_t>() const { return body_; }

 private:
  std::vector<uint8_t> body_;
};

// Prefixes a body with its 2-byte big-endian length.
std::vector<uint8_t> frame(const std::vector<uint8_t>& body);

enum class TlsMode {
  None,      // start-TLS requests are delivered like any other body
  Universe,  // {39} is answered with {39}, then the server handshake runs
  World,     // {39} is answered with {39, worldStatus}; handshake when 0
};

struct PeerOptions {
  TlsMode tlsMode = TlsMode::None;
  uint8_t worldStatus = 0;
  // PEM files; when empty, the universe or world server pair of the test
  // PKI is used according to tlsMode.
  std::string certChainFile;
  std::string keyFile;
  // Offer TLS 1.3 as well as 1.2, so a client that forgets to cap its
  // version shows up as a 1.3 session. False caps the server at 1.2.
  bool maxTls13 = true;
  // Keep-alive bodies (type 28) are counted but not queued.
  bool dropHeartbeats = true;
  // Answer a received {39} by itself; when false, the test calls
  // sendGoAheadAndHandshake() after reading the request.
  bool autoStartTls = true;

  static PeerOptions plain() { return {}; }
  static PeerOptions universe() {
    PeerOptions o;
    o.tlsMode = TlsMode::Universe;
    return o;
  }
  static PeerOptions world(uint8_t status = 0) {
    PeerOptions o;
    o.tlsMode = TlsMode::World;
    o.worldStatus = status;
    return o;
  }
};

class ScriptedPeer {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  // Throws std::runtime_error when the socket or the TLS set-up fails
  // (missing or mismatched certificate/key files included).
  explicit ScriptedPeer(PeerOptions options = {});
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t port() const;

  // Next received body, in arrival order across connections and including
  // the client's start-TLS request. Empty bodies (frame 00 00) are
  // delivered as empty vectors. nullopt on timeout.
  std::optional<std::vector<uint8_t>> nextBody(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Bodies received but not yet taken.
  size_t pendingBodies() const;
  void clearBodies();

  // Frame and send a body on the current connection; bytes written before
  // a handshake completes wait for it. sendRaw sends unframed bytes, also
  // through TLS once it is active. False when no connection is open.
  bool send(const std::vector<uint8_t>& body);
  bool sendRaw(const std::vector<uint8_t>& bytes);

  // Bytes straight onto the wire, around an active TLS session, as a
  // forger in the middle would. False when no connection is open.
  bool sendUnprotected(const std::vector<uint8_t>& bytes);
  // The TLS closing alert (close_notify) on an established session; the
  // TCP connection stays open. False when no session is up.
  bool sendCloseNotify();

  // Sends the go-ahead of the configured tlsMode and starts the server
  // handshake when the mode calls for one. False when there is no open
  // connection, the mode is None, or TLS already started on it.
  bool sendGoAheadAndHandshake();

  // Scripted answers, for tests whose thread is blocked in a library call:
  // the next received body of this type is answered with reply, sent at
  // once from the peer thread. Each rule answers once; rules for the same
  // type are used oldest first. The body is still queued for nextBody().
  void replyTo(uint8_t type, const std::vector<uint8_t>& reply);

  // General form: called on the peer thread for every queued body, after
  // any replyTo answer; the returned bodies are sent in order. It may call
  // this peer's methods. An empty function removes it.
  using Responder =
      std::function<std::vector<std::vector<uint8_t>>(const std::vector<uint8_t>& body)>;
  void setResponder(Responder responder);

  // Closes the current client connection (the client sees a loss). What
  // was sent before still reaches the client, followed by end of stream.
  void closeConnection();

  // True once a client connection is open (immediately if one is).
  bool waitConnected(std::chrono::milliseconds timeout = kDefaultTimeout);
  // True once no client connection is open (the client closed it, or the
  // peer did after a failed handshake).
  bool waitDisconnected(std::chrono::milliseconds timeout = kDefaultTimeout);
  // True once the handshake on the current connection has ended, either
  // way; check tlsFailed()/tlsVersion() for how.
  bool waitTlsDone(std::chrono::milliseconds timeout = kDefaultTimeout);

  // Outcome of the latest server handshake: protocol name such as
  // "TLSv1.2" once established, empty otherwise.
  std::string tlsVersion() const;
  bool tlsFailed() const;
  // OpenSSL's reason for a failed handshake ("peer closed" when the client
  // went away mid-handshake).
  std::string tlsError() const;
  // Server name the client sent in its ClientHello, empty when none.
  std::string tlsServerName() const;

  int acceptedCount() const;
  int heartbeatCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zeltest
