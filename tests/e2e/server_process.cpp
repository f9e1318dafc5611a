// SPDX-License-Identifier: Apache-2.0
#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The number after "key": at or after from; npos when there is none.
size_t numberAfter(const std::string& json, const std::string& key, size_t from, int* value) {
  // The quotes around key are part of the search, so "port" does not match inside "universe_port".
  size_t at = json.find("\"" + key + "\"", from);
  if (at == std::string::npos) return at;
  at = json.find(':', at);
  if (at == std::string::npos) return at;
  *value = std::atoi(json.c_str() + at + 1);
  // Returns where the colon stands, not the key, so a caller can check which JSON object the
  // number fell in.
  return at;
}

// Polls every 10 ms instead of blocking, so the limit can be kept. True means the child was reaped
// and status is set; after false the caller still has to reap it.
bool waitForExit(int pid, std::chrono::milliseconds limit, int* status) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

ServerProcess::~ServerProcess() {
  stop();
  if (!scratch_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
}

std::string ServerProcess::start(const std::string& dataDir, const std::string& pkiDir,
                                 const std::string& config, int universePort) {
  if (pid_ > 0) return "already running";
  // The scratch directory is kept across restarts, so the log of an earlier run stays readable and
  // the new run appends to it.
  if (scratch_.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "zel-e2e-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return "mkdtemp failed";
    scratch_ = tmpl;
  }
  const std::string ready = scratch_ + "/ready.json";
  const std::string log = scratch_ + "/server.log";
  // A ready file left by an earlier run would end the wait below at once and give the old ports.
  fs::remove(ready);

  std::vector<std::string> args = {ZEL_E2E_SERVER,
                                   "serve",
                                   "--config",
                                   std::string(ZEL_E2E_CONFIG_DIR) + "/" + config,
                                   "--pki-dir",
                                   pkiDir,
                                   "--universe-port",
                                   std::to_string(universePort),
                                   "--fast-hash",
                                   "--ready-file",
                                   ready};
  if (dataDir.empty()) {
    args.push_back("--memory");
  } else {
    args.push_back("--data-dir");
    args.push_back(dataDir);
  }
  std::vector<char*> argv;
  // The pointers refer to the strings in args, so args must be complete here: a later push_back
  // could move them.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pid = fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int devnull = open("/dev/null", O_RDWR);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (devnull >= 0) dup2(devnull, 0);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process; the parent then reports an early exit.
    _exit(127);
  }
  pid_ = pid;

  // A server built with the sanitizers on a busy machine takes its time.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!fs::exists(ready)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped, so its pid must not be signalled or waited for again.
      pid_ = -1;
      return "the server exited before it was ready:\n" + logTail();
    }
    if (Clock::now() > deadline) {
      stop();
      return "the server was not ready in time:\n" + logTail();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The ready file is one line of JSON written by the server; only its
  // port numbers and world names are needed.
  const std::string json = readFile(ready);
  if (numberAfter(json, "universe_port", 0, &universePort_) == std::string::npos ||
      universePort_ <= 0)
    return "no universe port in " + json;
  worlds_.clear();
  for (size_t at = json.find("\"name\""); at != std::string::npos;
       at = json.find("\"name\"", at + 1)) {
    size_t open = json.find('"', json.find(':', at));
    size_t close = json.find('"', open + 1);
    std::string name = json.substr(open + 1, close - open - 1);
    // The closing brace bounds this world's object. A "port" found beyond it belongs to a later
    // world, and a missing one gives npos, so both count as no port.
    size_t object = json.find('}', close);
    int port = 0;
    if (numberAfter(json, "port", close, &port) > object)
      return "no port for " + name + " in " + json;
    size_t tls = json.find("\"tls\"", close);
    // With {"name":"A","port":7001,"tls":true} the four characters after the colon are "true",
    // giving {7001, true}. A missing key, or a space after the colon, gives false.
    worlds_[name] = {port, tls < object && json.compare(json.find(':', tls) + 1, 4, "true") == 0};
  }
  if (worlds_.empty()) return "no worlds in " + json;
  return "";
}

int ServerProcess::stop() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::kill(pid_, SIGTERM);
  bool exited = waitForExit(pid_, std::chrono::seconds(10), &status);
  if (!exited) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  // A child ended by a signal has no exit status, so it too gives -1.
  if (!exited || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void ServerProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught, so this wait has no time limit.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

int ServerProcess::worldPort(const std::string& name) const {
  auto it = worlds_.find(name);
  return it == worlds_.end() ? 0 : it->second.first;
}

bool ServerProcess::worldIsTls(const std::string& name) const {
  auto it = worlds_.find(name);
  return it != worlds_.end() && it->second.second;
}

std::string ServerProcess::logTail(size_t lines) const {
  std::ifstream in(scratch_ + "/server.log");
  std::deque<std::string> tail;
  for (std::string line; std::getline(in, line);) {
    tail.push_back(line);
    // Only the newest lines are kept while reading, so a long log costs no more memory than its
    // tail.
    if (tail.size() > lines) tail.pop_front();
  }
  std::string out;
  for (auto& l : tail) out += l + "\n";
  return out;
}

}  // namespace e2e
