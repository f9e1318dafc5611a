// SPDX-License-Identifier: Apache-2.0
#include "listening_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zeltest {
namespace {

sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Probes with a real connection, so the child sees a client that connects and leaves at once.
bool accepting(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning so that the child can bind the port.
unsigned short freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t length = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Each attempt draws a new port; after three failures the last reason is returned.
std::string ListeningChild::start(const Arguments& argumentsFor) {
  std::string why;
  for (int attempt = 0; attempt < 3; ++attempt) {
    why = startOnce(argumentsFor);
    if (why.empty()) break;
  }
  return why;
}

std::string ListeningChild::startOnce(const Arguments& argumentsFor) {
  port = freeLoopbackPort();
  std::vector<std::string> args = argumentsFor(port);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(devnull, fd);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the parent.
    _exit(127);
  }
  // 500 rounds of 10 ms give the child about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (accepting(port)) return "";
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped, so stop() must not signal its old pid.
      pid_ = -1;
      return args[0] + " exited at once (status " + std::to_string(status) + ")";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return args[0] + " did not listen on port " + std::to_string(port);
}

void ListeningChild::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace zeltest
