// SPDX-License-Identifier: Apache-2.0
// The figures that need real sockets, each beside a floor measured in the
// same run, library and floor repetitions interleaved:
//   tls      a large stream of object records over loopback TLS into the
//            library's default back end, against a bare Mbed TLS read loop
//            over the same stream from the same peer (bytes per CPU second
//            of the receiving thread, so the peer's share of the two cores
//            does not count);
//   send     object adds until written to a loopback socket, against
//            sending the same ready-made frames one by one;
//   connect  connect, TLS, login and enter to a TLS world of a development
//            server, against two bare TCP connects with TLS handshakes to
//            the same server.
// The peers run in child processes; the library stays on this thread.
// Prints one JSON object per row; scripts/bench.sh turns them into a table.
//
//   zel_net_bench --pki DIR --server PATH [--reps N] [--only tls|send|connect]
//                 [--max-frag-len 512|1024|2048|4096]
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <psa/crypto.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "handlers.h"
#include "instance.h"
#include "packetreader.h"
#include "replay_net.h"
#include "socket.h"
#include "traffic.h"
#include "zel.h"

namespace {

struct Times {
  double wall = 0;
  double cpu = 0;
};

double wallNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double cpuNow() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
struct Stopwatch {
  double wall0 = wallNow();
  double cpu0 = cpuNow();
  Times stop() const { return {wallNow() - wall0, cpuNow() - cpu0}; }
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "zel_net_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------- sockets

int listenLoopback(unsigned short* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    fail("cannot listen on loopback");
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int connectLoopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    fail("cannot connect");
  // As the library's back end does: a handshake's small records must not
  // wait for the peer's delayed acknowledgement.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

void writeAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) fail("plain write failed");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

void readExact(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) fail("plain read failed");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// Runs body in a child process; the parent gets its pid.
pid_t spawn(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    body();
    _exit(0);
  }
  return pid;
}

void reap(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a peer process failed");
}

// ---------------------------------------------------------------- Mbed TLS

// One side's contexts, set up as the library sets up its own.
struct Tls {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config config;
  mbedtls_ssl_context ssl;
  mbedtls_x509_crt certs;
  mbedtls_pk_context key;
  mbedtls_net_context net;

