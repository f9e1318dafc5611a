// SPDX-License-Identifier: Apache-2.0
// Drives ScriptedPeer with a plain blocking OpenSSL client, so that faults in
// the peer show up here rather than as puzzling failures of the library's
// integration tests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "scripted_peer.h"

using namespace zeltest;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- a throwaway PKI, made per process so no key ever lands in the tree ----

struct Pki {
  // Every other path here lies inside this directory. TearDown removes the files by name before
  // the directory, so a new file needs an entry there too.
  std::string dir;
  std::string root;         // trust anchor for the good chain
  std::string serverChain;  // leaf for "localhost" + its intermediate
  std::string serverKey;
  std::string otherRoot;  // an unrelated authority
  std::string otherKey;   // a key that matches nothing above
};

// Returns a fresh P-256 key that the caller owns and releases with EVP_PKEY_free. A certificate
// made from it holds its own reference.
EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("EVP_EC_gen failed");
  return k;
}

// Parses value in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag, and appends the result to cert. For a self-signed certificate, issuer and cert are the
// same object. An unparsable value throws.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one still has to be released here.
  X509_EXTENSION_free(ext);
}

// issuer == nullptr makes a self-signed certificate.
X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
              long serial) {
  // The caller owns the returned certificate and frees it with X509_free.
  X509* c = X509_new();
  // The encoded version counts from zero, so 2 means X.509 v3, the version that allows the
  // extensions added below.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Validity runs from an hour ago to a day ahead, in seconds relative to now, so the certificates
  // are current on every run and a small clock step does not matter.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate repeats its own subject as issuer. The call copies the name, so
  // nothing is shared with the issuer's object.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : c;
  if (ca) {
    addExt(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // The leaf may not sign others. Its alternative names are what the client's host check
    // compares against, so "localhost" passes and "elsewhere.test" does not.
    addExt(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    addExt(c, signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above; a later change would invalidate it.
  X509_sign(c, issuer ? issuerKey : key, EVP_sha256());
  return c;
}

// Certificates land in the file in list order, which matters for a chain: OpenSSL expects the leaf
// first, followed by its issuers.
void writePem(const std::string& path, std::initializer_list<X509*> certs) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  for (X509* c : certs) PEM_write_X509(f, c);
  std::fclose(f);
}

// Written without a cipher, so loading the key never asks for a pass phrase.
void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// Builds the PKI once before the first test and deletes it after the last. Tests share it
// read-only through pki() and see only file paths, never the OpenSSL objects.
class PkiEnvironment : public ::testing::Environment {
 public:
  // Empty until SetUp has run. Code that runs earlier, such as static initialisers and test
  // parameter lists, must not read it; that is why StartTlsCase carries a mode and the test body
  // calls tlsOptions itself.
  static Pki pki;

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zel-peer-selftest-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    pki.dir = tmpl;
    EVP_PKEY* rootKey = newKey();
    EVP_PKEY* midKey = newKey();
    EVP_PKEY* leafKey = newKey();
    EVP_PKEY* otherKey = newKey();
    // The good chain is root, then mid, then leaf, each signed with the key of the one before. The
    // fourth certificate is its own root and shares no key with them.
    X509* root = newCert(rootKey, "selftest root", nullptr, nullptr, true, 1);
    X509* mid = newCert(midKey, "selftest servers", root, rootKey, true, 2);
    X509* leaf = newCert(leafKey, "localhost", mid, midKey, false, 3);
    X509* other = newCert(otherKey, "unrelated root", nullptr, nullptr, true, 4);
    pki.root = pki.dir + "/root.pem";
    pki.serverChain = pki.dir + "/server-chain.pem";
    pki.serverKey = pki.dir + "/server.key";
    pki.otherRoot = pki.dir + "/other-root.pem";
    pki.otherKey = pki.dir + "/other.key";
    writePem(pki.root, {root});
    // The root is left out, as the client gets it separately as its trust file.
    writePem(pki.serverChain, {leaf, mid});
    writeKey(pki.serverKey, leafKey);
    writePem(pki.otherRoot, {other});
    writeKey(pki.otherKey, otherKey);
    // The files now hold all that the tests use, so the in-memory objects can go.
    for (X509* c : {root, mid, leaf, other}) X509_free(c);
    for (EVP_PKEY* k : {rootKey, midKey, leafKey, otherKey}) EVP_PKEY_free(k);
  }

  void TearDown() override {
    for (const std::string& f :
         {pki.root, pki.serverChain, pki.serverKey, pki.otherRoot, pki.otherKey})
      std::remove(f.c_str());
    // rmdir removes only an empty directory, so the files have to be deleted first.
    rmdir(pki.dir.c_str());
  }
};
Pki PkiEnvironment::pki;

// Initialising this constant registers the environment before main runs, so no custom main is
// needed. GoogleTest takes ownership and deletes the object, so it must not be freed here.
const auto* const kPkiEnv = ::testing::AddGlobalTestEnvironment(new PkiEnvironment);
const Pki& pki() { return PkiEnvironment::pki; }

// Names the throwaway files explicitly, because empty paths would make the peer fall back to the
// repository's PKI. Call it only once SetUp has run, from a test body.
PeerOptions tlsOptions(TlsMode mode, uint8_t worldStatus = 0) {
  PeerOptions o;
  o.tlsMode = mode;
  o.worldStatus = worldStatus;
  o.certChainFile = pki().serverChain;
  o.keyFile = pki().serverKey;
  return o;
}

// ---- a blocking client with bounded waits, run on the test thread ----

class Client {
 public:
  // The connect can complete in the kernel before the peer's thread has accepted. A test that
  // sends from the peer or checks its counters first calls waitConnected, or waits for a body.
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Five seconds for each blocking receive or send, so a silent peer fails a test instead of
    // hanging it. TLS calls inherit the limit because they use the same socket.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  ~Client() { close(); }

  // May be called repeatedly, since each handle is reset after release. SSL_free neither closes a
  // descriptor given by SSL_set_fd nor sends a closing alert, so the peer just sees the TCP stream
  // end.
  void close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Goes through TLS as soon as handshake() has created the session, and over the bare socket
  // before that. A failed ASSERT returns from this helper only: the test is marked failed but its
  // body carries on.
  void write(const Bytes& bytes) {
    if (ssl_) {
      ASSERT_EQ(SSL_write(ssl_, bytes.data(), int(bytes.size())), int(bytes.size()));
    } else {
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
      // kill the whole test process.
      ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
  }
  void sendBody(const Bytes& body) { write(frame(body)); }

  // Reads exactly n bytes; false on end of stream, error or timeout.
  bool readExact(uint8_t* out, size_t n) {
    // One receive may return only part of the data, so it loops until n bytes are in. With n of 0
    // it succeeds without touching the socket, which readBody needs for an empty frame.
    size_t got = 0;
    while (got < n) {
      int r =
          ssl_ ? SSL_read(ssl_, out + got, int(n - got)) : int(::recv(fd_, out + got, n - got, 0));
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }

  // A body cut short also gives nullopt, and the bytes read up to then are lost, so framing cannot
  // resume on this client afterwards.
  std::optional<Bytes> readBody() {
    uint8_t h[2];
    if (!readExact(h, 2)) return std::nullopt;
    // Big-endian length, the inverse of frame(): the bytes 01 2c give 1 * 256 + 44 = 300.
    const size_t length = size_t(h[0]) << 8 | h[1];
    Bytes body(length);
    if (!readExact(body.data(), body.size())) return std::nullopt;
    return body;
  }

  // True when nothing at all arrives on the raw socket within the wait.
  bool quietFor(std::chrono::milliseconds wait) {
    // Polls the socket itself, so TLS records of any kind count as traffic, and so does end of
    // stream, which makes a socket readable. Data OpenSSL has already buffered is not noticed.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, int(wait.count())) == 0;
  }

  // True when the server ended the stream (EOF or reset) within 5 s.
  bool seesEnd() {
    // Reads beneath TLS and throws the bytes away, so leftover data or a closing alert before the
    // end does not matter. The five-second limit applies to each receive, not to the whole loop.
    uint8_t b[256];
    for (;;) {
      ssize_t r = ::recv(fd_, b, sizeof b, 0);
      if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
      if (r < 0) return false;  // timeout
    }
  }

  // Returns true when the handshake succeeded; the library under test caps
  // itself at TLS 1.2, so that is the default here too.
  bool handshake(const std::string& trustFile, int maxVersion = TLS1_2_VERSION,
                 const char* host = "localhost") {
    // Run this only after the go-ahead has been read, since the next bytes on the socket must
    // belong to TLS. The session stays set even when the handshake fails, so later reads and
    // writes still go through it.
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    // Makes SSL_connect itself fail on an untrusted chain or wrong name. By default a client would
    // finish the handshake and leave the verdict to be asked for.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, trustFile.c_str(), nullptr) != 1) return false;
    // The library's bundles hold intermediates, not the root.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx_), X509_V_FLAG_PARTIAL_CHAIN);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // This name is sent to the server, which reports it through tlsServerName(); the next call
    // sets the name the certificate must carry. Neither implies the other.
    SSL_set_tlsext_host_name(ssl_, host);
    SSL_set1_host(ssl_, host);
    bool ok = SSL_connect(ssl_) == 1;
    // OpenSSL's error queue belongs to the thread, and a refused handshake is an expected result
    // in some tests. Its entries must not linger to be taken for the cause of a later failure.
    ERR_clear_error();
    return ok;
  }

  std::string version() const { return ssl_ ? SSL_get_version(ssl_) : ""; }
  int fd() const { return fd_; }

 private:
  // Negative once closed, which keeps close() from closing a descriptor number twice.
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// The start-TLS request. The go-ahead in Universe mode has the same bytes, so tests compare
// against this constant for both.
const Bytes kStartTls{39};

// n must be at least 1, because the first byte is always written. The step of 7 is odd, so the
// values repeat only every 256 bytes (index 37 gives 260, stored as 4), and lost or shifted data
// shows up in a comparison.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 1);
  b[0] = 1;  // not a heartbeat
  return b;
}

// ---- body helpers ----

TEST(BodyBuilderTest, EncodesBigEndianFields) {
  struct Case {
    const char* what;
    Bytes got;
    Bytes want;
  };
  // Expected bytes are written out by hand so the encoder is not checked against itself. For
  // example, -2.5f is -1.25 * 2^1: sign 1, exponent 127 + 1 = 128 and fraction .25 give c0 20 00
  // 00.
  const Case cases[] = {
      {"u8", BodyBuilder().u8(0xab), {0xab}},
      {"i16", BodyBuilder().i16(-2), {0xff, 0xfe}},
      {"u16", BodyBuilder().u16(0x1234), {0x12, 0x34}},
      {"i32", BodyBuilder().i32(-2), {0xff, 0xff, 0xff, 0xfe}},
      {"u32", BodyBuilder().u32(0x01020304), {1, 2, 3, 4}},
      {"f32", BodyBuilder().f32(-2.5f), {0xc0, 0x20, 0, 0}},
      {"f64", BodyBuilder().f64(1.0), {0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
      {"str", BodyBuilder().str("ab"), {2, 'a', 'b'}},
      {"lstr", BodyBuilder().lstr("ab"), {0, 2, 'a', 'b'}},
      {"type then raw", BodyBuilder(7).raw(Bytes{9, 8}), {7, 9, 8}},
      {"frame", frame({0x1c, 0}), {0, 2, 0x1c, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what << ": " << hex(c.got);

  // 255 is the largest length one prefix byte can hold, giving 1 + 255 = 256 bytes; one character
  // more must throw. The 300 below is 0x012c, so its two-byte prefix starts with 1.
  EXPECT_EQ(BodyBuilder().str(std::string(255, 'x')).bytes().size(), 256u);
  EXPECT_THROW(BodyBuilder().str(std::string(256, 'x')), std::length_error);
  EXPECT_EQ(BodyBuilder().lstr(std::string(300, 'x')).bytes()[0], 1);
  EXPECT_EQ(hex({0x1c, 0x00, 0xff}), "1c 00 ff");
  EXPECT_EQ(hex({}), "");
}

TEST(PkiFileTest, JoinsTheConfiguredDirectory) {
  EXPECT_EQ(pkiFile("root.pem"), std::string(ZELTEST_PKI_DIR) + "/root.pem");
}

// ---- plain framing ----

TEST(ScriptedPeerPlain, ExchangesFramedBodiesBothWays) {
  ScriptedPeer peer;
  Client client(peer.port());
  // A successful connect does not mean the peer has accepted yet, so the count is read only after
  // this wait.
  ASSERT_TRUE(peer.waitConnected());
  EXPECT_EQ(peer.acceptedCount(), 1);

  client.sendBody({1, 2, 3});
  auto got = peer.nextBody();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Bytes{1, 2, 3})) << hex(*got);

  ASSERT_TRUE(peer.send({4, 5}));
  auto reply = client.readBody();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Bytes{4, 5}));

  // The largest frame crosses many socket reads each way.
  Bytes big = pattern(65535);
  // 65535 is the most a two-byte length can express, sent as ff ff.
  client.sendBody(big);
  got = peer.nextBody();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
  ASSERT_TRUE(peer.send(big));
  reply = client.readBody();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, big);
}

// TCP keeps no message boundaries, so the peer must cut frames by their length prefix alone. The
// first write carries 4 + 2 + 5 = 11 bytes holding three frames; the last frame arrives in six
// separate writes.
TEST(ScriptedPeerPlain, CutsFramesWhateverTheWriteBoundaries) {
  ScriptedPeer peer;
  Client client(peer.port());

  // Two frames in one write, an empty frame between them.
  Bytes both = frame({7, 1});
  Bytes empty = frame({});
  Bytes second = frame({8, 2, 3});
  both.insert(both.end(), empty.begin(), empty.end());
  both.insert(both.end(), second.begin(), second.end());
  client.write(both);

  // One frame dribbled a byte per write, with pauses so the peer sees each.
  Bytes dribbled = frame({9, 4, 5, 6});
  for (uint8_t b : dribbled) {
    client.write({b});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const Bytes want[] = {{7, 1}, {}, {8, 2, 3}, {9, 4, 5, 6}};
  for (const Bytes& w : want) {
    auto got = peer.nextBody();
    ASSERT_TRUE(got) << "missing " << hex(w);
    EXPECT_EQ(*got, w) << hex(*got);
  }
  // Nothing may be left over: a miscounted empty frame or a stray byte would surface as an extra
  // body.
  EXPECT_FALSE(peer.nextBody(std::chrono::milliseconds(100)));
}

TEST(ScriptedPeerPlain, SendRawPassesBytesUnframed) {
  ScriptedPeer peer;
  Client client(peer.port());
  ASSERT_TRUE(peer.waitConnected());
  // The prefix promises three bytes but only one follows, so the client's read spans both calls.
  // Had either call added a length of its own, the body would differ.
  ASSERT_TRUE(peer.sendRaw({0x00, 0x03, 0xaa}));
  ASSERT_TRUE(peer.sendRaw({0xbb, 0xcc}));
  auto got = client.readBody();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Bytes{0xaa, 0xbb, 0xcc}));
}

TEST(ScriptedPeerPlain, HeartbeatsSwallowedUnlessAskedFor) {
  const Bytes heartbeat{28, 0, 0, 0, 0};
  for (bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "dropHeartbeats" : "keep heartbeats");
    PeerOptions o;
    o.dropHeartbeats = drop;
    ScriptedPeer peer(o);
    Client client(peer.port());
    client.sendBody(heartbeat);
    client.sendBody({5});
    client.sendBody(heartbeat);
    client.sendBody({6});
    if (!drop) {
      auto hb = peer.nextBody();
      ASSERT_TRUE(hb);
      EXPECT_EQ(*hb, heartbeat);
    }
    auto got = peer.nextBody();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Bytes{5})) << hex(*got);
    // Takes the second kept heartbeat off the queue, so that the next body is {6} in both modes.
    if (!drop) peer.nextBody();
    got = peer.nextBody();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Bytes{6})) << hex(*got);
    // Only swallowed heartbeats are counted; kept ones are ordinary bodies. The count is settled
    // by now because both heartbeats were sent before {6}, which has been taken.
    EXPECT_EQ(peer.heartbeatCount(), drop ? 2 : 0);
  }
}

