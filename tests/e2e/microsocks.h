// SPDX-License-Identifier: Apache-2.0
// microsocks, a SOCKS5 proxy, run as a child process on a free loopback port.
#pragma once

#include <string>

#include "listening_child.h"

namespace e2e {

inline constexpr const char* kMicrosocks = "/usr/bin/microsocks";

// Stopped with the object.
class Microsocks {
 public:
  // Empty on success, else why not.
  std::string start(const std::string& user = "", const std::string& password = "");
  void stop() { child_.stop(); }
  int port = 0;

 private:
  zeltest::ListeningChild child_;
};

}  // namespace e2e
