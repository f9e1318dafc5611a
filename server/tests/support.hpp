// SPDX-License-Identifier: Apache-2.0
// Test support: a throw-away PKI, an in-process server and a raw protocol
// client (plain sockets, OpenSSL for TLS) that speaks the client's side.
#pragma once

#include <openssl/ssl.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "config.hpp"
#include "options.hpp"
#include "protocol.hpp"
#include "store.hpp"

namespace zeldev {
class Server;
}

namespace zeldev::test {

// Writes universe-server-chain.pem/.key and world-server-chain.pem/.key, two
// distinct self-signed certificates for localhost and 127.0.0.1.
struct Pki {
  Pki();
  ~Pki();
  std::string dir;
  std::string universeCert() const { return dir + "/universe-server-chain.pem"; }
  std::string worldCert() const { return dir + "/world-server-chain.pem"; }
};
const Pki& pki();

// Steady time plus an offset that the test moves forward, in place of
// sleeping until a deadline passes.
class TestClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now() + offset(); }
  int32_t unixSeconds() const override;
  void advance(std::chrono::milliseconds d) { offsetMs_ += d.count(); }

 private:
  std::chrono::milliseconds offset() const { return std::chrono::milliseconds(offsetMs_.load()); }
  std::atomic<int64_t> offsetMs_{0};
};

// A server on ephemeral ports, running on its own thread.
class DevServer {
 public:
  // dbPath ":memory:" or a file; seedJson holds "accounts" and "worlds";
  // prepare, if given, writes to the seeded store before the server starts
  // (a large world made at the speed of the database, not of the protocol).
  explicit DevServer(const nlohmann::json& seedJson, Options options = {},
                     std::string dbPath = ":memory:",
                     const std::function<void(Store&)>& prepare = nullptr);
  ~DevServer();
  void stop();
  // Lets the server finish the writes under way, then moves its clock
  // forward and applies its deadlines at once. Keep a step under the stall
  // limit, so that a write still in flight never looks stalled.
  void advance(std::chrono::milliseconds d);
  // Connections the server holds now, asked on its own thread.
  size_t connections();
  uint16_t universePort = 0;
  uint16_t worldPort(const std::string& name) const;
  Options options;

 private:
  TestClock clock_;
  asio::io_context io_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  std::vector<std::pair<std::string, uint16_t>> worlds_;
  std::thread thread_;
};

struct Body {
  uint8_t type = 0;
  std::string bytes;  // after the type byte
  Reader reader() const { return Reader(bytes.data(), bytes.size()); }
};

struct EnterReply {
  uint8_t status = 255;
  std::string key;
  uint8_t address[4] = {0, 0, 0, 0};
  uint16_t port = 0;
  std::string host;
  uint8_t flags = 0;
  int32_t session = 0;
};

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connect(uint16_t port);
  // Handshake over the connected socket; maxVersion e.g. TLS1_2_VERSION;
  // ciphers, if given, the only TLS 1.2 suites offered.
  bool startTls(const std::string& trustFile, int maxVersion = TLS1_3_VERSION,
                const char* host = "localhost", const char* ciphers = nullptr);
  // A write that cannot go on for this long gives up (for clients that
  // write more than the server reads).
  void sendTimeout(int ms);
  int tlsVersion() const { return ssl_ ? SSL_version(ssl_) : 0; }
  void sendRaw(const std::string& bytes);
  void send(const Writer& w) { sendRaw(w.frame()); }
  // Next message other than a keep-alive, or nothing after the timeout.
  std::optional<Body> next(int timeoutMs = 3000);
  // Skips messages until one of the type arrives.
  std::optional<Body> expect(uint8_t type, int timeoutMs = 3000);
  // True when the server closed the connection within the time.
  bool closedByServer(int timeoutMs = 3000);

  // Universe helpers.
  bool universe(uint16_t port, int maxVersion = TLS1_3_VERSION);
  uint8_t login(const std::string& user, const std::string& password,
                const std::string& avatar = "", int32_t* id = nullptr, std::string* name = nullptr);
  EnterReply requestEnter(const std::string& world);

  // World helpers: from an enter reply to logged in, settings consumed.
  bool world(const EnterReply& e, uint8_t* loginStatus = nullptr);

  // The loopback address connect() binds to, to stand for another host
  // (e.g. "127.0.0.2"); empty: the system's choice.
  std::string source;
  int32_t tid = 100;   // next transaction id
  int heartbeats = 0;  // keep-alives received, which next() skips

 private:
  bool fill(int timeoutMs);
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;
  bool eof_ = false;
};

// Two accounts with a TLS world and a plain world, in the shape most tests use.
nlohmann::json standardSeed();

// Logs in to the universe and enters a world in one go.
struct Avatar {
  Client universe, world;
  int32_t userId = 0;
  int32_t session = 0;
};
std::unique_ptr<Avatar> enterAs(uint16_t universePort, const std::string& user,
                                const std::string& world);
std::unique_ptr<Avatar> enterAs(DevServer& s, const std::string& user, const std::string& world);

// An honest bot's round trips, chat and cell queries in turn, measured on a
// thread of its own from construction until stop(): what everyone else's
// load costs an ordinary user.
class RoundTrips {
 public:
  explicit RoundTrips(std::unique_ptr<Avatar> bot);
  ~RoundTrips();
  RoundTrips(const RoundTrips&) = delete;
  RoundTrips& operator=(const RoundTrips&) = delete;
  // Milliseconds of each round trip, sorted; a round trip that got no
  // answer within 5 s counts as 5,000.
  std::vector<double> stop();

 private:
  std::unique_ptr<Avatar> bot_;
  std::atomic<bool> stop_{false};
  std::vector<double> ms_;
  std::thread thread_;
};
// The value below which the fraction p of the sorted values lie.
double percentile(const std::vector<double>& sorted, double p);

// The zel-devserver program as a child process, serving in memory with the
// test certificates and the given configuration; for tests that look at
// the server's own memory.
class ServerProcess {
 public:
  ServerProcess(const nlohmann::json& config, std::vector<std::string> extraArgs = {});
  ~ServerProcess();
  bool running() const { return pid_ > 0; }
  uint16_t universePort = 0;
  uint16_t worldPort(const std::string& name) const;
  // Resident memory now, and the most it has been.
  long rssKb() const;
  long peakRssKb() const;
  // Standard error so far (the log, unless --quiet).
  std::string log() const;

 private:
  long status(const char* field) const;
  int pid_ = -1;
  std::string dir_;
  std::map<std::string, uint16_t> worlds_;
};

// Milliseconds since t.
double msSince(std::chrono::steady_clock::time_point t);

// A fresh directory under /tmp, removed with its contents at the end of scope.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

}  // namespace zeldev::test
