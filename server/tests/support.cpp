// SPDX-License-Identifier: Apache-2.0
#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "server.hpp"

namespace zeldev::test {

using nlohmann::json;

// A TLS write to a connection the server has just dropped must fail, not kill
// the test run.
static const bool sigpipeIgnored = [] {
  // SSL_write has no counterpart to the MSG_NOSIGNAL flag that sendRaw() gives to send(), so the
  // signal is ignored for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Creates a fresh P-256 key and a certificate signed with that same key. The file names must match
// what Pki::universeCert() and Pki::worldCert() return, and org is what tells the two subjects
// apart.
static void makeCert(const std::string& dir, const std::string& base, const char* org) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the first version with extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), std::rand() & 0x7fffffff);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(org), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, so the certificate is its own root and a client can load
  // this very file as its trust store.
  X509_set_issuer_name(x, n);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // Client::startTls() checks the host name it was given against these alternative names; the
  // common name does not count once a DNS entry is present.
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_add_ext(x, ext, -1);
  // X509_add_ext() stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
  // The signature covers everything set above, so any further change to the certificate belongs
  // before this line.
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen((dir + "/" + base + "-server-chain.pem").c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen((dir + "/" + base + "-server.key").c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

Pki::Pki() {
  char tmpl[] = "/tmp/zel-devserver-pki-XXXXXX";
  // mkdtemp() fills in the X's in place, which is why tmpl is a writable array and not a pointer
  // to a literal.
  dir = mkdtemp(tmpl);
  makeCert(dir, "universe", "universe test");
  makeCert(dir, "world", "world test");
}

Pki::~Pki() {
  // With an error_code a failed removal is ignored; the throwing overload could end the process
  // from inside a destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

const Pki& pki() {
  // Built on the first call and shared by every later one, so servers and clients agree on the
  // certificates. The directory is removed when the process exits normally.
  static Pki p;
  return p;
}

// Each password is the account name followed by "-pw"; enterAs() builds it that way, so a new
// account must keep to the pattern to be usable there.
json standardSeed() {
  return json::parse(R"({
      "accounts": [
        {"name": "alice", "password": "alice-pw", "admin": false},
        {"name": "bob", "password": "bob-pw"},
        {"name": "carol", "password": "carol-pw"},
        {"name": "root", "password": "root-pw", "admin": true},
        {"name": "mallory", "password": "mallory-pw", "disabled": true}
      ],
      "worlds": [
        {"name": "Secure", "tls": true, "owner": "alice", "public": ["build"]},
        {"name": "Open", "tls": false, "owner": "alice", "public": ["build"]}
      ]
    })");
}

// Everything up to the start of the thread runs on the caller's thread, so seeding and prepare can
// use the store without locking.
DevServer::DevServer(const json& seedJson, Options o, std::string dbPath,
                     const std::function<void(Store&)>& prepare)
    : options(std::move(o)) {
  // This and the next three settings replace whatever the caller put in the options.
  options.pkiDir = pki().dir;
  options.universePort = 0;
  options.listenAddress = "127.0.0.1";
  options.quiet = !std::getenv("ZEL_TEST_SERVER_LOG");  // the log, when a test needs looking into
  store_ = std::make_unique<Store>(dbPath);
  seed(*store_, seedJson, kFastIterations, [](const std::string&) {});
  if (prepare) prepare(*store_);
  server_ = std::make_unique<Server>(io_, *store_, options, clock_);
  server_->start();
  // Port 0 asked the system for a free port, so the real numbers can be read only after start().
  universePort = server_->universePort();
  for (auto& w : server_->worldPorts()) worlds_.emplace_back(w.name, w.port);
  // From here on the server runs on this thread, and the other methods reach it by posting to io_.
  thread_ = std::thread([this] { io_.run(); });
}

void DevServer::stop() {
  // The destructor calls stop() again after an explicit call; by then the thread has been joined
  // and there is nothing left to do.
  if (!thread_.joinable()) return;
  // Posted so that the server is stopped on its own thread. The join below returns once io_ has
  // run out of work.
  asio::post(io_, [this] { server_->stop(); });
  thread_.join();
  // The server was constructed on *store_, so it goes before the store.
  server_.reset();
  store_.reset();
}

DevServer::~DevServer() { stop(); }

int32_t TestClock::unixSeconds() const {
  // The offset is in milliseconds and the division drops the fraction: 1,500 ms moves this clock
  // by 1 s.
  return static_cast<int32_t>(std::time(nullptr) + offset().count() / 1000);
}

void DevServer::advance(std::chrono::milliseconds d) {
  // A write the client has already received completes on the server's
  // thread a few turns later (a TLS write is a chain of steps, and a reply
  // of several frames more than one write); until then the connection
  // looks busy. A turn costs microseconds.
  for (int turn = 0; turn < 10; ++turn) {
    std::promise<void> done;
    // Handlers queued earlier run before this one, and what they queue in turn gets its chance in
    // the next round. The wait also keeps the captured promise in scope until it is set.
    asio::post(io_, [&] { done.set_value(); });
    done.get_future().wait();
  }
  std::promise<void> swept;
  // The clock moves and the sweep runs within one handler, so no other handler on that thread
  // comes between them.
  asio::post(io_, [&] {
    clock_.advance(d);
    server_->sweep();
    swept.set_value();
  });
  swept.get_future().wait();
}

// Call it only before stop(): afterwards nothing runs io_, and the wait for the answer would not
// end. The same holds for advance().
size_t DevServer::connections() {
  std::promise<size_t> count;
  asio::post(io_, [&] { count.set_value(server_->connectionCount()); });
  return count.get_future().get();
}

uint16_t DevServer::worldPort(const std::string& name) const {
  for (auto& w : worlds_)
    if (w.first == name) return w.second;
  throw std::runtime_error("no world " + name);
}

Client::~Client() {
  // SSL_set_fd() does not hand over the descriptor, so it is closed separately below. No
  // SSL_shutdown() is sent: the server sees the connection simply end.
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

bool Client::connect(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  // Small frames leave at once instead of waiting for earlier ones to be acknowledged, a delay
  // that would show up in measured round trips.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!source.empty()) {
    sockaddr_in from{};
    // The port stays 0, so only the address is fixed and the system picks the port.
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
      return false;
  }
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool Client::startTls(const std::string& trustFile, int maxVersion, const char* host,
                      const char* ciphers) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  // The lower bound is fixed, so passing TLS1_2_VERSION as maxVersion pins the connection to
  // exactly TLS 1.2.
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, maxVersion);
  // This list does not govern TLS 1.3 suites; to force one of these ciphers, lower maxVersion to
  // TLS1_2_VERSION as well.
  if (ciphers && SSL_CTX_set_cipher_list(ctx_, ciphers) != 1) return false;
  // A read that finds only a session ticket returns rather than blocking
  // past the caller's timeout.
  SSL_CTX_clear_mode(ctx_, SSL_MODE_AUTO_RETRY);
  // The handshake itself fails if the certificate does not lead to trustFile, so a world's
  // certificate is refused where the universe's is expected.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx_, trustFile.c_str(), nullptr) != 1) return false;
  ssl_ = SSL_new(ctx_);
  // Sends the name to the server in the handshake; the next call is the one that has it checked
  // against the certificate.
  SSL_set_tlsext_host_name(ssl_, host);
  SSL_set1_host(ssl_, host);
  SSL_set_fd(ssl_, fd_);
  bool ok = SSL_connect(ssl_) == 1;
  // OpenSSL's error queue belongs to the thread, and leftovers could mislead SSL_get_error() in a
  // later call on another connection.
  if (!ok) ERR_clear_error();
  return ok;
}

void Client::sendTimeout(int ms) {
  // 1,500 ms becomes 1 s and 500,000 µs.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Repeats after partial writes and gives up silently on an error or send timeout. Callers notice
// through a missing reply or closedByServer().
void Client::sendRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    int n = ssl_ ? SSL_write(ssl_, bytes.data() + off, int(bytes.size() - off))
                 : int(::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL));
    if (n <= 0) return;
    off += size_t(n);
  }
}

