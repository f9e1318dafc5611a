// SPDX-License-Identifier: Apache-2.0
#include "socks_peer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace e2e {

namespace {

// Waits for fd to be readable, giving up when the peer is stopping.
bool readable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p = {fd, POLLIN, 0};
    // The 50 ms slices let a stopping peer be noticed soon. A hang-up also counts as readable, and
    // the recv that follows reports it.
    const int r = poll(&p, 1, 50);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

bool sendAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    // MSG_NOSIGNAL turns a closed connection into an error return; a SIGPIPE would by default end
    // the whole test process. send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

int connectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  // Tries the addresses in order, IPv4 or IPv6, until one connects. fd is -1 again after each
  // failure, so -1 comes back when none does.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace

// The state lives on the heap because the threads hold a pointer to it, which must stay valid when
// the SocksPeer itself is moved.
SocksPeer::SocksPeer() : state_(new State) {}

SocksPeer::SocksPeer(SocksPeer&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }

SocksPeer SocksPeer::relay(std::map<std::string, std::string> names) {
  SocksPeer peer;
  peer.state_->relay = true;
  peer.state_->names = std::move(names);
  // Started last: the threads read relay and names without the lock, so these must not change
  // afterwards.
  peer.start();
  return peer;
}

SocksPeer SocksPeer::scripted(std::vector<std::string> answers) {
  SocksPeer peer;
  peer.state_->answers = std::move(answers);
  peer.start();
  return peer;
}

void SocksPeer::start() {
  State* s = state_;
  s->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zero port lets the system choose a free one, which getsockname reads back. On failure port
  // stays 0 and no thread runs.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (s->listener < 0 || bind(s->listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(s->listener, 16) != 0 ||
      getsockname(s->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return;
  s->port = ntohs(address.sin_port);
  s->acceptor = std::thread(acceptLoop, s);
}

SocksPeer::~SocksPeer() {
  if (state_ == nullptr) return;
  state_->stopping = true;
  // The acceptor is joined first, since it alone adds to workers. The listener and the state go
  // last, when no thread uses them.
  if (state_->acceptor.joinable()) state_->acceptor.join();
  for (std::thread& t : state_->workers) t.join();
  if (state_->listener >= 0) ::close(state_->listener);
  delete state_;
}

std::vector<std::string> SocksPeer::targets() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->targets;
}

void SocksPeer::acceptLoop(State* s) {
  while (readable(s->listener, s->stopping)) {
    const int client = accept(s->listener, nullptr, nullptr);
    if (client < 0) continue;
    // Workers are joined only by the destructor, after this loop ends.
    s->workers.emplace_back(s->relay ? serveRelay : serveScript, s, client);
  }
}

void SocksPeer::serveScript(State* s, int client) {
  char buffer[512];
  for (const std::string& answer : s->answers) {
    if (!readable(client, s->stopping) || ::recv(client, buffer, sizeof buffer, 0) <= 0) break;
    if (!sendAll(client, answer.data(), answer.size())) break;
  }
  ::close(client);
}

void SocksPeer::serveRelay(State* s, int client) {
  // VN CD DSTPORT DSTIP USERID NUL [HOST NUL]
  std::string request;
  auto complete = [&] {
    if (request.size() < 9) return false;
    const std::size_t userEnd = request.find('\0', 8);
    if (userEnd == std::string::npos) return false;
    // An address of 0.0.0.x with x not zero says that a host name follows the user id; the request
    // then ends at a second NUL.
    const bool named = request[4] == 0 && request[5] == 0 && request[6] == 0 && request[7] != 0;
    return !named || request.find('\0', userEnd + 1) != std::string::npos;
  };
  char buffer[16384];
  while (!complete()) {
    if (!readable(client, s->stopping)) return (void)::close(client);
    // One byte at a time, so that nothing the client sends after its request is swallowed before
    // the relaying starts.
    const ssize_t n = ::recv(client, buffer, 1, 0);
    if (n <= 0) return (void)::close(client);
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // The port is in network order: bytes 0x1F and 0x90 give 31 * 256 + 144 = 8080. The casts keep
  // bytes above 127 from turning negative.
  const int port =
      static_cast<unsigned char>(request[2]) * 256 + static_cast<unsigned char>(request[3]);
  std::string host;
  const std::size_t userEnd = request.find('\0', 8);
  if (request[4] == 0 && request[5] == 0 && request[6] == 0) {
    host = request.substr(userEnd + 1, request.find('\0', userEnd + 1) - userEnd - 1);
  } else {
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, request.data() + 4, dotted, sizeof dotted);
    host = dotted;
  }
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->targets.push_back(host + ":" + std::to_string(port));
  }
  // The lookup comes after the target is recorded, so targets() shows the name the client asked
  // for, not its replacement.
  const auto known = s->names.find(host);
  const int target = connectTo(known != s->names.end() ? known->second : host, port);
  const char granted[8] = {0, 90, 0, 0, 0, 0, 0, 0};
  const char rejected[8] = {0, 91, 0, 0, 0, 0, 0, 0};
  if (!sendAll(client, target >= 0 ? granted : rejected, 8) || target < 0) {
    if (target >= 0) ::close(target);
    return (void)::close(client);
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
  while (!s->stopping) {
    if (poll(fds, 2, 50) < 0 && errno != EINTR) break;
    bool open = true;
    for (int i = 0; i < 2 && open; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      // The bytes go to the other socket, fds[1 - i]. The end of the stream or a failed send on
      // either side ends both directions.
      open = n > 0 && sendAll(fds[1 - i].fd, buffer, static_cast<std::size_t>(n));
    }
    if (!open) break;
  }
  ::close(target);
  ::close(client);
}

}  // namespace e2e
