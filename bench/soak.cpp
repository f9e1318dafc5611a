// SPDX-License-Identifier: Apache-2.0
// A long run of whole sessions in one process against a running development
// server, to show that nothing accumulates: each cycle connects, logs in,
// enters a world, makes one request of each kind, leaves and disconnects.
// The resident set size is read after the 100th cycle (by then every pool
// and cache has reached its working size) and after the last; the program
// fails when the last is more than 5% above the first, or when any cycle
// failed. Run it through scripts/soak.sh, which starts a server.
//
//   zel_soak --port P [--cycles 1000] [--world Harbour] [--user alice]
//            [--reuse] [--baseline-cycle 100] [--no-rss-check]
//
// By default every cycle makes a fresh instance and destroys it, as most
// applications do; --reuse keeps one instance and reconnects it each cycle,
// which exercises replacing connections instead of destroying them.
// --no-rss-check is for sanitizer builds, whose allocator keeps freed memory
// in quarantine; there the leak checker takes the place of the figure.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "zel.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// What the handlers saw during one cycle.
struct Cycle {
  int callbacks[22];
  int results[22];
  int cellEnds = 0;
  int disconnects = 0;
  void reset() {
    for (int i = 0; i < 22; ++i) callbacks[i] = 0, results[i] = -1;
    cellEnds = 0;
    disconnects = 0;
  }
};

Cycle& cycleOf(zel_instance i) { return *static_cast<Cycle*>(zel_user_data(i)); }

void onCallback(zel_instance i, int result, int) {
  Cycle& c = cycleOf(i);
  const int n = zel_int(i, ZEL_CURRENT_CALLBACK);
  if (n < 0 || n >= 22) return;
  c.callbacks[n]++;
  c.results[n] = result;
}
void onCellEnd(zel_instance i, zel_event_t) { cycleOf(i).cellEnds++; }
void onDisconnect(zel_instance i, zel_event_t) { cycleOf(i).disconnects++; }

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Waits until done() holds, for at most ms.
template <typename Done>
bool pumpUntil(zel_instance i, Done done, int ms = 10000) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (SteadyClock::now() > deadline) return false;
    if (zel_wait(i, 20) != ZEL_RC_SUCCESS) return false;
  }
  return true;
}

void setUp(zel_instance i, Cycle* cycle) {
  zel_user_data_set(i, cycle);
  zel_string_set(i, ZEL_APPLICATION_NAME, "zel_soak");
  zel_string_set(i, ZEL_APPLICATION_VERSION, "1.0");
  const zel_callback_t requests[] = {ZEL_CALLBACK_OBJECT_ADD,
                                     ZEL_CALLBACK_OBJECT_GET,
                                     ZEL_CALLBACK_OBJECT_DELETE,
                                     ZEL_CALLBACK_TERRAIN_QUERY,
                                     ZEL_CALLBACK_WORLD_PERMISSIONS_GET_MY,
                                     ZEL_CALLBACK_FRIENDS_GET};
  for (zel_callback_t c : requests) zel_callback_set(i, c, onCallback);
  zel_event_set(i, ZEL_EVENT_CELL_END, onCellEnd);
  zel_event_set(i, ZEL_EVENT_UNIVERSE_DISCONNECT, onDisconnect);
  zel_event_set(i, ZEL_EVENT_WORLD_DISCONNECT, onDisconnect);
}

// One asynchronous request: sent, then waited for; true when it completed
// with the expected result.
template <typename Send>
bool request(zel_instance i, Cycle& c, zel_callback_t cb, Send send, const char* what) {
  const int before = c.callbacks[cb];
  const int rc = send();
  if (rc != ZEL_RC_SUCCESS) {
    std::fprintf(stderr, "%s: returned %d\n", what, rc);
    return false;
  }
  if (!pumpUntil(i, [&] { return c.callbacks[cb] > before; })) {
    std::fprintf(stderr, "%s: no callback\n", what);
    return false;
  }
  if (c.results[cb] != ZEL_RC_SUCCESS) {
    std::fprintf(stderr, "%s: result %d\n", what, c.results[cb]);
    return false;
  }
  return true;
}