// Reads once into in_. False means either a timeout or the end of the connection, and eof_ tells
// which; true does not promise new bytes.
bool Client::fill(int timeoutMs) {
  if (eof_) return false;
  // Bytes OpenSSL has already decrypted are invisible to poll(), which could wait out the timeout
  // with data at hand.
  if (!ssl_ || SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
  }
  char buf[16384];
  int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : int(::recv(fd_, buf, sizeof buf, 0));
  if (n <= 0) {
    if (ssl_) {
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ) return true;  // a post-handshake record without data
    }
    eof_ = true;
    return false;
  }
  in_.append(buf, size_t(n));
  return true;
}

std::optional<Body> Client::next(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    while (in_.size() >= 2) {
      // A frame is a two-byte big-endian length and then the body: 0x01 0x2C announces 300 bytes,
      // so 302 must be buffered. The casts keep bytes from 0x80 up from turning negative.
      size_t len = size_t(uint8_t(in_[0])) << 8 | uint8_t(in_[1]);
      if (in_.size() < 2 + len) break;
      std::string body = in_.substr(2, len);
      in_.erase(0, 2 + len);
      // An empty body has no type byte, so it is dropped before body[0] is looked at.
      if (body.empty()) continue;
      if (uint8_t(body[0]) == kHeartbeat) {
        ++heartbeats;
        continue;
      }
      return Body{uint8_t(body[0]), body.substr(1)};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // Buffered frames are taken before the time is checked, so next(0) drains in_ without touching
    // the socket. If fill() fails with time left and no end of connection, the loop tries again.
    if (left <= 0 || !fill(int(left))) {
      if (eof_ || left <= 0) return std::nullopt;
    }
  }
}