TEST(ScriptedPeerPlain, NoTlsModeLeavesStartTlsUnanswered) {
  ScriptedPeer peer;
  Client client(peer.port());
  client.sendBody(kStartTls);
  auto got = peer.nextBody();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kStartTls);
  // The request has already been taken from the queue, so the peer did receive it and the silence
  // is not merely a late answer.
  EXPECT_TRUE(client.quietFor(std::chrono::milliseconds(200)));
  EXPECT_FALSE(peer.sendGoAheadAndHandshake());
}

TEST(ScriptedPeerPlain, SendWithoutConnectionFails) {
  ScriptedPeer peer;
  EXPECT_FALSE(peer.send({1}));
  EXPECT_FALSE(peer.waitConnected(std::chrono::milliseconds(50)));
}

// ---- scripted answers, for a test thread blocked in a library call ----

TEST(ScriptedPeerReplies, ReplyToAnswersEachRuleOnceInOrder) {
  // Rules are added before the client exists, so none can miss its body. The rule for type 4 sits
  // between the two for type 1 and is never used, which shows that matching goes by type and not
  // just by position.
  ScriptedPeer peer(tlsOptions(TlsMode::Universe));
  peer.replyTo(1, {1, 0, 0, 0, 0, 42});
  peer.replyTo(4, {4, 9});
  peer.replyTo(1, {1, 7});
  Client client(peer.port());
  client.sendBody(kStartTls);
  // The go-ahead travels in plain text and must be consumed first; otherwise OpenSSL would take
  // its bytes 00 01 27 for the start of a TLS record.
  ASSERT_TRUE(client.readBody());
  ASSERT_TRUE(client.handshake(pki().root));

  // The client blocks in its read, as the library blocks in zel_login.
  client.sendBody({1, 'a'});
  auto first = client.readBody();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Bytes{1, 0, 0, 0, 0, 42}));
  client.sendBody({1, 'b'});
  auto second = client.readBody();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (Bytes{1, 7})) << "the older rule for type 4 must not answer type 1";
  client.sendBody({1, 'c'});
  EXPECT_TRUE(client.quietFor(std::chrono::milliseconds(150))) << "a rule answers once";

  // Answered bodies are still there for the test to check.
  const Bytes want[] = {kStartTls, {1, 'a'}, {1, 'b'}, {1, 'c'}};
  for (const Bytes& w : want) {
    auto got = peer.nextBody();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, w) << hex(*got);
  }
}

