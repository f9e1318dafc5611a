// SPDX-License-Identifier: Apache-2.0
#include "commands.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "config.hpp"
#include "password.hpp"
#include "recording.hpp"
#include "server.hpp"
#include "web.hpp"

namespace zeldev {

using nlohmann::json;

namespace {

// Thousands of bots need thousands of descriptors. Says so when the limit
// is below max_connections: the sockets over it would fail to be accepted.
void raiseDescriptorLimit(size_t maxConnections) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < maxConnections)
    logLine("descriptor limit " + std::to_string(rl.rlim_cur) + " is below max_connections " +
            std::to_string(maxConnections) + ": connections past it will be refused");
}

Config baseConfig(const DataOptions& d) {
  Config c = d.config.empty() ? Config{} : loadConfig(d.config);
  if (!d.dataDir.empty()) c.dataDir = d.dataDir;
  return c;
}

Config dataConfig(const DataOptions& d, const char* command) {
  Config c = baseConfig(d);
  if (c.dataDir.empty())
    throw std::runtime_error(std::string(command) +
                             " needs --data-dir or a --config with data_dir");
  return c;
}

// Load-test accounts PREFIXn, password PREFIXn-pw, n from 0. Their
// passwords are public by construction: a slow hash would only slow seeding.
void seedTestAccounts(Store& store, const std::string& prefix, int count) {
  int created = 0;
  for (int i = 0; i < count; ++i) {
    std::string name = prefix + std::to_string(i);
    if (store.userByName(name)) continue;
    store.createUser(name, hashPassword(name + "-pw", kFastIterations), false, false);
    ++created;
  }
  logLine("test accounts " + prefix + "0.." + prefix + std::to_string(count - 1) + ": " +
          std::to_string(created) + " created");
}

}  // namespace

void writeReadyFile(const std::string& path, const Server& s, const std::string& host,
                    const WebView* web) {
  json j;
  j["universe_port"] = s.universePort();
  if (web) {
    j["web_port"] = web->port();
    j["web_urls"] = web->urls();
    if (!web->token().empty()) j["web_token"] = web->token();
  }
  j["host"] = host;
  j["worlds"] = json::array();
  for (auto& w : s.worldPorts())
    j["worlds"].push_back({{"name", w.name}, {"port", w.port}, {"tls", w.tls}});
  // It may hold the web view's token: for its owner's eyes only, from the
  // moment it exists.
  std::string tmp = path + ".tmp", text = j.dump() + "\n";
  std::remove(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(errno));
  bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + tmp);
  std::filesystem::rename(tmp, path);
}

void logLine(const std::string& s) { std::fprintf(stderr, "zel-devserver: %s\n", s.c_str()); }

int addUser(AddUserOptions o) {
  Config c = dataConfig(o.data, "add-user");
  if (o.password == "-") std::getline(std::cin, o.password);
  Store store(databasePath(c.dataDir));
  if (store.userByName(o.name)) throw std::runtime_error("account " + o.name + " exists already");
  int iterations = o.data.fastHash ? kFastIterations : kDefaultIterations;
  int id = store.createUser(o.name, hashPassword(o.password, iterations), o.admin, o.disabled);
  logLine("created account " + o.name + " with id " + std::to_string(id));
  return 0;
}

int addWorld(const AddWorldOptions& o) {
  Config c = dataConfig(o.data, "add-world");
  Store store(databasePath(c.dataDir));
  for (auto& w : store.worlds())
    if (strcasecmp(w.name.c_str(), o.name.c_str()) == 0)
      throw std::runtime_error("world exists already");
  json w = {{"name", o.name}, {"tls", !o.plain}, {"port", o.port}};
  if (!o.owner.empty()) w["owner"] = o.owner;
  seed(store, json{{"worlds", json::array({w})}}, kDefaultIterations, logLine);
  return 0;
}

int serve(const ServeOptions& s) {
  Config c = baseConfig(s.data);
  Options& o = c.options;
  if (s.universePort >= 0) o.universePort = static_cast<uint16_t>(s.universePort);
  if (!s.listen.empty()) o.listenAddress = s.listen;
  if (!s.pkiDir.empty()) o.pkiDir = s.pkiDir;
  if (o.pkiDir.empty()) o.pkiDir = ".deps/pki";
  o.quiet = s.quiet;
  if (!s.memory && c.dataDir.empty())
    throw std::runtime_error("serve needs --data-dir, --memory or a --config with data_dir");
  Store store(s.memory ? ":memory:" : databasePath(c.dataDir));
  seed(store, c.seed, s.data.fastHash ? kFastIterations : kDefaultIterations, logLine);
  if (s.testAccounts > 0) {
    seedTestAccounts(store, s.testPrefix, s.testAccounts);
    // Load tests run their bots from one machine: room for each to hold a
    // universe and a world connection and to log in all at once.
    size_t bots = static_cast<size_t>(s.testAccounts);
    o.maxConnectionsPerAddress = std::max(o.maxConnectionsPerAddress, 2 * bots + 64);
    o.maxPendingPerAddress = std::max(o.maxPendingPerAddress, bots + 64);
    o.maxPendingConnections = std::max(o.maxPendingConnections, bots + 64);
  }

  raiseDescriptorLimit(o.maxConnections);
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  SystemClock clock;
  // Both outlive the server, which reports to the recorder until it is gone.
  std::unique_ptr<RecordingFile> recording;
  std::unique_ptr<Recorder> recorder;
  if (!s.record.empty()) {
    recording = std::make_unique<RecordingFile>(s.record);
    json header = recordingHeader(c.seed, s.memory && s.testAccounts == 0);
    header["tls_world_host"] = o.tlsWorldHost;
    recording->write(header);
    recorder = std::make_unique<Recorder>([&](const json& line) { recording->write(line); });
  }
  Server server(io, store, o, clock);
  if (recorder) server.record(recorder.get());
  server.start();
  // A recording that ends with the machine loses at most a second.
  asio::steady_timer flushTimer(io);
  std::function<void()> flushLater = [&] {
    flushTimer.expires_after(std::chrono::seconds(1));
    flushTimer.async_wait([&](const asio::error_code& ec) {
      if (ec) return;
      recording->flush();
      flushLater();
    });
  };
  if (recording) flushLater();
  Log webLog(o.quiet);
  std::unique_ptr<WebView> web;
  if (!s.web.empty()) {
    web = std::make_unique<WebView>(io, server, parseWebAddress(s.web), webLog);
    web->start();
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int sig) {
    if (ec) return;
    logLine(std::string("shutting down on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    server.stop();
    if (web) web->stop();
    flushTimer.cancel();
  });
  // The ready file exists before the line appears, so a test that waits
  // for either finds both.
  if (!s.readyFile.empty()) writeReadyFile(s.readyFile, server, o.listenAddress, web.get());
  std::string line = "listening universe " + std::to_string(server.universePort());
  for (auto& w : server.worldPorts())
    line += " world " + w.name + " " + std::to_string(w.port) + (w.tls ? " tls" : " plain");
  std::printf("%s\n", line.c_str());
  // The one place the token is shown.
  if (web)
    for (auto& url : web->urls()) std::printf("web %s\n", url.c_str());
  std::fflush(stdout);
  io.run();
  web.reset();
  logLine("stopped");
  return 0;
}

}  // namespace zeldev