  Tls() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&config);
    mbedtls_ssl_init(&ssl);
    mbedtls_x509_crt_init(&certs);
    mbedtls_pk_init(&key);
    mbedtls_net_init(&net);
  }
  ~Tls() {
    mbedtls_net_free(&net);
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&certs);
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&config);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;

  // Client: trust the bundle, check the name, TLS 1.2, default suites.
  // maxFragLen: an MBEDTLS_SSL_MAX_FRAG_LEN_* code to offer (NONE: none).
  void client(int fd, const std::string& bundle, const char* host,
              unsigned char maxFragLen = MBEDTLS_SSL_MAX_FRAG_LEN_NONE) {
    if (psa_crypto_init() != PSA_SUCCESS ||
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) != 0 ||
        mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0 ||
        mbedtls_x509_crt_parse_file(&certs, bundle.c_str()) < 0) {
      fail("client TLS set-up failed");
    }
    mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_min_tls_version(&config, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_max_tls_version(&config, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_ca_chain(&config, &certs, nullptr);
    mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &drbg);
    if (mbedtls_ssl_conf_max_frag_len(&config, maxFragLen) != 0 ||
        mbedtls_ssl_setup(&ssl, &config) != 0 || mbedtls_ssl_set_hostname(&ssl, host) != 0) {
      fail("client TLS set-up failed");
    }
    start(fd);
  }

  void server(int fd, const std::string& chain, const std::string& keyFile) {
    if (psa_crypto_init() != PSA_SUCCESS ||
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) != 0 ||
        mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0 ||
        mbedtls_x509_crt_parse_file(&certs, chain.c_str()) != 0 ||
        mbedtls_pk_parse_keyfile(&key, keyFile.c_str(), nullptr, mbedtls_ctr_drbg_random, &drbg) !=
            0) {
      fail("server TLS set-up failed");
    }
    mbedtls_ssl_conf_min_tls_version(&config, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_max_tls_version(&config, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &drbg);
    if (mbedtls_ssl_conf_own_cert(&config, &certs, &key) != 0 ||
        mbedtls_ssl_setup(&ssl, &config) != 0) {
      fail("server TLS set-up failed");
    }
    start(fd);
  }

  // In records of at most `record` bytes of content.
  void writeAll(const std::string& bytes, std::size_t record = 16384) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const int r =
          mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char*>(bytes.data() + at),
                            std::min(record, bytes.size() - at));
      if (r <= 0) fail("TLS write failed");
      at += static_cast<std::size_t>(r);
    }
  }
  void readExact(unsigned char* p, std::size_t n) {
    while (n > 0) {
      const int r = mbedtls_ssl_read(&ssl, p, n);
      if (r <= 0) fail("TLS read failed");
      p += r;
      n -= static_cast<std::size_t>(r);
    }
  }

  // From here on, ciphertext is read from the socket up to kReadAhead bytes
  // at a time and handed to Mbed TLS from memory: one system call for
  // several records, instead of one for each record's header and one for
  // its body.
  static constexpr std::size_t kReadAhead = 40960;
  void readAhead() {
    ahead_.reset(new ReadAhead{&net, {}, 0, 0});
    mbedtls_ssl_set_bio(&ssl, ahead_.get(), ReadAhead::send, ReadAhead::recv, nullptr);
  }

 private:
  struct ReadAhead {
    mbedtls_net_context* net;
    unsigned char bytes[kReadAhead];
    std::size_t at, end;
    static int send(void* context, const unsigned char* data, std::size_t n) {
      return mbedtls_net_send(static_cast<ReadAhead*>(context)->net, data, n);
    }
    static int recv(void* context, unsigned char* out, std::size_t n) {
      ReadAhead& self = *static_cast<ReadAhead*>(context);
      if (self.at == self.end) {
        const ssize_t r = ::recv(self.net->fd, self.bytes, sizeof self.bytes, 0);
        if (r < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
        if (r == 0) return 0;
        self.at = 0;
        self.end = static_cast<std::size_t>(r);
      }
      n = std::min(n, self.end - self.at);
      std::memcpy(out, self.bytes + self.at, n);
      self.at += n;
      return static_cast<int>(n);
    }
  };
  std::unique_ptr<ReadAhead> ahead_;

  void start(int fd) {
    net.fd = fd;
    mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
    int r;
    while ((r = mbedtls_ssl_handshake(&ssl)) != 0) {
      if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) {
        char text[160];
        mbedtls_strerror(r, text, sizeof text);
        fail(std::string("TLS handshake failed: ") + text);
      }
    }
  }
};

// Frames as on the wire.
const char kStartTls[] = {0, 1, ZEL_MSG_START_TLS};
const char kWorldGoAhead[] = {0, 2, ZEL_MSG_START_TLS, 0};

// The universe's enter reply for a world on 127.0.0.1:port, handed to the
// library as if it had arrived: the world connection it opens is the real one.
void enterWorld(zel_instance instance, unsigned short port, bool tls) {
  std::string body;
  body += static_cast<char>(ZEL_MSG_ENTER);
  body += '\0';
  body += std::string(32, 'k');
  body += std::string("\x7f\x00\x00\x01", 4);
  body += static_cast<char>(port >> 8);
  body += static_cast<char>(port & 0xFF);
  const std::string host = tls ? "localhost" : "";
  body += static_cast<char>(host.size());
  body += host;
  body += static_cast<char>(tls ? 1 : 0);
  body += std::string("\x00\x00\x00\x01", 4);
  davize::PacketReader reader(body.data(), static_cast<unsigned short>(body.size()));
  davize::ZELInstance_* self = davize::ZELInstance_::from(instance);
  // There is no universe connection: the library takes universe messages
  // only once its handshake is done, so say it is.
  self->universeReady = true;
  davize::HandleUniverseData(self, reader);
}

