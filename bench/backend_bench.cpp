// SPDX-License-Identifier: Apache-2.0
// The cost of one wait pass of each built-in back end with many idle loopback
// connections and one that is ready: select() walks every registration each
// pass, the shared epoll loop only the ready socket. The sockets have no
// library connection behind them (a null owner), so a pass measures the back
// end alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "ZEL_Net_BSD.h"
#include "zel.h"

namespace {

struct Connections {
  zel_net_config config{};
  int listener = -1;
  std::vector<void*> handles;
  std::vector<int> peers;
  bool ok = false;
  bool epoll;

  Connections(bool epoll, int count) : epoll(epoll) {
    if (epoll) {
      if (zel_net_epoll_init(&config) != ZEL_RC_SUCCESS) return;
    } else {
      davize::SelectWaiter::initNetConfig(&config);
    }
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 4096) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    const unsigned short port = ntohs(a.sin_port);
    for (int i = 0; i < count; ++i) {
      void* h = config.create(nullptr, config.context);
      handles.push_back(h);
      if (config.connect(h, "127.0.0.1", port) != 0) return;
      acceptWaiting();
    }
    for (int pass = 0; pass < 200 && static_cast<int>(peers.size()) < count; ++pass) {
      acceptWaiting();
      config.wait(config.context, 1);
    }
    // Connect outcomes raised, registrations for reading in place.
    for (int pass = 0; pass < 5; ++pass) config.wait(config.context, 1);
    if (static_cast<int>(peers.size()) != count) return;
    // Never read, so it stays ready on every pass.
    ok = ::send(peers.front(), "x", 1, 0) == 1;
    ::usleep(10000);
  }

  void acceptWaiting() {
    for (;;) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return;
      const int peer = ::accept(listener, nullptr, nullptr);
      if (peer < 0) return;
      peers.push_back(peer);
    }
  }

  ~Connections() {
    for (void* h : handles) {
      config.timeout(h, -1);
      config.destroy(h);
    }
    for (int p : peers) ::close(p);
    if (listener >= 0) ::close(listener);
    if (config.context == nullptr) return;
    if (epoll) {
      zel_net_epoll_destroy(&config);
    } else {
      davize::SelectWaiter::destroyNetConfig(&config);
    }
  }
};

void waitPass(benchmark::State& state, bool epoll) {
  Connections c(epoll, static_cast<int>(state.range(0)));
  if (!c.ok) {
    state.SkipWithError("could not set up the connections");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(c.config.wait(c.config.context, 0));
  state.counters["connections"] = static_cast<double>(state.range(0));
}

void BM_SelectWaitOneReady(benchmark::State& state) { waitPass(state, false); }
void BM_EpollWaitOneReady(benchmark::State& state) { waitPass(state, true); }

// select() stops at descriptor 1,024: both ends live in this process.
BENCHMARK(BM_SelectWaitOneReady)->Arg(10)->Arg(100)->Arg(450);
BENCHMARK(BM_EpollWaitOneReady)->Arg(10)->Arg(100)->Arg(450)->Arg(4000);

}  // namespace

BENCHMARK_MAIN();
