// SPDX-License-Identifier: Apache-2.0
// A program that serves on a loopback port (a proxy, a foreign TLS server),
// run as a child process for a test and stopped with its object.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace zeltest {

// A loopback port nobody listens on (for the moment).
unsigned short freeLoopbackPort();

class ListeningChild {
 public:
  using Arguments = std::function<std::vector<std::string>(unsigned short port)>;

  ListeningChild() = default;
  ListeningChild(const ListeningChild&) = delete;
  ListeningChild& operator=(const ListeningChild&) = delete;
  ~ListeningChild() { stop(); }

  // Runs the command argumentsFor(port) names, its output discarded, and
  // waits until it accepts on port. Empty on success, else why not. Another
  // process may take the free port before the child binds it, so a few
  // ports are tried.
  std::string start(const Arguments& argumentsFor);
  void stop();
  unsigned short port = 0;

 private:
  std::string startOnce(const Arguments& argumentsFor);
  pid_t pid_ = -1;
};

}  // namespace zeltest
