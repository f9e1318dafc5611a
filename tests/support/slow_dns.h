// SPDX-License-Identifier: Apache-2.0
// Runs tests/support/slow_dns.py, a DNS server on loopback that answers
// late, as a child process.
#pragma once

#include <string>
#include <vector>

namespace zeltest {

class SlowDns {
 public:
  // records as slow_dns.py takes them: "name=A:address", "name=AAAA:address".
  SlowDns(double delaySeconds, const std::vector<std::string>& records);
  ~SlowDns();
  SlowDns(const SlowDns&) = delete;
  SlowDns& operator=(const SlowDns&) = delete;

  // Empty when the server could not start (error() says why).
  bool running() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  // "127.0.0.1:port", as the resolver's server list takes it.
  std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string error_;
};

// A UDP port on loopback that takes questions and never answers.
class DeafDns {
 public:
  DeafDns();
  ~DeafDns();
  DeafDns(const DeafDns&) = delete;
  DeafDns& operator=(const DeafDns&) = delete;
  std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zeltest