// Waits in the library until done() or the deadline.
void waitUntil(zel_instance instance, const std::function<bool()>& done, double seconds,
               const char* what) {
  const double deadline = wallNow() + seconds;
  while (!done()) {
    if (wallNow() > deadline) fail(std::string("timed out waiting for ") + what);
    zel_wait(instance, 100);
  }
}

struct Row {
  std::string name, unit, note;
  bool higherIsBetter = true;
  std::vector<double> library, floor;
};

void print(const Row& row) {
  auto list = [](const std::vector<double>& v) {
    std::ostringstream out;
    for (std::size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
    return out.str();
  };
  std::printf(
      "{\"row\":\"%s\",\"unit\":\"%s\",\"higher_is_better\":%s,\"library\":[%s],\"floor\":[%s],"
      "\"note\":\"%s\"}\n",
      row.name.c_str(), row.unit.c_str(), row.higherIsBetter ? "true" : "false",
      list(row.library).c_str(), list(row.floor).c_str(), row.note.c_str());
  std::fflush(stdout);
}

// ---------------------------------------------------------------- TLS receive

std::string objectStream(std::size_t bytes, int* messages) {
  std::string stream;
  int n = 0;
  while (stream.size() < bytes)
    stream += zelbench::objectRecord(n, static_cast<std::size_t>(n++ * 5 % 120));
  *messages = n;
  return stream;
}

// A TLS world that answers the go-ahead, takes the world login and sends the
// whole stream behind its reply; reports each session's suite on a pipe.
// The records carry at most `record` bytes each.
void tlsPeer(int listenFd, const std::string& pki, const std::string& stream, int sessions,
             int report, std::size_t record) {
  const std::string payload = std::string("\x00\x02\x01\x00", 4) + stream;
  for (int s = 0; s < sessions; ++s) {
    const int fd = accept(listenFd, nullptr, nullptr);
    if (fd < 0) fail("accept failed");
    char request[3];
    readExact(fd, request, sizeof request);
    writeAll(fd, kWorldGoAhead, sizeof kWorldGoAhead);
    Tls tls;
    tls.server(fd, pki + "/world-server-chain.pem", pki + "/world-server.key");
    unsigned char header[2];
    tls.readExact(header, 2);
    std::vector<unsigned char> login(static_cast<std::size_t>(header[0] << 8 | header[1]));
    tls.readExact(login.data(), login.size());
    tls.writeAll(payload, record);
    const std::string suite = std::string(mbedtls_ssl_get_ciphersuite(&tls.ssl)) + "\n";
    if (::write(report, suite.data(), suite.size()) < 0) fail("report failed");
    // Until the client hangs up, so that it never reads a reset.
    unsigned char sink[4096];
    while (mbedtls_ssl_read(&tls.ssl, sink, sizeof sink) > 0) {
    }
  }
}

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

struct Receiver {
  int objects = 0;
  int enterResult = -1;
  Stopwatch clock;
};

Times tlsLibrary(unsigned short port, int messages) {
  zel_instance instance = zel_create(nullptr);
  Receiver r;
  zel_user_data_set(instance, &r);
  zel_callback_set(instance, ZEL_CALLBACK_ENTER, [](zel_instance i, int rc, int) {
    Receiver& self = *static_cast<Receiver*>(zel_user_data(i));
    self.enterResult = rc;
    self.clock = Stopwatch();  // the stream follows the login reply
  });
  zel_event_set(instance, ZEL_EVENT_OBJECT, [](zel_instance i, zel_event_t) {
    static_cast<Receiver*>(zel_user_data(i))->objects++;
  });
  enterWorld(instance, port, true);
  waitUntil(
      instance, [&] { return r.enterResult >= 0; }, 20, "the TLS world");
  if (r.enterResult != ZEL_RC_SUCCESS) fail("enter failed: " + std::to_string(r.enterResult));
  waitUntil(
      instance, [&] { return r.objects >= messages; }, 120, "the stream");
  const Times t = r.clock.stop();
  zel_destroy(instance);
  return t;
}

// The fastest bare Mbed TLS read loop: blocking reads, ciphertext read ahead
// as the library reads it, each record's content (16 KiB at most) read whole.
Times tlsFloor(unsigned short port, const std::string& pki, std::size_t bytes,
               unsigned char maxFragLen) {
  const int fd = connectLoopback(port);
  writeAll(fd, kStartTls, sizeof kStartTls);
  char answer[4];
  readExact(fd, answer, sizeof answer);
  Tls tls;
  tls.client(fd, pki + "/world-bundle.pem", "localhost", maxFragLen);
  tls.writeAll(std::string("\x00\x23\x01", 3) + std::string(32, 'k') + std::string(2, '\0'));
  tls.readAhead();
  const Stopwatch clock;
  std::vector<unsigned char> buffer(MBEDTLS_SSL_IN_CONTENT_LEN);
  std::size_t total = 0;
  while (total < bytes + 4) {
    const int r = mbedtls_ssl_read(&tls.ssl, buffer.data(), buffer.size());
    if (r <= 0) fail("floor TLS read failed");
    total += static_cast<std::size_t>(r);
  }
  const Times t = clock.stop();
  return t;  // ~Tls closes the socket
}

// maxFragLen: 0, or the largest record content both sides get (512, 1024,
// 2048 or 4096): the floor offers it as its maximum fragment length and the
// peer writes no larger records to anyone, whatever the library negotiates.
void benchTls(const std::string& pki, int reps, int maxFragLen) {
  unsigned char code = MBEDTLS_SSL_MAX_FRAG_LEN_NONE;
  std::size_t record = 16384;
  if (maxFragLen != 0) {
    record = static_cast<std::size_t>(maxFragLen);
    code = static_cast<unsigned char>(maxFragLen == 512    ? MBEDTLS_SSL_MAX_FRAG_LEN_512
                                      : maxFragLen == 1024 ? MBEDTLS_SSL_MAX_FRAG_LEN_1024
                                      : maxFragLen == 2048 ? MBEDTLS_SSL_MAX_FRAG_LEN_2048
                                                           : MBEDTLS_SSL_MAX_FRAG_LEN_4096);
  }
  int messages = 0;
  const std::string stream = objectStream(32u << 20, &messages);
  unsigned short port = 0;
  const int listenFd = listenLoopback(&port);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) fail("pipe failed");
  const pid_t peer = spawn([&] { tlsPeer(listenFd, pki, stream, 2 * reps, pipeFds[1], record); });
  close(pipeFds[1]);
  Row row{"tls_receive", "MB per CPU s", "", true, {}, {}};
  std::string librarySuite, floorSuite;
  for (int i = 0; i < reps; ++i) {
    const double mb = static_cast<double>(stream.size()) / 1e6;
    row.library.push_back(mb / tlsLibrary(port, messages).cpu);
    librarySuite = readLine(pipeFds[0]);
    row.floor.push_back(mb / tlsFloor(port, pki, stream.size(), code).cpu);
    floorSuite = readLine(pipeFds[0]);
  }
  reap(peer);
  close(listenFd);
  if (librarySuite != floorSuite) fail("the suites differ: " + librarySuite + " / " + floorSuite);
  row.note = std::to_string(stream.size() >> 20) + " MiB, " + std::to_string(messages) +
             " object records in records of at most " + std::to_string(record) + " bytes; suite " +
             librarySuite;
  print(row);
}

