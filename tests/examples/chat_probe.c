// SPDX-License-Identifier: Apache-2.0
/*
 * chat_probe: a scripted avatar for the example tests. It enters a world and
 * runs its steps in order, failing (exit 1) at the first expectation that is
 * not met within the time-out:
 *   --move X,Y,Z     move this avatar
 *   --say TEXT       say a chat line
 *   --expect TEXT    the next chat line of another avatar must contain TEXT
 *                    (so a line nobody expected fails the probe)
 * plus the examples' --host/--port/--user/--password/--world and
 *   --timeout S      per expectation (default 10)
 */
#include "common.h"

#define MAX_LINES 256
#define MAX_STEPS 64

struct probe {
  char* heard[MAX_LINES];
  int count;
  int lost;
};

static void on_chat(zel_instance zi, zel_event_t event) {
  (void)event;
  struct probe* p = zel_user_data(zi);
  if (zel_int(zi, ZEL_AVATAR_SESSION) == zel_int(zi, ZEL_MY_SESSION) || p->count == MAX_LINES)
    return;
  const char* name = zel_string(zi, ZEL_AVATAR_NAME);
  const char* text = zel_string(zi, ZEL_CHAT_MESSAGE);
  size_t n = strlen(name) + strlen(text) + 3;
  p->heard[p->count] = malloc(n);
  snprintf(p->heard[p->count], n, "%s: %s", name, text);
  printf("heard  %s\n", p->heard[p->count]);
  p->count++;
}

static void on_world_disconnect(zel_instance zi, zel_event_t event) {
  (void)event;
  ((struct probe*)zel_user_data(zi))->lost = 1;
}

struct step {
  char kind; /* 'm', 's' or 'e' */
  const char* arg;
};

/* The steps in order: 0 when every expectation was met, 1 at the first that
 * was not (or a failed request), 2 for a malformed step. */
static int run(zel_instance zi, struct probe* p, const struct step* steps, int nsteps,
               int timeout) {
  int next = 0; /* the heard line the next --expect must match */
  for (int i = 0; i < nsteps; ++i) {
    const struct step* s = &steps[i];
    if (s->kind == 'm') {
      double x, y, z;
      if (sscanf(s->arg, "%lf,%lf,%lf", &x, &y, &z) != 3) {
        fprintf(stderr, "chat_probe: --move wants X,Y,Z\n");
        return 2;
      }
      zel_double_set(zi, ZEL_MY_X, x);
      zel_double_set(zi, ZEL_MY_Y, y);
      zel_double_set(zi, ZEL_MY_Z, z);
      if (zel_state_change(zi) != ZEL_RC_SUCCESS) return 1;
      printf("moved  to (%g, %g, %g)\n", x, y, z);
    } else if (s->kind == 's') {
      if (zel_say(zi, s->arg) != ZEL_RC_SUCCESS) return 1;
      printf("said   %s\n", s->arg);
    } else {
      double deadline = example_now() + timeout;
      while (next >= p->count && !p->lost && example_now() < deadline) zel_wait(zi, 50);
      if (next >= p->count) {
        printf("FAILED: no line containing \"%s\" within %d s%s\n", s->arg, timeout,
               p->lost ? " (world connection lost)" : "");
        return 1;
      }
      if (!strstr(p->heard[next], s->arg)) {
        printf("FAILED: expected a line containing \"%s\", heard \"%s\"\n", s->arg, p->heard[next]);
        return 1;
      }
      printf("expect \"%s\": ok\n", s->arg);
      next++;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  struct example_options o;
  struct step steps[MAX_STEPS];
  int nsteps = 0, timeout = 10;
  example_defaults(&o);
  static const struct option longopts[] = {EXAMPLE_LONG_OPTIONS,
                                           {"move", required_argument, 0, 'm'},
                                           {"say", required_argument, 0, 's'},
                                           {"expect", required_argument, 0, 'e'},
                                           {"timeout", required_argument, 0, 't'},
                                           {0, 0, 0, 0}};
  int c;
  while ((c = getopt_long(argc, argv, EXAMPLE_SHORT_OPTIONS "m:s:e:t:", longopts, NULL)) != -1) {
    if (example_option(&o, c, optarg)) continue;
    if (c == 't') {
      timeout = atoi(optarg);
    } else if ((c == 'm' || c == 's' || c == 'e') && nsteps < MAX_STEPS) {
      steps[nsteps].kind = (char)c;
      steps[nsteps].arg = optarg;
      nsteps++;
    } else {
      fprintf(stderr, "chat_probe: bad arguments\n");
      return 2;
    }
  }
  setvbuf(stdout, NULL, _IOLBF, 0);

  static struct probe p;
  zel_instance zi = example_connect(&o, "chat_probe");
  if (!zi) return 1;
  zel_user_data_set(zi, &p);
  zel_event_set(zi, ZEL_EVENT_CHAT, on_chat);
  zel_event_set(zi, ZEL_EVENT_WORLD_DISCONNECT, on_world_disconnect);
  if (example_enter(zi, o.world, "chat_probe") != ZEL_RC_SUCCESS) {
    zel_destroy(zi);
    return 1;
  }

  int rc = run(zi, &p, steps, nsteps, timeout);
  if (rc == 0) zel_leave(zi);
  /* Every way out releases the instance, so that memcheck sees a failed
   * expectation end as cleanly as a met one. */
  zel_destroy(zi);
  for (int i = 0; i < p.count; ++i) free(p.heard[i]);
  return rc;
}
