// SPDX-License-Identifier: Apache-2.0
/*
 * greeter: a bot that welcomes every avatar that arrives and answers a few
 * chat commands:
 *   !help   lists the commands
 *   !time   tells the time (UTC)
 *   !where  tells the asker where the greeter last saw them
 *
 * First start a development server with the demonstration universe, from
 * the top of the source tree (it listens on port 6670):
 *
 *   build/server/zel-devserver serve --config server/demo.json --memory &
 *
 * then run:
 *
 *   build/examples/greeter --port 6670 --user carol --password carol-pw --world Harbour
 *
 * Options: the usual --host/--port/--user/--password/--world, plus
 *   --seconds N   stop after N seconds (default: run until Ctrl-C)
 *
 * Everything happens in event handlers, which the library calls from inside
 * zel_wait; the main loop does nothing but wait. The library keeps no list of
 * avatars, so the greeter keeps its own, fed by the add, change and delete
 * events, to answer !where.
 */
#include <signal.h>

#include "common.h"

#define MAX_AVATARS 256

struct avatar {
  int session; /* 0: free slot */
  char name[256];
  double x, y, z;
};

struct greeter {
  const char* world;
  struct avatar avatars[MAX_AVATARS];
  int lost;
};

static volatile sig_atomic_t stop_requested;

static void on_signal(int sig) {
  (void)sig;
  stop_requested = 1;
}

static struct avatar* find_avatar(struct greeter* g, int session) {
  for (int i = 0; i < MAX_AVATARS; ++i)
    if (g->avatars[i].session == session) return &g->avatars[i];
  return NULL;
}

/* Copy the event's avatar attributes into our table. */
static struct avatar* remember_avatar(zel_instance zi, struct greeter* g) {
  int session = zel_int(zi, ZEL_AVATAR_SESSION);
  struct avatar* a = find_avatar(g, session);
  if (!a) a = find_avatar(g, 0);
  if (!a) return NULL; /* table full: we simply do not track this one */
  a->session = session;
  snprintf(a->name, sizeof a->name, "%s", zel_string(zi, ZEL_AVATAR_NAME));
  a->x = zel_double(zi, ZEL_AVATAR_X);
  a->y = zel_double(zi, ZEL_AVATAR_Y);
  a->z = zel_double(zi, ZEL_AVATAR_Z);
  return a;
}

static void say(zel_instance zi, const char* text) {
  /* A chat line is at most 255 bytes; the library refuses longer ones rather
     than cutting them, so cut here (a long name could make a reply long). */
  char line[256];
  snprintf(line, sizeof line, "%s", text);
  int rc = zel_say(zi, line);
  if (rc != ZEL_RC_SUCCESS) fprintf(stderr, "greeter: say failed: %s\n", zel_result_text(rc));
}

static void on_avatar_add(zel_instance zi, zel_event_t event) {
  (void)event;
  struct greeter* g = zel_user_data(zi);
  /* Avatars already present also arrive this way right after entering. */
  remember_avatar(zi, g);
  char line[640];
  snprintf(line, sizeof line, "Welcome to %s, %s! Say !help to see what I can do.", g->world,
           zel_string(zi, ZEL_AVATAR_NAME));
  say(zi, line);
  printf("greeted %s (session %d)\n", zel_string(zi, ZEL_AVATAR_NAME),
         zel_int(zi, ZEL_AVATAR_SESSION));
}

static void on_avatar_change(zel_instance zi, zel_event_t event) {
  (void)event;
  remember_avatar(zi, zel_user_data(zi));
}

static void on_avatar_delete(zel_instance zi, zel_event_t event) {
  (void)event;
  struct avatar* a = find_avatar(zel_user_data(zi), zel_int(zi, ZEL_AVATAR_SESSION));
  if (a) a->session = 0;
}