// ---------------------------------------------------------------- send

// Accepts connections and reads them to the end.
void drainPeer(int listenFd, int sessions) {
  std::vector<char> sink(1 << 16);
  for (int s = 0; s < sessions; ++s) {
    const int fd = accept(listenFd, nullptr, nullptr);
    if (fd < 0) fail("accept failed");
    while (::recv(fd, sink.data(), sink.size(), 0) > 0) {
    }
    close(fd);
  }
}

void setObject(zel_instance instance) {
  zel_string_set(instance, ZEL_OBJECT_MODEL, "pier-plank-long.rwx");
  zel_string_set(instance, ZEL_OBJECT_DESCRIPTION, "the old pier");
  zel_string_set(instance, ZEL_OBJECT_ACTION, "create sign; activate url");
  zel_double_set(instance, ZEL_OBJECT_X, 1000.25);
  zel_double_set(instance, ZEL_OBJECT_Z, 3000.75);
  zel_double_set(instance, ZEL_OBJECT_ROTATION_Y, 45);
}

// The frame the library sends for one add, taken off the replay back end.
std::string objectAddFrame() {
  zelbench::ReplayWorld w;
  setObject(w.instance);
  std::string frame;
  w.net.socket().capture = &frame;
  if (zel_object_add(w.instance) != 0 || frame.size() < 3) fail("no object add frame");
  return frame;
}

