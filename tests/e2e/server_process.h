// SPDX-License-Identifier: Apache-2.0
// Runs zel-devserver as a child process on free loopback ports.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace e2e {

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server on the test configuration, in memory when dataDir is
  // empty, and waits for its ready file. Empty on success, else why not.
  // pkiDir replaces the development certificates, config the test
  // configuration (a file name in this directory).
  // universePort 0 takes a free port; a restart names the one it had.
  std::string start(const std::string& dataDir = "", const std::string& pkiDir = ZEL_E2E_PKI_DIR,
                    const std::string& config = "e2e.json", int universePort = 0);
  // SIGTERM, then waits; returns the exit status (-1 if it had to be killed).
  int stop();
  // SIGKILL, as a crash: no connection is closed in order.
  void kill();
  bool running() const { return pid_ > 0; }

  int universePort() const { return universePort_; }
  int worldPort(const std::string& name) const;
  bool worldIsTls(const std::string& name) const;
  // The last lines of the server's log, for failure messages.
  std::string logTail(size_t lines = 30) const;

 private:
  int pid_ = -1;
  std::string scratch_;
  int universePort_ = 0;
  std::map<std::string, std::pair<int, bool>> worlds_;
};

}  // namespace e2e