// One deadline covers all the messages skipped, so a steady stream of other types cannot prolong
// the wait. Skipped messages are gone: expect replies in the order they arrive.
std::optional<Body> Client::expect(uint8_t type, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return std::nullopt;
    auto b = next(int(left));
    if (!b) return std::nullopt;
    if (b->type == type) return b;
  }
}

bool Client::closedByServer(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    fill(int(left));
    // The end shows only after everything sent before it has been read, so messages are discarded
    // on the way.
    while (next(0)) {
    }  // counts keep-alives, drops the rest
  }
  return true;
}

bool Client::universe(uint16_t port, int maxVersion) {
  if (!connect(port)) return false;
  // The request and its answer travel in plain text; the TLS handshake starts only after the
  // answer.
  send(Writer(kStartTls));
  auto go = next();
  if (!go || go->type != kStartTls) return false;
  return startTls(pki().universeCert(), maxVersion);
}

// Returns the server's status, 0 for success, or 255 if no reply came. The name is read only on
// success, and either output pointer may be null.
uint8_t Client::login(const std::string& user, const std::string& password,
                      const std::string& avatar, int32_t* id, std::string* name) {
  send(Writer(kLogin).u8(1).str(user).str(password).str(avatar).str("tests").str("1.0"));
  auto b = expect(kLogin, 10000);
  if (!b) return 255;
  Reader r = b->reader();
  uint8_t status = 255;
  int32_t uid = 0;
  std::string n;
  r.u8(status);
  r.i32(uid);
  if (status == 0) r.str(n);
  if (id) *id = uid;
  if (name) *name = n;
  return status;
}

// Without a reply the status keeps its initial 255, and on a refusal the other fields keep their
// defaults. Client::world() turns both away because the status is not 0.
EnterReply Client::requestEnter(const std::string& world) {
  EnterReply e;
  send(Writer(kEnter).str(world));
  auto b = expect(kEnter);
  if (!b) return e;
  Reader r = b->reader();
  r.u8(e.status);
  if (e.status != 0) return e;
  // The string needs its full size first, because raw() writes the 32 bytes straight into it.
  e.key.resize(32);
  r.raw(&e.key[0], 32);
  r.raw(e.address, 4);
  r.u16(e.port);
  r.str(e.host);
  r.u8(e.flags);
  r.i32(e.session);
  return e;
}

bool Client::world(const EnterReply& e, uint8_t* loginStatus) {
  // Only the port is taken from the reply: connect() goes to loopback whatever e.address says.
  if (e.status != 0 || !connect(e.port)) return false;
  // The lowest bit of flags selects TLS. Unlike in universe(), the answer to the request carries a
  // status byte, which must be 0.
  if (e.flags & 1) {
    send(Writer(kStartTls));
    auto go = next();
    uint8_t st = 255;
    if (!go || go->type != kStartTls || !go->reader().u8(st) || st != 0) return false;
    if (!startTls(pki().worldCert(), TLS1_3_VERSION, e.host.c_str())) return false;
  }
  send(Writer(kLogin).raw(e.key.data(), 32).str("tests").str("1.0"));
  auto b = expect(kLogin);
  uint8_t st = 255;
  if (!b || !b->reader().u8(st)) return false;
  // Stored before the check, so a caller can see why a login was refused. Without a readable reply
  // it is left untouched.
  if (loginStatus) *loginStatus = st;
  if (st != 0) return false;
  // Waiting for the settings here keeps them out of what the test reads next.
  return expect(kSettingsChanged).has_value();
}

std::unique_ptr<Avatar> enterAs(DevServer& s, const std::string& user, const std::string& world) {
  return enterAs(s.universePort, user, world);
}

// Gives null as soon as one stage fails. The universe connection stays open within the Avatar for
// as long as the Avatar lives.
std::unique_ptr<Avatar> enterAs(uint16_t universePort, const std::string& user,
                                const std::string& world) {
  auto a = std::make_unique<Avatar>();
  if (!a->universe.universe(universePort)) return nullptr;
  if (a->universe.login(user, user + "-pw", "", &a->userId) != 0) return nullptr;
  EnterReply e = a->universe.requestEnter(world);
  if (!a->world.world(e)) return nullptr;
  a->session = e.session;
  return a;
}