Times sendLibrary(unsigned short port, int adds) {
  zel_instance instance = zel_create(nullptr);
  enterWorld(instance, port, false);
  davize::ZELInstance_* self = davize::ZELInstance_::from(instance);
  waitUntil(
      instance, [&] { return self->worldReady; }, 20, "the plain world");
  setObject(instance);
  const Stopwatch clock;
  for (int i = 0; i < adds; ++i) {
    if (zel_object_add(instance) != 0) fail("object add refused");
  }
  waitUntil(
      instance, [&] { return !self->world()->wantsToSend(); }, 60, "the send queue");
  const Times t = clock.stop();
  zel_destroy(instance);
  return t;
}

Times sendFloor(unsigned short port, const std::string& frame, int adds) {
  const int fd = connectLoopback(port);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  const Stopwatch clock;
  for (int i = 0; i < adds; ++i) {
    const char* p = frame.data();
    std::size_t left = frame.size();
    while (left > 0) {
      const ssize_t r = ::send(fd, p, left, MSG_NOSIGNAL);
      if (r > 0) {
        p += r;
        left -= static_cast<std::size_t>(r);
      } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd w{fd, POLLOUT, 0};
        poll(&w, 1, 1000);
      } else {
        fail("floor send failed");
      }
    }
  }
  const Times t = clock.stop();
  close(fd);
  return t;
}

void benchSend(int reps) {
  const int adds = 100000;
  const std::string frame = objectAddFrame();
  unsigned short port = 0;
  const int listenFd = listenLoopback(&port);
  const pid_t peer = spawn([&] { drainPeer(listenFd, 2 * reps); });
  Row row{"send", "adds per CPU s", "", true, {}, {}};
  for (int i = 0; i < reps; ++i) {
    row.library.push_back(adds / sendLibrary(port, adds).cpu);
    row.floor.push_back(adds / sendFloor(port, frame, adds).cpu);
  }
  reap(peer);
  close(listenFd);
  row.note = std::to_string(adds) + " adds of " + std::to_string(frame.size()) +
             "-byte frames; CPU time of the sending thread";
  print(row);
}

// ---------------------------------------------------------------- connect

struct Server {
  pid_t pid = -1;
  std::string dir;
  unsigned short universePort = 0;
  unsigned short worldPort = 0;

  Server(const std::string& binary, const std::string& pki) {
    char pattern[] = "/tmp/zel-net-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("mkdtemp failed");
    dir = pattern;
    std::ofstream(dir + "/config.json")
        << R"({"accounts": [{"name": "bench", "password": "bench-pw"}],)"
        << R"( "worlds": [{"name": "Arena", "tls": true, "port": 0}]})";
    const std::string config = dir + "/config.json", ready = dir + "/ready";
    std::fflush(nullptr);
    pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(binary.c_str(), binary.c_str(), "serve", "--config", config.c_str(), "--memory",
            "--universe-port", "0", "--fast-hash", "--pki-dir", pki.c_str(), "--ready-file",
            ready.c_str(), "--quiet", static_cast<char*>(nullptr));
      _exit(127);
    }
    const double deadline = wallNow() + 30;
    std::string text;
    while (text.find('}') == std::string::npos) {
      if (wallNow() > deadline) fail("the development server did not start");
      usleep(20000);
      std::ifstream in(ready);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    universePort = number(text, "\"universe_port\"", 0);
    worldPort = number(text, "\"port\"", text.find("\"worlds\""));
  }
  ~Server() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    std::remove((dir + "/config.json").c_str());
    std::remove((dir + "/ready").c_str());
    rmdir(dir.c_str());
  }

  static unsigned short number(const std::string& text, const char* key, std::size_t from) {
    const std::size_t at = text.find(key, from);
    if (at == std::string::npos) fail(std::string("no ") + key + " in the ready file");
    return static_cast<unsigned short>(std::atoi(text.c_str() + text.find(':', at) + 1));
  }
};

