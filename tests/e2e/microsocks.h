// SPDX-License-Identifier: Apache-2.0
// microsocks, a SOCKS5 proxy, run as a child process on a free loopback port.
#pragma once

#include <sys/types.h>

#include <string>

namespace e2e {

inline constexpr const char* kMicrosocks = "/usr/bin/microsocks";

// A loopback port nobody listens on (for the moment).
int freePort();

// Stopped with the object.
class Microsocks {
 public:
  Microsocks() = default;
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;
  ~Microsocks() { stop(); }

  // Empty on success, else why not. Another process may take the free
  // port before microsocks binds it, so a few ports are tried.
  std::string start(const std::string& user = "", const std::string& password = "");
  void stop();
  int port = 0;

 private:
  std::string startOnce(const std::string& user, const std::string& password);
  pid_t pid_ = -1;
};

}  // namespace e2e
