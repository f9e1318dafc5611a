// SPDX-License-Identifier: Apache-2.0
/*
 * Pieces every example shares: the command-line options that say where the
 * universe is and who logs in, a readable name for each result code, and the
 * connect / log in / enter sequence.
 *
 * The defaults match the demonstration universe of server/demo.json, so an
 * example started with no options talks to a development server started with
 * that file on its fixed port.
 */
#ifndef ZEL_EXAMPLE_COMMON_H
#define ZEL_EXAMPLE_COMMON_H

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <zel.h>

struct example_options {
  const char* host;
  int port;
  const char* user;
  const char* password;
  const char* world;
};

static inline void example_defaults(struct example_options* o) {
  o->host = "127.0.0.1";
  o->port = 6670;
  o->user = "alice";
  o->password = "alice-pw";
  o->world = "Harbour";
}

/* Put this at the start of an example's struct option table. */
#define EXAMPLE_LONG_OPTIONS                                                          \
  {"host", required_argument, 0, 'H'}, {"port", required_argument, 0, 'p'},           \
      {"user", required_argument, 0, 'u'}, {"password", required_argument, 0, 'P'}, { \
    "world", required_argument, 0, 'w'                                                \
  }
#define EXAMPLE_SHORT_OPTIONS "H:p:u:P:w:"
#define EXAMPLE_USAGE                                  \
  "  --host HOST          universe host (127.0.0.1)\n" \
  "  --port PORT          universe port (6670)\n"      \
  "  --user NAME          account name (alice)\n"      \
  "  --password TEXT      password (alice-pw)\n"       \
  "  --world NAME         world to enter (Harbour)\n"

/* Handles one of the shared options; returns 0 when c is not one of them. */
static inline int example_option(struct example_options* o, int c, const char* arg) {
  switch (c) {
    case 'H': o->host = arg; return 1;
    case 'p': o->port = atoi(arg); return 1;
    case 'u': o->user = arg; return 1;
    case 'P': o->password = arg; return 1;
    case 'w': o->world = arg; return 1;
    default: return 0;
  }
}

/* The library's own diagnostics go to standard error, never into a
   program's output (the world downloader writes JSON to standard output). */
static inline void example_log(void* context, int level, const char* line) {
  (void)context;
  fprintf(stderr, "%s%s\n", level <= ZEL_LOG_WARNING ? "zel: " : "zel (info): ", line);
}

/*
 * Create an instance, connect it to the universe and log in. The three calls
 * block because no CONNECT_UNIVERSE or LOGIN callback is set: the simplest
 * way for a program that has nothing else to do meanwhile.
 * Returns NULL (after saying why on standard error) when any step fails.
 */
static inline zel_instance example_connect(const struct example_options* o, const char* app) {
  if (zel_init(ZEL_VERSION) != ZEL_RC_SUCCESS) {
    fprintf(stderr, "%s: libzel does not speak interface version %d\n", app, ZEL_VERSION);
    return NULL;
  }
  zel_instance zi = zel_create(NULL); /* NULL: the built-in select() loop */
  if (!zi) {
    fprintf(stderr, "%s: out of memory\n", app);
    return NULL;
  }
  zel_log_set(zi, example_log, NULL, ZEL_LOG_WARNING);
  /* Sent with every login; other users see them when this avatar appears. */
  zel_string_set(zi, ZEL_APPLICATION_NAME, app);
  zel_string_set(zi, ZEL_APPLICATION_VERSION, "1.0");

  int rc = zel_connect_universe(zi, o->host, o->port);
  if (rc != ZEL_RC_SUCCESS) {
    /* zel_error_detail says why: refused, no such host, certificate, ... */
    fprintf(stderr, "%s: cannot reach the universe at %s:%d: %s (%d): %s\n", app, o->host, o->port,
            zel_result_text(rc), rc, zel_error_detail(zi));
    zel_destroy(zi);
    return NULL;
  }
  rc = zel_login(zi, o->user, o->password, o->user);
  if (rc != ZEL_RC_SUCCESS) {
    fprintf(stderr, "%s: login as %s failed: %s (%d): %s\n", app, o->user, zel_result_text(rc), rc,
            zel_error_detail(zi));
    zel_destroy(zi);
    return NULL;
  }
  return zi;
}

/*
 * Enter a world (blocking, no ENTER callback). Set the event handlers first:
 * the avatars already in the world and the world's settings arrive while
 * zel_enter waits.
 */
static inline int example_enter(zel_instance zi, const char* world, const char* app) {
  int rc = zel_enter(zi, world);
  if (rc != ZEL_RC_SUCCESS)
    fprintf(stderr, "%s: cannot enter %s: %s (%d): %s\n", app, world, zel_result_text(rc), rc,
            zel_error_detail(zi));
  return rc;
}

/* The time in seconds, to the microsecond, for time-outs. */
static inline double example_now(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

/*
 * Spreads requests over time. The development server, like most servers,
 * drops a client that sends too many messages a second (2,000 by default),
 * so a program that fires requests in a loop must pace itself.
 */
struct example_pacer {
  int per_second;
  double window_start;
  int sent;
};

/* 1 when one more request may go out now, 0 when it should wait. */
static inline int example_pacer_allow(struct example_pacer* p) {
  double now = example_now();
  if (now - p->window_start >= 1.0) {
    p->window_start = now;
    p->sent = 0;
  }
  if (p->sent >= p->per_second) return 0;
  p->sent++;
  return 1;
}

#endif