double connectLibrary(const Server& server) {
  const Stopwatch clock;
  zel_instance instance = zel_create(nullptr);
  zel_string_set(instance, ZEL_APPLICATION_NAME, "net-bench");
  zel_string_set(instance, ZEL_APPLICATION_VERSION, "1");
  int rc = zel_connect_universe(instance, "127.0.0.1", server.universePort);
  if (rc == 0) rc = zel_login(instance, "bench", "bench-pw", "Bench");
  if (rc == 0) rc = zel_enter(instance, "Arena");
  const double t = clock.stop().wall;
  zel_destroy(instance);
  if (rc != 0) fail("connect, login and enter failed: " + std::to_string(rc));
  return t;
}

// TCP connect, the start-TLS exchange, and a full handshake; gives the suite.
std::string bareHandshake(unsigned short port, const std::string& bundle, const char* host,
                          std::size_t answer) {
  const int fd = connectLoopback(port);
  writeAll(fd, kStartTls, sizeof kStartTls);
  char reply[4];
  readExact(fd, reply, answer);
  Tls tls;
  tls.client(fd, bundle, host);
  return mbedtls_ssl_get_ciphersuite(&tls.ssl);
}

double connectFloor(const Server& server, const std::string& pki, std::string* suite) {
  const Stopwatch clock;
  bareHandshake(server.universePort, pki + "/universe-bundle.pem", "127.0.0.1", 3);
  *suite = bareHandshake(server.worldPort, pki + "/world-bundle.pem", "localhost", 4);
  return clock.stop().wall;
}

void benchConnect(const std::string& binary, const std::string& pki, int reps) {
  const Server server(binary, pki);
  Row row{"connect", "ms", "", false, {}, {}};
  connectLibrary(server);  // warm the server's caches for both sides
  std::string suite;
  for (int i = 0; i < reps; ++i) {
    row.library.push_back(connectLibrary(server) * 1e3);
    row.floor.push_back(connectFloor(server, pki, &suite) * 1e3);
  }
  row.note = "wall time; development server with --fast-hash --memory; suite " + suite;
  print(row);
}

}  // namespace

int main(int argc, char** argv) {
  std::string pki, server, only;
  int reps = 7;
  int maxFragLen = 0;
  CLI::App app{"TLS receive, send and connect, each against its floor"};
  app.add_option("--pki", pki, "development PKI directory")->required();
  app.add_option("--server", server, "zel-devserver binary; without it no connect row");
  app.add_option("--reps", reps, "repetitions")->check(CLI::PositiveNumber);
  app.add_option("--only", only, "one benchmark")->check(CLI::IsMember({"tls", "send", "connect"}));
  app.add_option("--max-frag-len", maxFragLen,
                 "TLS receive: records of at most this many bytes from the peer, offered by the "
                 "floor as its maximum fragment length (0: 16 KiB, none offered)")
      ->check(CLI::IsMember({0, 512, 1024, 2048, 4096}));
  CLI11_PARSE(app, argc, argv);
  signal(SIGPIPE, SIG_IGN);
  zel_init(ZEL_VERSION);
  if (only.empty() || only == "tls") benchTls(pki, reps, maxFragLen);
  if (only.empty() || only == "send") benchSend(reps);
  if ((only.empty() || only == "connect") && !server.empty())
    benchConnect(server, pki, 2 * reps + 1);
  return 0;
}
