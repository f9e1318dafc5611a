// SPDX-License-Identifier: Apache-2.0
// TLS against an independent implementation on loopback: which chains the
// client accepts, at which version, and how each refusal is reported.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ZEL_Net_BSD.h"
#include "ZEL_Net_Epoll.h"
#include "handlers.h"
#include "listening_child.h"
#include "packetreader.h"
#include "packetwriter.h"
#include "scripted_peer.h"
#include "socket.h"
#include "zel.h"

using namespace std::chrono_literals;
using davize::Socket;
using zeltest::PeerOptions;
using zeltest::ScriptedPeer;

namespace {

// One Socket on the default back end, driven until its handshake ends.
struct Harness {
  zel_net_config config{};
  std::unique_ptr<Socket> socket;
  const unsigned char* bundle = nullptr;
  std::size_t bundleLength = 0;
  int outcome = -100;
  int outcomes = 0;
  int startResult = -100;
  std::vector<std::vector<uint8_t>> bodies;  // every other message, whole

  Harness() { davize::SelectWaiter::initNetConfig(&config); }
  // On a back end that outlives the harness (an epoll table).
  explicit Harness(const zel_net_config& table) : config(table), ownsConfig(false) {}
  ~Harness() {
    socket.reset();
    if (ownsConfig) davize::SelectWaiter::destroyNetConfig(&config);
  }
  bool ownsConfig = true;
  bool handshakeAtOnce = false;

  static Harness& of(void* p) { return *static_cast<Harness*>(p); }

  // A socket that trusts the built-in universe bundle, connecting to port.
  int connectTrustingUniverse(unsigned short port) {
    bundle = davize::universeCert;
    bundleLength = davize::universeCertLength;
    socket.reset(new Socket(config, {connected, disconnected, message}, this));
    return socket->connectToHost("localhost", port);
  }

  static void connected(Socket* s, void* user, int status) {
    if (status != 0) return;
    // A plain TLS server: no start-TLS request, the handshake at once.
    if (of(user).handshakeAtOnce) {
      of(user).startResult = s->startTls(finished, of(user).bundle, of(user).bundleLength);
      return;
    }
    davize::PacketWriter w(1);
    w.writeUInt8(ZEL_MSG_START_TLS);
    s->Send(w);
  }
  static void disconnected(Socket*, void*, int) {}
  static int message(void* user, davize::PacketReader& reader) {
    Harness& h = of(user);
    unsigned char type = 0;
    reader.readUInt8(&type);
    if (type == ZEL_MSG_START_TLS) {
      h.startResult = h.socket->startTls(finished, h.bundle, h.bundleLength);
    } else {
      std::vector<uint8_t> body{type};
      const std::size_t rest = reader.getRemainingBytes();
      body.resize(1 + rest);
      if (rest > 0) reader.read(body.data() + 1, rest);
      h.bodies.push_back(std::move(body));
    }
    return 0;
  }
  static void finished(Socket*, void* user, int outcome) {
    of(user).outcome = outcome;
    of(user).outcomes++;
  }