bool runCycle(zel_instance i, Cycle& c, int port, const std::string& user,
              const std::string& world) {
  c.reset();
  int rc = zel_connect_universe(i, "localhost", port);
  if (rc != ZEL_RC_SUCCESS) return std::fprintf(stderr, "connect: %d\n", rc), false;
  const std::string password = user + "-pw";
  rc = zel_login(i, user.c_str(), password.c_str(), user.c_str());
  if (rc != ZEL_RC_SUCCESS) return std::fprintf(stderr, "login: %d\n", rc), false;
  rc = zel_enter(i, world.c_str());
  if (rc != ZEL_RC_SUCCESS) return std::fprintf(stderr, "enter: %d\n", rc), false;

  // Far from the queried cell, and deleted again, so the server's state and
  // therefore every reply stay the same from cycle to cycle.
  zel_string_set(i, ZEL_OBJECT_MODEL, "soak.rwx");
  zel_string_set(i, ZEL_OBJECT_DESCRIPTION, "left by the soak run");
  zel_double_set(i, ZEL_OBJECT_X, 905.5);
  zel_double_set(i, ZEL_OBJECT_Z, 905.5);
  if (!request(
          i, c, ZEL_CALLBACK_OBJECT_ADD, [&] { return zel_object_add(i); }, "object add"))
    return false;
  const int id = zel_int(i, ZEL_OBJECT_ID);
  if (!request(
          i, c, ZEL_CALLBACK_OBJECT_GET, [&] { return zel_object_get(i, id); }, "object get"))
    return false;
  if (!request(
          i, c, ZEL_CALLBACK_OBJECT_DELETE, [&] { return zel_object_delete(i, id); },
          "object delete"))
    return false;
  if ((rc = zel_say(i, "soaking")) != ZEL_RC_SUCCESS)
    return std::fprintf(stderr, "say: %d\n", rc), false;
  if ((rc = zel_query_cell(i, 0, 0)) != ZEL_RC_SUCCESS)
    return std::fprintf(stderr, "query cell: %d\n", rc), false;
  if (!pumpUntil(i, [&] { return c.cellEnds > 0; }))
    return std::fprintf(stderr, "query cell: no end\n"), false;
  if (!request(
          i, c, ZEL_CALLBACK_TERRAIN_QUERY, [&] { return zel_terrain_query(i, 0, 0, nullptr); },
          "terrain query"))
    return false;
  if (!request(
          i, c, ZEL_CALLBACK_WORLD_PERMISSIONS_GET_MY,
          [&] { return zel_world_permissions_get_my(i); }, "permissions"))
    return false;
  if (!request(
          i, c, ZEL_CALLBACK_FRIENDS_GET, [&] { return zel_friends_get(i); }, "friends"))
    return false;
  if ((rc = zel_leave(i)) != ZEL_RC_SUCCESS) return std::fprintf(stderr, "leave: %d\n", rc), false;
  if (c.disconnects != 0) return std::fprintf(stderr, "lost a connection\n"), false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 6670;
  int cycles = 1000;
  int baselineCycle = 100;
  bool reuse = false;
  bool rssCheck = true;
  std::string world = "Harbour";
  std::string user = "alice";
  bool noRssCheck = false;
  CLI::App app{"whole sessions again and again, watching the resident set"};
  app.add_option("--port", port, "universe port")->check(CLI::Range(1, 65535));
  app.add_option("--cycles", cycles, "sessions");
  app.add_option("--baseline-cycle", baselineCycle, "the cycle whose memory is the baseline");
  app.add_option("--world", world, "world to enter");
  app.add_option("--user", user, "account (its password is NAME-pw)");
  app.add_flag("--reuse", reuse, "one instance, reconnected");
  app.add_flag("--no-rss-check", noRssCheck, "report the resident set without judging it");
  CLI11_PARSE(app, argc, argv);
  rssCheck = !noRssCheck;
  if (cycles < 1 || baselineCycle < 1 || baselineCycle > cycles) {
    std::fprintf(stderr, "need 1 <= baseline cycle <= cycles\n");
    return 2;
  }
  if (zel_init(ZEL_VERSION) != ZEL_RC_SUCCESS) return 1;

  Cycle cycle;
  zel_instance shared = nullptr;
  if (reuse) {
    shared = zel_create(nullptr);
    setUp(shared, &cycle);
  }
  int failures = 0;
  long baselineKiB = -1;
  const auto start = SteadyClock::now();
  for (int n = 1; n <= cycles; ++n) {
    zel_instance i = shared;
    if (!reuse) {
      i = zel_create(nullptr);
      setUp(i, &cycle);
    }
    if (!runCycle(i, cycle, port, user, world)) {
      std::fprintf(stderr, "cycle %d failed\n", n);
      failures++;
    }
    if (!reuse) zel_destroy(i);
    if (n == baselineCycle) baselineKiB = residentKiB();
  }
  if (shared != nullptr) zel_destroy(shared);
  const long lastKiB = residentKiB();
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();

  const double growth = baselineKiB > 0 ? 100.0 * static_cast<double>(lastKiB - baselineKiB) /
                                              static_cast<double>(baselineKiB)
                                        : 0.0;
  std::printf("mode %s, world %s, %d cycles in %.1f s (%.1f ms per cycle), %d failed\n",
              reuse ? "reused instance" : "fresh instance per cycle", world.c_str(), cycles,
              elapsed, 1000.0 * elapsed / cycles, failures);
  std::printf("RSS after cycle %d: %ld KiB; after cycle %d: %ld KiB (%+.2f%%)\n", baselineCycle,
              baselineKiB, cycles, lastKiB, growth);
  const bool grew =
      rssCheck && (baselineKiB <= 0 || lastKiB < 0 || lastKiB * 100 > baselineKiB * 105);
  if (grew) std::printf("FAIL: resident set grew by more than 5%%\n");
  return failures == 0 && !grew ? 0 : 1;
}