TEST(ScriptedPeerReplies, ResponderMayAnswerAndDriveThePeer) {
  PeerOptions o = tlsOptions(TlsMode::World);
  o.autoStartTls = false;
  ScriptedPeer peer(o);
  // Installed before the client connects, so it sees the start-TLS request as well. It runs on the
  // peer's thread and holds a reference to peer. Its checks use EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  peer.setResponder([&peer](const Bytes& body) -> std::vector<Bytes> {
    if (body == kStartTls) {
      EXPECT_TRUE(peer.sendGoAheadAndHandshake());
      return {};
    }
    if (body.at(0) == 9) {
      peer.closeConnection();
      return {{9, 9}};  // too late: the connection is closing
    }
    // Sent during the callback, so it precedes the returned bodies: for the request {3} the client
    // reads {5}, then {6, 3}, then {7}.
    EXPECT_TRUE(peer.send({5}));
    return {{6, body.at(0)}, {7}};
  });
  Client client(peer.port());
  client.sendBody(kStartTls);
  auto goAhead = client.readBody();
  ASSERT_TRUE(goAhead);
  EXPECT_EQ(*goAhead, (Bytes{39, 0}));
  ASSERT_TRUE(client.handshake(pki().root));
  client.sendBody({3});
  const Bytes want[] = {{5}, {6, 3}, {7}};
  for (const Bytes& w : want) {
    auto got = client.readBody();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, w) << hex(*got);
  }
  client.sendBody({9});
  EXPECT_TRUE(peer.waitDisconnected());
  // The {9, 9} returned after closeConnection() must not arrive; the client finds only the end of
  // the stream.
  EXPECT_FALSE(client.readBody());
}