  // Connects, asks for TLS and waits for the handshake's outcome.
  int run(const char* host, unsigned short port, const unsigned char* trust, std::size_t length) {
    bundle = trust;
    bundleLength = length;
    const davize::ConnectionHandlers handlers = {connected, disconnected, message};
    socket.reset(new Socket(config, handlers, this));
    EXPECT_EQ(socket->connectToHost(host, port), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // On loopback the whole handshake may already end inside startTls.
    while (outcomes == 0 && startResult != -1 && std::chrono::steady_clock::now() < deadline) {
      config.wait(config.context, 50);
    }
    return startResult == -1 ? socket->tlsError() : outcome;
  }
};

PeerOptions universeServer(const char* chain, const char* key) {
  PeerOptions o = PeerOptions::universe();
  o.certChainFile = zeltest::pkiFile(chain);
  o.keyFile = zeltest::pkiFile(key);
  return o;
}

}  // namespace

TEST(Tls, GoodChainNegotiatesTls12EvenWhenThePeerOffers13) {
  ScriptedPeer peer(PeerOptions::universe());  // offers 1.2 and 1.3
  Harness h;
  EXPECT_EQ(h.run("localhost", peer.port(), davize::universeCert, davize::universeCertLength), 0);
  EXPECT_EQ(h.outcomes, 1);
  EXPECT_EQ(h.socket->tlsState(), davize::TlsState::Established);
  ASSERT_TRUE(peer.waitTlsDone());
  EXPECT_EQ(peer.tlsVersion(), "TLSv1.2");
  EXPECT_EQ(peer.tlsServerName(), "localhost");

  // Frames travel inside TLS both ways.
  ASSERT_EQ(peer.nextBody(), std::vector<uint8_t>({ZEL_MSG_START_TLS}));
  davize::PacketWriter w(8);
  w.writeUInt8(ZEL_MSG_HEARTBEAT);
  w.writeInt32(7);
  h.socket->Send(w);
  // The peer swallows heartbeats and counts them.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (peer.heartbeatCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(peer.heartbeatCount(), 1);
}

struct Refusal {
  const char* name;
  const char* chain;
  const char* key;
  const char* host;
  bool worldBundle;
};

// By name: without it gtest prints the parameter's bytes, padding included,
// which is uninitialised memory.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class TlsRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(TlsRefusal, ReportsACertificateFailureOnce) {
  const Refusal& r = GetParam();
  ScriptedPeer peer(universeServer(r.chain, r.key));
  Harness h;
  const unsigned char* bundle = r.worldBundle ? davize::worldCert : davize::universeCert;
  const std::size_t length = r.worldBundle ? davize::worldCertLength : davize::universeCertLength;
  EXPECT_EQ(h.run(r.host, peer.port(), bundle, length), 2) << r.name;
  // Reported once: by the callback, or by startTls itself when the whole
  // handshake already ended inside it.
  EXPECT_EQ(h.outcomes + (h.startResult == -1 ? 1 : 0), 1);
  EXPECT_EQ(h.socket->tlsState(), davize::TlsState::Failed);
  EXPECT_EQ(h.socket->tlsError(), 2);
  // The back-end socket went with the failed handshake.
  EXPECT_EQ(h.socket->handle(), nullptr);
  EXPECT_TRUE(peer.waitDisconnected());
}

