// SPDX-License-Identifier: Apache-2.0
#include "slow_dns.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace zeltest {

// Starts a Python DNS server as a child process and learns its port from the line it prints into a
// pipe; the destructor terminates and reaps that child. A failed start leaves the port at zero and
// a text in error_. The other class needs no process: it binds a loopback UDP socket that it never
// reads.
SlowDns::SlowDns(double delaySeconds, const std::vector<std::string>& records) {
  int out[2];
  if (::pipe(out) != 0) {
    error_ = "pipe failed";
    return;
  }
  const std::string delay = std::to_string(delaySeconds);
  std::vector<std::string> args = {"/usr/bin/python3", ZELTEST_SLOW_DNS, "--delay", delay};
  args.insert(args.end(), records.begin(), records.end());
  // These pointers refer into the strings of args, so args must not change from here until the
  // exec.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    error_ = "fork failed";
    return;
  }
  // "port N\n", within ten seconds (a loaded machine, a sanitizer run).
  std::string line;
  for (int waited = 0; waited < 100 && line.find('\n') == std::string::npos;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) {
      ++waited;
      continue;
    }
    char buffer[64];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (std::sscanf(line.c_str(), "port %d", &port_) != 1 || port_ <= 0) {
    port_ = 0;
    error_ = "slow_dns.py did not start: '" + line + "'";
  }
}

SlowDns::~SlowDns() {
  // A failed pipe or fork leaves -1 here, and kill with -1 would signal every process the user may
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

DeafDns::DeafDns() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
  // The bind asked for port 0, so the kernel chose one, which getsockname has just written into a.
  port_ = ntohs(a.sin_port);
}

DeafDns::~DeafDns() { ::close(fd_); }

}  // namespace zeltest