RoundTrips::RoundTrips(std::unique_ptr<Avatar> bot) : bot_(std::move(bot)) {
  thread_ = std::thread([this] {
    Client& c = bot_->world;
    for (int i = 0; !stop_; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      // A revision the cell never had: the query is answered in full.
      bool chat = i % 2 == 0;
      c.send(chat ? Writer(kChat).str("ping") : Writer(kCell).i32(7).i32(7).i32(-1));
      auto answer = c.expect(chat ? kChat : kCell, 5000);
      // 5,000 matches the timeout above, so an unanswered query weighs in the percentiles as a
      // very slow one.
      ms_.push_back(answer ? msSince(t0) : 5000.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

RoundTrips::~RoundTrips() { stop(); }

std::vector<double> RoundTrips::stop() {
  // The flag is looked at between round trips, so the join can take as long as one unanswered
  // query, about 5 s. ms_ needs no lock because it is read only after the thread has ended.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::sort(ms_.begin(), ms_.end());
  return ms_;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/zel-devserver-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Rounds to the nearest index: for 100 values and p = 0.99, 98.01 + 0.5 is cut to 98, the 99th
  // value. The limit below keeps a p above 1 within the vector.
  size_t at = static_cast<size_t>(p * double(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

// Starts the program and waits until it reports its ports. If it exits before that, running() is
// false, and log() can still show what it wrote.
ServerProcess::ServerProcess(const json& config, std::vector<std::string> extraArgs) {
  char tmpl[] = "/tmp/zel-devserver-proc-XXXXXX";
  dir_ = mkdtemp(tmpl);
  std::string configFile = dir_ + "/config.json", ready = dir_ + "/ready.json";
  {
    std::FILE* f = std::fopen(configFile.c_str(), "w");
    std::string text = config.dump();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::vector<std::string> args = {ZEL_DEVSERVER_BINARY,
                                   "serve",
                                   "--config",
                                   configFile,
                                   "--memory",
                                   "--universe-port",
                                   "0",
                                   "--pki-dir",
                                   pki().dir,
                                   "--ready-file",
                                   ready};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::string err = dir_ + "/stderr";
  pid_ = fork();
  if (pid_ == 0) {
    // Under the address sanitizer freed memory is held back to catch late
    // uses, which would count as the server's growth: the child reuses it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    std::FILE* e = std::fopen(err.c_str(), "w");
    // Standard error goes to the file that log() reads; standard output is discarded.
    if (e) dup2(fileno(e), 2);
    std::FILE* devnull = std::fopen("/dev/null", "w");
    if (devnull) dup2(fileno(devnull), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv() failed. Unlike exit(), _exit() skips static destructors, and the one
    // for pki() would delete the certificates the parent is still using.
    _exit(127);
  }
  // The ready file appears once every listener is open.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(ready)) {
    int st = 0;
    // WNOHANG makes this a mere look. A child that has exited is reaped by it, so pid_ is cleared
    // and the destructor does not signal a number that may since belong to another process.
    if (waitpid(pid_, &st, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::FILE* f = std::fopen(ready.c_str(), "r");
  std::string text;
  char buf[4096];
  for (size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  if (f) std::fclose(f);
  auto j = json::parse(text);
  universePort = j["universe_port"].get<uint16_t>();
  for (auto& w : j["worlds"]) worlds_[w["name"].get<std::string>()] = w["port"].get<uint16_t>();
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waits for the exit, so the process is gone before its directory is removed.
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

uint16_t ServerProcess::worldPort(const std::string& name) const {
  auto it = worlds_.find(name);
  if (it == worlds_.end()) throw std::runtime_error("no world " + name);
  return it->second;
}

// Reads one number from a line such as "VmRSS:    1234 kB"; atol() skips the blanks and stops at
// the unit. Gives -1 if the file cannot be opened or has no such field.
long ServerProcess::status(const char* field) const {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::atol(line + n + 1);
  std::fclose(f);
  return kb;
}

long ServerProcess::rssKb() const { return status("VmRSS"); }
long ServerProcess::peakRssKb() const { return status("VmHWM"); }

std::string ServerProcess::log() const {
  std::FILE* f = std::fopen((dir_ + "/stderr").c_str(), "r");
  std::string text;
  char buf[4096];
  for (size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  if (f) std::fclose(f);
  return text;
}

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace zeldev::test