INSTANTIATE_TEST_SUITE_P(
    Chains, TlsRefusal,
    ::testing::Values(Refusal{"world server to universe bundle", "world-server-chain.pem",
                              "world-server.key", "localhost", false},
                      Refusal{"universe server to world bundle", "universe-server-chain.pem",
                              "universe-server.key", "localhost", true},
                      Refusal{"chain to the expired generation",
                              "universe-expired-server-chain.pem", "universe-expired-server.key",
                              "localhost", false},
                      Refusal{"host name mismatch", "universe-wrongname-server-chain.pem",
                              "universe-wrongname-server.key", "localhost", false},
                      Refusal{"self-signed", "selfsigned-server.pem", "selfsigned-server.key",
                              "localhost", false}),
    [](const ::testing::TestParamInfo<Refusal>& info) {
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(Tls, IpAddressHostIsVerifiedAgainstTheCertificate) {
  // The development leaf names 127.0.0.1 too.
  ScriptedPeer peer(PeerOptions::universe());
  Harness h;
  EXPECT_EQ(h.run("127.0.0.1", peer.port(), davize::universeCert, davize::universeCertLength), 0);
}

TEST(Tls, BundleWithoutItsTerminatingZeroIsRefusedAtStart) {
  ScriptedPeer peer(PeerOptions::universe());
  Harness h;
  testing::internal::CaptureStdout();
  h.run("localhost", peer.port(), davize::universeCert, davize::universeCertLength - 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(h.startResult, -1);
  EXPECT_EQ(h.outcomes, 0);
  EXPECT_EQ(h.socket->tlsState(), davize::TlsState::Plain);
  EXPECT_NE(out.find("mbedtls init failed: mbedtls_x509_crt_parse returned "), std::string::npos)
      << out;
}

TEST(Tls, ASecondGoAheadIsIgnored) {
  ScriptedPeer peer(PeerOptions::universe());
  Harness h;
  ASSERT_EQ(h.run("localhost", peer.port(), davize::universeCert, davize::universeCertLength), 0);
  EXPECT_EQ(h.socket->startTls(Harness::finished, davize::universeCert, davize::universeCertLength),
            0);
  EXPECT_EQ(h.outcomes, 1);
  EXPECT_EQ(h.socket->tlsState(), davize::TlsState::Established);
}

TEST(Tls, ManyConnectionsLeaveNothingBehind) {
  // Run under the leak checker: every Mbed TLS context must be released.
  ScriptedPeer peer(PeerOptions::universe());
  for (int i = 0; i < 5; ++i) {
    Harness h;
    ASSERT_EQ(h.run("localhost", peer.port(), davize::universeCert, davize::universeCertLength), 0)
        << i;
  }
}

TEST(Tls, ConnectionsOnOneEpollTableShareOneConfigurationPerTrustBundle) {
  ScriptedPeer peer(PeerOptions::universe());
  zel_net_config table{};
  ASSERT_EQ(zel_net_epoll_init(&table), ZEL_RC_SUCCESS);
  davize::EpollLoop* loop = davize::EpollLoop::fromConfig(&table);
  {
    Harness first(table), second(table), otherBundle(table);
    ASSERT_EQ(first.run("localhost", peer.port(), davize::universeCert, davize::universeCertLength),
              0);
    ASSERT_EQ(
        second.run("localhost", peer.port(), davize::universeCert, davize::universeCertLength), 0);
    ASSERT_NE(first.socket->tlsConfig(), nullptr);
    EXPECT_EQ(first.socket->tlsConfig(), second.socket->tlsConfig());
    // Another bundle (it does not trust this peer): a configuration of its own.
    EXPECT_NE(otherBundle.run("localhost", peer.port(), davize::worldCert, davize::worldCertLength),
              0);
    EXPECT_NE(otherBundle.socket->tlsConfig(), first.socket->tlsConfig());
    EXPECT_EQ(loop->tlsConfigs().size(), 2u);
    // Connections on the select back end keep their own.
    Harness own;
    ASSERT_EQ(own.run("localhost", peer.port(), davize::universeCert, davize::universeCertLength),
              0);
    EXPECT_NE(own.socket->tlsConfig(), first.socket->tlsConfig());
    EXPECT_EQ(loop->tlsConfigs().size(), 2u);
  }
  zel_net_epoll_destroy(&table);
}

namespace {

// Frames of several sizes, the largest spanning several TLS records, each
// filled with its own byte so that a frame cut or run together shows.
std::vector<std::vector<uint8_t>> burst(std::size_t largest) {
  std::vector<std::vector<uint8_t>> bodies;
  const std::size_t sizes[] = {1, 200, 16000, largest, 3};
  uint8_t fill = 0x40;
  for (std::size_t size : sizes) bodies.emplace_back(size, fill++);
  return bodies;
}

}  // namespace

// Records that arrive with the server's last handshake flight are read
// along with it, out of the kernel: no readiness notice comes for them.
TEST(Tls, RecordsBehindTheLastHandshakeFlightAreDelivered) {
  ScriptedPeer peer(PeerOptions::universe());
  Harness h;
  ASSERT_EQ(h.connectTrustingUniverse(peer.port()), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (peer.pendingBodies() == 0 && std::chrono::steady_clock::now() < deadline) {
    h.config.wait(h.config.context, 20);
  }
  ASSERT_EQ(peer.nextBody(), std::vector<uint8_t>({ZEL_MSG_START_TLS}));
  // Queued behind the go-ahead, so sent by the peer right behind its
  // Finished; together under one read's worth of ciphertext.
  const auto sent = burst(16000);
  for (const auto& body : sent) ASSERT_TRUE(peer.send(body));
  // Drive the client only until it has sent its last flight, then keep
  // still while the peer finishes and sends the burst, so that the client
  // finds the peer's Finished and the burst in the kernel together.
  while (!peer.waitTlsDone(0ms) && std::chrono::steady_clock::now() < deadline) {
    h.config.wait(h.config.context, 0);  // one pass, not lingering after a flight
    if (peer.waitTlsDone(300ms)) break;
  }
  ASSERT_TRUE(peer.waitTlsDone(0ms));
  ASSERT_EQ(peer.tlsVersion(), "TLSv1.2");
  std::this_thread::sleep_for(200ms);
  while (h.bodies.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
    h.config.wait(h.config.context, 20);
  }
  EXPECT_EQ(h.outcome, 0);
  EXPECT_EQ(h.bodies, sent);
}

// More than one pass of reads at once, the largest frame included: every
// frame arrives whole, and the storage is given back once they are handled.
TEST(Tls, ABurstOfRecordsArrivesWholeAndLeavesNoStorageHeld) {
  ScriptedPeer peer(PeerOptions::universe());
  Harness h;
  ASSERT_EQ(h.run("localhost", peer.port(), davize::universeCert, davize::universeCertLength), 0);
  EXPECT_EQ(h.socket->receiveStorage(), 0u) << "held after the handshake";
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 8; ++i) {
    for (auto& body : burst(65535)) sent.push_back(std::move(body));
  }
  for (const auto& body : sent) ASSERT_TRUE(peer.send(body));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (h.bodies.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
    h.config.wait(h.config.context, 20);
  }
  ASSERT_EQ(h.bodies.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(h.bodies[i], sent[i]) << "frame " << i;
  }
  // A pass ends after a bounded number of record reads and leaves the rest
  // to the next: the last frame may come out of a pass that ended so, and
  // the storage goes back once a pass finds nothing more.
  h.config.wait(h.config.context, 20);
  h.config.wait(h.config.context, 20);
  EXPECT_EQ(h.socket->receiveStorage(), 0u);
}

// The client asks for records of at most 4 KiB; a server that agrees (this
// peer is OpenSSL) gets a session whose record buffers shrink to that once
// the handshake is over, and frames far larger than a record still arrive.
TEST(TlsRecordSize, AnAgreeingServerLeavesSmallRecordBuffers) {
  ScriptedPeer peer(PeerOptions::universe());
  Harness h;
  ASSERT_EQ(h.run("localhost", peer.port(), davize::universeCert, davize::universeCertLength), 0);
  const Socket::TlsRecordSizes sizes = h.socket->tlsRecordSizes();
  EXPECT_EQ(sizes.incomingLimit, davize::kMaxFragmentLength);
  EXPECT_EQ(sizes.outgoingLimit, davize::kMaxFragmentLength);
  // Content plus a record's header, IV and tag: well under a full record.
  EXPECT_GE(sizes.incomingBuffer, davize::kMaxFragmentLength);
  EXPECT_LT(sizes.incomingBuffer, davize::kMaxFragmentLength + 1024);
  EXPECT_LT(sizes.outgoingBuffer, davize::kMaxFragmentLength + 1024);

  const auto sent = burst(65535);
  for (const auto& body : sent) ASSERT_TRUE(peer.send(body));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (h.bodies.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
    h.config.wait(h.config.context, 20);
  }
  EXPECT_EQ(h.bodies, sent);

  // And the other way: a frame longer than a record goes out as several.
  ASSERT_EQ(peer.nextBody(), std::vector<uint8_t>({ZEL_MSG_START_TLS}));
  std::vector<uint8_t> large(20000, 0x5a);
  large[0] = 0x70;
  davize::PacketWriter w(large.size());
  w.write(large.data(), large.size());
  ASSERT_EQ(h.socket->Send(w), 0);
  std::optional<std::vector<uint8_t>> received;
  while (!received && std::chrono::steady_clock::now() < deadline) {
    h.config.wait(h.config.context, 20);
    received = peer.nextBody(0ms);
  }
  EXPECT_EQ(received, large);
}

namespace {

constexpr const char* kBotan = "/usr/bin/botan";

// Botan's TLS echo server, which ignores the maximum fragment length the
// client asks for and sends records of up to 16 KiB. It echoes each line.
std::string startBotanEcho(zeltest::ListeningChild& server) {
  return server.start([](unsigned short port) {
    return std::vector<std::string>{
        kBotan, "tls_server", zeltest::pkiFile("universe-server-chain.pem"),
        zeltest::pkiFile("universe-server.key"), "--port=" + std::to_string(port)};
  });
}

}  // namespace

// A server that ignores the request sends full 16 KiB records: the session
// keeps its full incoming buffer and reads them.
TEST(TlsRecordSize, AServerThatIgnoresTheRequestSendsFullRecordsThatArrive) {
  if (access(kBotan, X_OK) != 0) {
    GTEST_SKIP() << kBotan << " is not installed (Debian package botan; scripts/setup.sh "
                 << "installs it): no TLS server that ignores the fragment length";
  }
  zeltest::ListeningChild server;
  ASSERT_EQ(startBotanEcho(server), "");
  Harness h;
  h.handshakeAtOnce = true;
  ASSERT_EQ(h.run("localhost", server.port, davize::universeCert, davize::universeCertLength), 0);
  const Socket::TlsRecordSizes sizes = h.socket->tlsRecordSizes();
  EXPECT_EQ(sizes.incomingLimit, 16384u);
  EXPECT_GE(sizes.incomingBuffer, 16384u);

  // The echo comes back as one line, so in records as long as the server
  // makes them. No byte of the frame but its last is a line feed, the
  // length included (0xea60 = 60,000).
  std::vector<uint8_t> body(60000, 0x61);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(0x20 + i % 90);
  body.back() = '\n';
  davize::PacketWriter w(body.size());
  w.write(body.data(), body.size());
  ASSERT_EQ(h.socket->Send(w), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (h.bodies.empty() && std::chrono::steady_clock::now() < deadline) {
    h.config.wait(h.config.context, 20);
  }
  ASSERT_EQ(h.bodies.size(), 1u);
  EXPECT_EQ(h.bodies[0], body);
  EXPECT_EQ(h.socket->tlsState(), davize::TlsState::Established);
}

// A server hello that names another fragment length than the one asked for
// ends the handshake as failed; the one asked for lets it go on.
TEST(TlsRecordSize, AServerThatAnswersAnotherLengthIsRefused) {
  struct Case {
    uint8_t code;  // 1 = 512 ... 4 = 4096
    bool refused;
  };
  for (const Case c : {Case{2, true}, Case{1, true}, Case{3, true}, Case{4, false}}) {
    SCOPED_TRACE(static_cast<int>(c.code));
    ScriptedPeer peer(PeerOptions::plain());
    Harness h;
    ASSERT_EQ(h.connectTrustingUniverse(peer.port()), 0);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (peer.pendingBodies() == 0 && std::chrono::steady_clock::now() < deadline) {
      h.config.wait(h.config.context, 20);
    }
    ASSERT_EQ(peer.nextBody(), std::vector<uint8_t>({ZEL_MSG_START_TLS}));
    ASSERT_TRUE(peer.send({ZEL_MSG_START_TLS}));
    while (h.startResult == -100 && std::chrono::steady_clock::now() < deadline) {
      h.config.wait(h.config.context, 20);
    }
    ASSERT_EQ(h.startResult, 0);
    // TLS 1.2, ECDHE-RSA with AES-128-GCM, no session id, the one extension.
    std::vector<uint8_t> hello = {0x16, 0x03, 0x03, 0x00, 0x31, 0x02, 0x00, 0x00, 0x2d, 0x03, 0x03};
    for (int i = 0; i < 32; ++i) hello.push_back(static_cast<uint8_t>(i + 1));
    const uint8_t tail[] = {0x00, 0xc0, 0x2f, 0x00, 0x00, 0x05, 0x00, 0x01, 0x00, 0x01, c.code};
    hello.insert(hello.end(), std::begin(tail), std::end(tail));
    ASSERT_TRUE(peer.sendRaw(hello));
    deadline = std::chrono::steady_clock::now() + 1500ms;
    while (h.outcomes == 0 && std::chrono::steady_clock::now() < deadline) {
      h.config.wait(h.config.context, 20);
    }
    if (c.refused) {
      EXPECT_EQ(h.outcomes, 1);
      EXPECT_NE(h.outcome, 0);
      EXPECT_EQ(h.socket->tlsState(), davize::TlsState::Failed);
    } else {
      // Past the hello, waiting for a certificate that never comes.
      EXPECT_EQ(h.outcomes, 0);
      EXPECT_EQ(h.socket->tlsState(), davize::TlsState::Handshaking);
    }
  }
}
