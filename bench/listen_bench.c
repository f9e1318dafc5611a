// SPDX-License-Identifier: Apache-2.0
/* Listeners on one shared epoll table that only count movement events,
 * reading the fields a Node listener gets, for the Node package's benchmark
 * (node/bench/events.js) to compare against on the same traffic.
 *   zel_listen_bench PORT WORLD LISTENERS SECONDS USER PASSWORD
 * Prints "ready" once every listener is in the world, then, after SECONDS
 * of listening, "events N cpu S" (CPU seconds of this process). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <zel.h>

typedef struct {
  int entered;
  int failed;
  long long events;
  double checksum;
  const char* world;
  const char* user;
  const char* password;
} Counts;

static Counts counts;

static void on_change(zel_instance z, zel_event_t e) {
  (void)e;
  /* The same values the JavaScript listener receives. */
  const char* name = zel_string(z, ZEL_AVATAR_NAME);
  counts.checksum += zel_int(z, ZEL_AVATAR_SESSION) + zel_int(z, ZEL_AVATAR_TYPE) +
                     (double)strlen(name) + zel_double(z, ZEL_AVATAR_X) +
                     zel_double(z, ZEL_AVATAR_Y) + zel_double(z, ZEL_AVATAR_Z) +
                     zel_double(z, ZEL_AVATAR_YAW) + zel_double(z, ZEL_AVATAR_PITCH);
  ++counts.events;
}

static void on_enter(zel_instance z, int rc, int ref) {
  (void)z, (void)ref;
  if (rc == 0)
    ++counts.entered;
  else
    ++counts.failed;
}

static void on_login(zel_instance z, int rc, int ref) {
  (void)ref;
  if (rc != 0 || zel_enter(z, counts.world) != 0) ++counts.failed;
}

static void on_connect(zel_instance z, int rc, int ref) {
  (void)ref;
  if (rc != 0 || zel_login(z, counts.user, counts.password, "listener") != 0) ++counts.failed;
}

static double cpu_seconds(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec +
         (double)u.ru_stime.tv_usec / 1e6;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s PORT WORLD LISTENERS SECONDS USER PASSWORD\n", argv[0]);
    return 2;
  }
  const int port = atoi(argv[1]);
  const int n = atoi(argv[3]);
  const double seconds = atof(argv[4]);
  counts.world = argv[2];
  counts.user = argv[5];
  counts.password = argv[6];
  zel_net_config table;
  if (zel_init(ZEL_VERSION) != 0 || zel_net_epoll_init(&table) != 0 || n < 1) return 1;
  zel_instance* bots = calloc((size_t)n, sizeof *bots);
  if (bots == NULL) return 1;
  for (int i = 0; i < n; ++i) {
    bots[i] = zel_create(&table);
    zel_callback_set(bots[i], ZEL_CALLBACK_CONNECT_UNIVERSE, on_connect);
    zel_callback_set(bots[i], ZEL_CALLBACK_LOGIN, on_login);
    zel_callback_set(bots[i], ZEL_CALLBACK_ENTER, on_enter);
    zel_event_set(bots[i], ZEL_EVENT_AVATAR_CHANGE, on_change);
    if (zel_connect_universe(bots[i], "localhost", port) != 0) return 1;
  }
  const double deadline = now() + 60;
  while (counts.entered + counts.failed < n && now() < deadline) zel_wait(bots[0], 100);
  if (counts.entered < n) {
    fprintf(stderr, "only %d of %d listeners entered\n", counts.entered, n);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  /* Settle, then measure a window of its own. */
  for (double until = now() + 1; now() < until;) zel_wait(bots[0], 100);
  const long long events = counts.events;
  const double cpu = cpu_seconds();
  for (double until = now() + seconds; now() < until;) zel_wait(bots[0], 100);
  printf("events %lld cpu %.6f checksum %.1f\n", counts.events - events, cpu_seconds() - cpu,
         counts.checksum);
  for (int i = 0; i < n; ++i) zel_destroy(bots[i]);
  zel_net_epoll_destroy(&table);
  free(bots);
  return 0;
}