// ---- connections ----

TEST(ScriptedPeerConnections, CloseConnectionThenAcceptAnother) {
  ScriptedPeer peer;
  {
    Client first(peer.port());
    first.sendBody({1});
    // Receiving a body proves the connection was accepted. Closing earlier could find no
    // connection to close.
    ASSERT_TRUE(peer.nextBody());
    auto start = std::chrono::steady_clock::now();
    peer.closeConnection();
    EXPECT_TRUE(peer.waitDisconnected());
    EXPECT_TRUE(first.seesEnd());
    // The end of stream comes at once, not when a linger runs out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(peer.send({1}));
  }
  Client second(peer.port());
  ASSERT_TRUE(peer.waitConnected());
  EXPECT_EQ(peer.acceptedCount(), 2);
  second.sendBody({2});
  auto got = peer.nextBody();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Bytes{2}));
  ASSERT_TRUE(peer.send({3}));
  auto reply = second.readBody();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Bytes{3}));
}

// Closing a TCP socket with unread input can send a reset, which may destroy data the other side
// has not read yet. The peer must avoid that and still deliver 64 * 65537 bytes, a little over 4
// MB.
TEST(ScriptedPeerConnections, CloseConnectionDeliversWhatWasSentBeforeIt) {
  ScriptedPeer peer;
  Client client(peer.port());
  ASSERT_TRUE(peer.waitConnected());
  client.sendBody({1});  // input the peer may not have read when it closes
  Bytes big = pattern(65535);
  const int count = 64;  // about 4 MB: more than the socket buffers hold
  // The client reads nothing until this thread leaves the loop, so send() has to queue the data;
  // waiting for it to drain would stall the test.
  for (int i = 0; i < count; ++i) ASSERT_TRUE(peer.send(big));
  peer.closeConnection();
  // Counts as disconnected although the client has yet to read most of the data.
  EXPECT_TRUE(peer.waitDisconnected());
  for (int i = 0; i < count; ++i) {
    auto r = client.readBody();
    ASSERT_TRUE(r) << "body " << i << " lost";
    ASSERT_EQ(*r, big) << "body " << i;
  }
  EXPECT_TRUE(client.seesEnd());
}