static void on_chat(zel_instance zi, zel_event_t event) {
  (void)event;
  struct greeter* g = zel_user_data(zi);
  int session = zel_int(zi, ZEL_AVATAR_SESSION);
  /* The server echoes our own lines back; and type 1 is a console
     message, not something an avatar said. */
  if (session == zel_int(zi, ZEL_MY_SESSION) || zel_int(zi, ZEL_CHAT_TYPE) != 0) return;
  /* ZEL_CHAT_MESSAGE is emptied when this handler returns: copy what is
     needed now. */
  char name[256], text[256];
  snprintf(name, sizeof name, "%s", zel_string(zi, ZEL_AVATAR_NAME));
  snprintf(text, sizeof text, "%s", zel_string(zi, ZEL_CHAT_MESSAGE));

  char reply[640];
  if (strcmp(text, "!help") == 0) {
    snprintf(reply, sizeof reply, "%s, I know !help, !time and !where.", name);
  } else if (strcmp(text, "!time") == 0) {
    time_t now = time(NULL);
    char when[64];
    strftime(when, sizeof when, "%H:%M:%S UTC on %Y-%m-%d", gmtime(&now));
    snprintf(reply, sizeof reply, "%s, it is %s.", name, when);
  } else if (strcmp(text, "!where") == 0) {
    struct avatar* a = find_avatar(g, session);
    if (a)
      snprintf(reply, sizeof reply, "%s, you are at (%.1f, %.1f, %.1f) in %s.", name, a->x, a->y,
               a->z, g->world);
    else
      snprintf(reply, sizeof reply, "%s, I have not seen where you are.", name);
  } else {
    return; /* ordinary conversation: not for us */
  }
  say(zi, reply);
  printf("answered %s from %s\n", text, name);
}

static void on_world_disconnect(zel_instance zi, zel_event_t event) {
  (void)event;
  struct greeter* g = zel_user_data(zi);
  g->lost = 1;
}

int main(int argc, char** argv) {
  struct example_options o;
  int seconds = 0;
  example_defaults(&o);
  static const struct option longopts[] = {
      EXAMPLE_LONG_OPTIONS, {"seconds", required_argument, 0, 's'}, {0, 0, 0, 0}};
  int c;
  while ((c = getopt_long(argc, argv, EXAMPLE_SHORT_OPTIONS "s:", longopts, NULL)) != -1) {
    if (example_option(&o, c, optarg)) continue;
    if (c == 's')
      seconds = atoi(optarg);
    else {
      fprintf(stderr, "usage: greeter [options]\n" EXAMPLE_USAGE
                      "  --seconds N          stop after N seconds (0: run until interrupted)\n");
      return 2;
    }
  }
  /* One line per greeting even when the output goes to a file. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  static struct greeter g; /* static: the avatar table is large */
  g.world = o.world;
  zel_instance zi = example_connect(&o, "greeter");
  if (!zi) return 1;
  zel_user_data_set(zi, &g);
  zel_event_set(zi, ZEL_EVENT_AVATAR_ADD, on_avatar_add);
  zel_event_set(zi, ZEL_EVENT_AVATAR_CHANGE, on_avatar_change);
  zel_event_set(zi, ZEL_EVENT_AVATAR_DELETE, on_avatar_delete);
  zel_event_set(zi, ZEL_EVENT_CHAT, on_chat);
  zel_event_set(zi, ZEL_EVENT_WORLD_DISCONNECT, on_world_disconnect);
  if (example_enter(zi, o.world, "greeter") != ZEL_RC_SUCCESS) {
    zel_destroy(zi);
    return 1;
  }
  printf("greeter is in %s as %s\n", o.world, o.user);

  double end = seconds > 0 ? example_now() + seconds : 0;
  while (!stop_requested && !g.lost && (end == 0 || example_now() < end)) zel_wait(zi, 200);

  if (g.lost)
    fprintf(stderr, "greeter: lost the world connection\n");
  else
    printf("greeter leaves %s\n", o.world);
  zel_leave(zi);
  zel_destroy(zi);
  return g.lost ? 1 : 0;
}
