// SPDX-License-Identifier: Apache-2.0
/*
 * steadfast_bot: a bot that stays in its world. When the server restarts or
 * the network drops, the library's reconnection policy logs it in again,
 * enters the world again and puts it back where it stood; the bot only
 * tells what happens and greets the world once it is back.
 *
 * Start a development server, from the top of the source tree:
 *
 *   build/server/zel-devserver serve --config server/demo.json --memory &
 *
 * run the bot, then stop and start the server again and watch it return:
 *
 *   build/examples/steadfast_bot --port 6670 --user carol --password carol-pw --world Harbour
 *
 * Options: the usual --host/--port/--user/--password/--world, plus
 *   --seconds N   stop after N seconds (default: run until Ctrl-C)
 *   --attempts N  give up after N failed attempts in a row (default: never)
 *
 * It exits 0 when its time is up, 1 when it could not start, 2 when the
 * policy gave up (say, the password was changed while the server was down).
 */
#include <signal.h>

#include "common.h"

static volatile sig_atomic_t stop_requested;

static void on_signal(int sig) {
  (void)sig;
  stop_requested = 1;
}

struct bot {
  const char* world;
  int in_world;
  int gave_up;
};

static void on_world_lost(zel_instance zi, zel_event_t event) {
  (void)event;
  ((struct bot*)zel_user_data(zi))->in_world = 0;
  /* Only a report: the policy takes it from here. */
  printf("lost the world (reason %d)\n", zel_int(zi, ZEL_DISCONNECT_ERROR_CODE));
  fflush(stdout);
}

/* Every step of a reconnection arrives here, inside zel_wait. */
static void on_reconnect(zel_instance zi, const zel_reconnect_report* r) {
  struct bot* b = (struct bot*)zel_user_data(zi);
  const char* what = r->connection == ZEL_RECONNECT_WORLD ? "world" : "universe";
  switch (r->what) {
    case ZEL_RECONNECT_WAITING:
      printf("reconnecting: attempt %d in %d ms after a %s failure: %s (%d): %s\n", r->attempt,
             r->delay_ms, what, zel_result_text(r->cause), r->cause, r->detail);
      break;
    case ZEL_RECONNECT_RESTORED:
      printf("restored: back in %s after %d attempt(s)\n", b->world, r->attempt);
      b->in_world = 1;
      /* Requests may go out from the handler: the bot is in its world again. */
      zel_say(zi, "I am back");
      break;
    case ZEL_RECONNECT_GAVE_UP:
      printf("gave up after %d attempt(s): %s (%d): %s\n", r->attempt, zel_result_text(r->cause),
             r->cause, r->detail);
      b->gave_up = 1;
      break;
  }
  fflush(stdout);
}

int main(int argc, char** argv) {
  struct example_options o;
  example_defaults(&o);
  double seconds = -1;
  int attempts = 0;
  int longest_ms = 30000;
  static const struct option longs[] = {EXAMPLE_LONG_OPTIONS,
                                        {"seconds", required_argument, 0, 's'},
                                        {"attempts", required_argument, 0, 'a'},
                                        {"longest-delay", required_argument, 0, 'l'},
                                        {0, 0, 0, 0}};
  int c;
  while ((c = getopt_long(argc, argv, EXAMPLE_SHORT_OPTIONS "s:a:l:", longs, NULL)) != -1) {
    if (example_option(&o, c, optarg)) continue;
    if (c == 's') {
      seconds = atof(optarg);
    } else if (c == 'a') {
      attempts = atoi(optarg);
    } else if (c == 'l' && atoi(optarg) >= 1000) {
      longest_ms = atoi(optarg);
    } else {
      fprintf(stderr, "usage: steadfast_bot [options]\n" EXAMPLE_USAGE
                      "  --seconds N          stop after N seconds\n"
                      "  --attempts N         give up after N failed attempts\n"
                      "  --longest-delay MS   never wait longer between attempts (default "
                      "30000, at least 1000)\n");
      return 1;
    }
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  if (zel_init(ZEL_VERSION) != ZEL_RC_SUCCESS) return 1;
  zel_instance zi = zel_create(NULL);
  if (!zi) return 1;
  struct bot b = {o.world, 0, 0};
  zel_user_data_set(zi, &b);
  zel_log_set(zi, example_log, NULL, ZEL_LOG_WARNING);
  zel_string_set(zi, ZEL_APPLICATION_NAME, "steadfast_bot");
  zel_string_set(zi, ZEL_APPLICATION_VERSION, "1.0");
  zel_event_set(zi, ZEL_EVENT_WORLD_DISCONNECT, on_world_lost);
  /*
   * On before the login: the policy keeps the credentials of the logins it
   * sees succeed. First delay 1 s, then up to 2, 4, 8, ... s, never more
   * than 30 s (--longest-delay) between attempts; each delay is drawn at
   * random below its ceiling, so that many bots do not all come back in the
   * same second. A connection lost again within a minute of its return
   * counts as one more failed attempt: the delays go on growing.
   */
  zel_reconnect_set(zi, 1000, longest_ms, attempts, on_reconnect);

  int rc = zel_connect_universe(zi, o.host, o.port);
  if (rc == ZEL_RC_SUCCESS) rc = zel_login(zi, o.user, o.password, o.user);
  if (rc == ZEL_RC_SUCCESS) rc = zel_enter(zi, o.world);
  if (rc != ZEL_RC_SUCCESS) {
    fprintf(stderr, "steadfast_bot: cannot start: %s (%d): %s\n", zel_result_text(rc), rc,
            zel_error_detail(zi));
    zel_destroy(zi);
    return 1;
  }
  /* Where it stands is what the policy restores. */
  zel_double_set(zi, ZEL_MY_X, 3.0);
  zel_double_set(zi, ZEL_MY_Z, 4.0);
  zel_state_change(zi);
  b.in_world = 1;
  printf("entered %s as %s\n", o.world, zel_string(zi, ZEL_MY_NAME));
  fflush(stdout);

  double end = seconds >= 0 ? example_now() + seconds : 0;
  while (!stop_requested && !b.gave_up && (seconds < 0 || example_now() < end)) {
    zel_wait(zi, 200);
  }
  int status = b.gave_up ? 2 : 0;
  if (!b.gave_up) printf("stopping, %s %s\n", b.in_world ? "in" : "not in", o.world);
  /* Destroying the instance also overwrites the credentials it kept. */
  zel_destroy(zi);
  return status;
}