TEST(ScriptedPeerConnections, NoticesClientLeaving) {
  ScriptedPeer peer;
  {
    Client client(peer.port());
    // Without this wait, waitDisconnected() below could succeed before the connection had been
    // accepted at all, and prove nothing.
    ASSERT_TRUE(peer.waitConnected());
  }
  EXPECT_TRUE(peer.waitDisconnected());
}

TEST(ScriptedPeerConnections, NewConnectionReplacesTheOpenOne) {
  ScriptedPeer peer;
  Client first(peer.port());
  ASSERT_TRUE(peer.waitConnected());
  first.sendBody({1});
  ASSERT_TRUE(peer.nextBody());
  Client second(peer.port());
  // The first client sees its stream end without any closeConnection() call: accepting the second
  // one is enough.
  EXPECT_TRUE(first.seesEnd());
  second.sendBody({2});
  auto got = peer.nextBody();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Bytes{2}));
  EXPECT_EQ(peer.acceptedCount(), 2);
}

// ---- start-TLS ----

struct StartTlsCase {
  const char* name;
  TlsMode mode;
  // The exact go-ahead body expected for the mode, status byte included where there is one.
  Bytes goAhead;
  // Lets GoogleTest print the case by name instead of dumping the struct's bytes.
  friend void PrintTo(const StartTlsCase& c, std::ostream* os) { *os << c.name; }
};

class ScriptedPeerStartTls : public ::testing::TestWithParam<StartTlsCase> {};

TEST_P(ScriptedPeerStartTls, GoAheadHandshakeThenFramesInsideTls) {
  const StartTlsCase& c = GetParam();
  ScriptedPeer peer(tlsOptions(c.mode));
  Client client(peer.port());

  client.sendBody(kStartTls);
  auto goAhead = client.readBody();
  ASSERT_TRUE(goAhead);
  EXPECT_EQ(*goAhead, c.goAhead) << hex(*goAhead);
  ASSERT_TRUE(client.handshake(pki().root));
  // The client's handshake can return before the peer's thread has recorded the outcome, so the
  // getters below are read only after this wait.
  ASSERT_TRUE(peer.waitTlsDone());
  EXPECT_FALSE(peer.tlsFailed()) << peer.tlsError();
  EXPECT_EQ(peer.tlsVersion(), "TLSv1.2");
  EXPECT_EQ(client.version(), "TLSv1.2");
  EXPECT_EQ(peer.tlsServerName(), "localhost");

  // The request itself is reported, the go-ahead is not re-sent.
  auto request = peer.nextBody();
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, kStartTls);

  // 1 type byte, 32 raw bytes and two strings of 1 + 3 bytes each make a body of 41 bytes.
  Bytes login = BodyBuilder(1).raw(Bytes(32, 0x5a)).str("app").str("1.0");
  client.sendBody(login);
  client.sendBody({28, 0, 0, 0, 0});
  client.sendBody(kStartTls);  // inside TLS it is just another body
  auto got = peer.nextBody();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, login) << hex(*got);
  got = peer.nextBody();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kStartTls);
  // The heartbeat was sent before the start-TLS body just taken, so it has been counted by now.
  EXPECT_EQ(peer.heartbeatCount(), 1);

  // Had the peer answered the start-TLS body sent inside TLS, that answer would turn up among the
  // bodies read below and break the comparison.
  ASSERT_TRUE(peer.send({1, 0}));
  Bytes big = pattern(65535);
  ASSERT_TRUE(peer.send(big));
  // One frame split over two calls: the prefix 00 01 first, then its single byte. The client must
  // read {77} in hexadecimal, so raw bytes are encrypted but not framed.
  ASSERT_TRUE(peer.sendRaw({0x00, 0x01}));
  ASSERT_TRUE(peer.sendRaw({0x77}));
  const Bytes want[] = {{1, 0}, big, {0x77}};
  for (const Bytes& w : want) {
    auto r = client.readBody();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, w);
  }
  client.sendBody(big);
  got = peer.nextBody();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
  // Relies on the client's TLS 1.2 cap. In 1.3 a server may send session tickets after the
  // handshake, which would count as traffic here.
  EXPECT_TRUE(client.quietFor(std::chrono::milliseconds(100)));
}

INSTANTIATE_TEST_SUITE_P(Modes, ScriptedPeerStartTls,
                         ::testing::Values(StartTlsCase{"Universe", TlsMode::Universe, {39}},
                                           StartTlsCase{"World", TlsMode::World, {39, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptedPeerTls, WorldRefusalSendsStatusAndStaysPlain) {
  ScriptedPeer peer(tlsOptions(TlsMode::World, 7));
  Client client(peer.port());
  client.sendBody(kStartTls);
  auto goAhead = client.readBody();
  ASSERT_TRUE(goAhead);
  EXPECT_EQ(*goAhead, (Bytes{39, 7}));
  // Takes the start-TLS request off the queue, so the next body is the one sent after the refusal.
  ASSERT_TRUE(peer.nextBody());

  client.sendBody({1, 2});
  auto got = peer.nextBody();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Bytes{1, 2}));
  ASSERT_TRUE(peer.send({1, 0}));
  auto reply = client.readBody();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Bytes{1, 0}));
  // A refusal starts no handshake, so there is none to end and the wait runs its full 100 ms. It
  // is not a failure either, as the checks below confirm.
  EXPECT_FALSE(peer.waitTlsDone(std::chrono::milliseconds(100)));
  EXPECT_EQ(peer.tlsVersion(), "");
  EXPECT_FALSE(peer.tlsFailed());
}

TEST(ScriptedPeerTls, NegotiatedVersionFollowsBothCaps) {
  struct Case {
    bool serverMax13;
    int clientMax;
    const char* want;
  };
  // The lower of the two caps decides. The first case shows the client's limit at work, the last
  // the server's, and the middle one that 1.3 is really on offer.
  const Case cases[] = {
      {true, TLS1_2_VERSION, "TLSv1.2"},
      {true, TLS1_3_VERSION, "TLSv1.3"},
      {false, TLS1_3_VERSION, "TLSv1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("server max13=") + (c.serverMax13 ? "yes" : "no") + " client max " +
                 (c.clientMax == TLS1_3_VERSION ? "1.3" : "1.2"));
    PeerOptions o = tlsOptions(TlsMode::Universe);
    o.maxTls13 = c.serverMax13;
    ScriptedPeer peer(o);
    Client client(peer.port());
    client.sendBody(kStartTls);
    ASSERT_TRUE(client.readBody());
    ASSERT_TRUE(client.handshake(pki().root, c.clientMax));
    ASSERT_TRUE(peer.waitTlsDone());
    EXPECT_EQ(peer.tlsVersion(), c.want);
    EXPECT_EQ(client.version(), c.want);
    // Post-handshake messages of 1.3 (tickets) must not upset framing.
    client.sendBody({3});
    auto got = peer.nextBody();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, kStartTls);
    got = peer.nextBody();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Bytes{3}));
    ASSERT_TRUE(peer.send({4}));
    auto r = client.readBody();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Bytes{4}));
  }
}

TEST(ScriptedPeerTls, ManualGoAheadQueuesEarlySendsUntilHandshakeEnds) {
  PeerOptions o = tlsOptions(TlsMode::Universe);
  o.autoStartTls = false;
  ScriptedPeer peer(o);
  Client client(peer.port());
  client.sendBody(kStartTls);
  auto request = peer.nextBody();
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, kStartTls);
  EXPECT_TRUE(client.quietFor(std::chrono::milliseconds(200)));

  ASSERT_TRUE(peer.sendGoAheadAndHandshake());
  EXPECT_FALSE(peer.sendGoAheadAndHandshake());  // TLS already under way
  // Written at once, the plain bytes 00 02 02 09 would follow the go-ahead, just where the client
  // expects the server's first TLS record, and the handshake would fail.
  ASSERT_TRUE(peer.send({2, 9}));                // must wait for the handshake
  auto goAhead = client.readBody();
  ASSERT_TRUE(goAhead);
  EXPECT_EQ(*goAhead, kStartTls);
  ASSERT_TRUE(client.handshake(pki().root));
  auto early = client.readBody();
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, (Bytes{2, 9}));
  EXPECT_EQ(peer.tlsVersion(), "TLSv1.2");
}

TEST(ScriptedPeerTls, ClientRejectingTheCertificateIsAFailedHandshake) {
  ScriptedPeer peer(tlsOptions(TlsMode::Universe));
  Client client(peer.port());
  client.sendBody(kStartTls);
  ASSERT_TRUE(client.readBody());
  // The unrelated root appears nowhere in the server's chain, so the client finds no trusted
  // certificate and gives up.
  EXPECT_FALSE(client.handshake(pki().otherRoot));
  ASSERT_TRUE(peer.waitTlsDone());
  EXPECT_TRUE(peer.tlsFailed());
  // Only the presence of a reason is checked, because its wording comes from OpenSSL.
  EXPECT_NE(peer.tlsError(), "");
  EXPECT_EQ(peer.tlsVersion(), "");
  EXPECT_TRUE(peer.waitDisconnected());
}

TEST(ScriptedPeerTls, WrongHostNameIsRefusedByTheClient) {
  ScriptedPeer peer(tlsOptions(TlsMode::Universe));
  Client client(peer.port());
  client.sendBody(kStartTls);
  ASSERT_TRUE(client.readBody());
  // The chain is good this time, so the host name alone causes the refusal.
  EXPECT_FALSE(client.handshake(pki().root, TLS1_2_VERSION, "elsewhere.test"));
  ASSERT_TRUE(peer.waitTlsDone());
  EXPECT_TRUE(peer.tlsFailed());
}

TEST(ScriptedPeerTls, GarbageInsteadOfClientHelloFailsAndCloses) {
  ScriptedPeer peer(tlsOptions(TlsMode::Universe));
  Client client(peer.port());
  client.sendBody(kStartTls);
  ASSERT_TRUE(client.readBody());
  // The frame starts with 00 08, and 0 is no TLS record type (a handshake record starts with 22).
  // Its 10 bytes exceed the five-byte record header, so the peer need not wait for more input to
  // reject it.
  client.write(frame({1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(peer.waitTlsDone());
  EXPECT_TRUE(peer.tlsFailed());
  EXPECT_TRUE(client.seesEnd());
  EXPECT_TRUE(peer.waitDisconnected());
}

TEST(ScriptedPeerTls, ClientLeavingMidHandshakeThenReconnecting) {
  ScriptedPeer peer(tlsOptions(TlsMode::Universe));
  {
    Client client(peer.port());
    client.sendBody(kStartTls);
    ASSERT_TRUE(client.readBody());
    // Half a TLS record header, then gone.
    client.write({0x16, 0x03});
  }
  ASSERT_TRUE(peer.waitTlsDone());
  EXPECT_TRUE(peer.tlsFailed());
  EXPECT_EQ(peer.tlsError(), "peer closed");
  // Waiting for the old connection to go makes sure that waitConnected() below can only mean the
  // new one.
  EXPECT_TRUE(peer.waitDisconnected());

  Client again(peer.port());
  ASSERT_TRUE(peer.waitConnected());
  EXPECT_EQ(peer.acceptedCount(), 2);
  EXPECT_FALSE(peer.tlsFailed());  // outcome belongs to the new connection
  // The queue spans connections and still holds the first client's start-TLS request.
  peer.clearBodies();
  again.sendBody(kStartTls);
  ASSERT_TRUE(again.readBody());
  ASSERT_TRUE(again.handshake(pki().root));
  ASSERT_TRUE(peer.waitTlsDone());
  EXPECT_EQ(peer.tlsVersion(), "TLSv1.2");
}

// Held by pointer so the test can destroy the peer at a chosen moment. Once the go-ahead is read,
// the peer is waiting for a ClientHello that never comes, and destruction must interrupt that
// wait.
TEST(ScriptedPeerTls, DestructorIsPromptMidHandshake) {
  auto peer = std::make_unique<ScriptedPeer>(tlsOptions(TlsMode::World));
  Client client(peer->port());
  client.sendBody(kStartTls);
  ASSERT_TRUE(client.readBody());
  ASSERT_TRUE(peer->nextBody());
  auto start = std::chrono::steady_clock::now();
  peer.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(client.seesEnd());
}

TEST(ScriptedPeerTls, BadKeyMaterialThrowsAtConstruction) {
  PeerOptions mismatched = tlsOptions(TlsMode::Universe);
  // A valid key that belongs to a different certificate, so both files load and only the match
  // between them fails.
  mismatched.keyFile = pki().otherKey;
  // Braces are needed: with parentheses, the statement would declare a new variable named
  // mismatched instead of constructing a peer from the options.
  EXPECT_THROW(ScriptedPeer{mismatched}, std::runtime_error);

  PeerOptions missing = tlsOptions(TlsMode::World);
  missing.certChainFile = pki().dir + "/no-such-chain.pem";
  EXPECT_THROW(ScriptedPeer{missing}, std::runtime_error);
}

// The repository's PKI, once generated: the default files of each mode must
// load and chain to the matching bundle.
TEST(ScriptedPeerTls, RepositoryPkiDefaultsChainToTheirBundles) {
  struct stat st;
  // One file stands for the whole set. Without it the test is skipped, not failed, so a tree with
  // no generated PKI still passes.
  if (stat(pkiFile("universe-bundle.pem").c_str(), &st) != 0)
    GTEST_SKIP() << "no PKI in " << ZELTEST_PKI_DIR << " (scripts/make-pki.sh makes it)";
  struct Case {
    TlsMode mode;
    const char* bundle;
  };
  for (const Case& c :
       {Case{TlsMode::Universe, "universe-bundle.pem"}, Case{TlsMode::World, "world-bundle.pem"}}) {
    SCOPED_TRACE(c.bundle);
    // These options leave both file paths empty, which makes the peer choose the default pair for
    // its mode.
    ScriptedPeer peer(c.mode == TlsMode::Universe ? PeerOptions::universe() : PeerOptions::world());
    Client client(peer.port());
    client.sendBody(kStartTls);
    ASSERT_TRUE(client.readBody());
    EXPECT_TRUE(client.handshake(pkiFile(c.bundle)));
    ASSERT_TRUE(peer.waitTlsDone());
    EXPECT_EQ(peer.tlsVersion(), "TLSv1.2") << peer.tlsError();
  }
  // The deliberately broken servers must still load: their faults are for
  // the client to find.
  for (const char* name : {"universe-expired-server", "universe-wrongname-server"}) {
    // Only construction is tried, with no client, so the check covers loading the files and not
    // whether a client would accept them.
    PeerOptions o;
    o.tlsMode = TlsMode::Universe;
    o.certChainFile = pkiFile((std::string(name) + "-chain.pem").c_str());
    o.keyFile = pkiFile((std::string(name) + ".key").c_str());
    EXPECT_NO_THROW(ScriptedPeer{o}) << name;
  }
  // Here the certificate file is not a chain: the server certificate stands alone, with no issuer
  // to send along.
  PeerOptions selfSigned;
  selfSigned.tlsMode = TlsMode::Universe;
  selfSigned.certChainFile = pkiFile("selfsigned-server.pem");
  selfSigned.keyFile = pkiFile("selfsigned-server.key");
  EXPECT_NO_THROW(ScriptedPeer{selfSigned});
}

}  // namespace
