// SPDX-License-Identifier: Apache-2.0
/*
 * libuv: a bot whose whole session runs inside libuv's uv_run, beside a
 * timer of the program's own that ticks every 200 ms. It greets arriving
 * avatars and answers "!ticks" with how often that timer has ticked, which
 * shows that the library never held the loop.
 *
 * With a development server on port 6670 (see examples/greeter.c):
 *
 *   build/examples/loop_libuv --port 6670 --user carol --password carol-pw --world Harbour
 *
 * Options: the usual --host/--port/--user/--password/--world, plus
 *   --seconds N   stop after N seconds (default: run until Ctrl-C)
 *
 * The library's epoll table gives one descriptor and a timeout. libuv
 * watches the descriptor with a uv_poll_t; a uv_prepare_t, which runs each
 * time before libuv sleeps, sets a uv_timer_t to the table's timeout; either
 * one firing calls zel_wait(bot, 0), which does what is due and returns.
 */
#include <uv.h>

#include "session.h"

struct uv_bot {
  struct loop_session session;
  uv_poll_t zel_readable;
  uv_timer_t zel_timer;
  uv_prepare_t zel_prepare;
  uv_timer_t ticker; /* the program's own work, unrelated to the library */
  uv_timer_t stop_timer;
  uv_signal_t sigint, sigterm;
  unsigned long ticks;
};

static struct uv_bot* bot_of(uv_handle_t* h) { return h->data; }

static void stop(struct uv_bot* b);

static void pump(struct uv_bot* b) {
  zel_wait(b->session.bot, 0);
  if (b->session.failed) stop(b);
}

static void on_zel_readable(uv_poll_t* h, int status, int events) {
  (void)status;
  (void)events;
  pump(bot_of((uv_handle_t*)h));
}

static void on_zel_timer(uv_timer_t* h) { pump(bot_of((uv_handle_t*)h)); }

/* Requests made anywhere (a handler, a uv callback) may arm library timers:
   look again every time before libuv sleeps. */
static void on_prepare(uv_prepare_t* h) {
  struct uv_bot* b = bot_of((uv_handle_t*)h);
  int timeout = zel_net_epoll_timeout(&b->session.table);
  if (timeout < 0)
    uv_timer_stop(&b->zel_timer);
  else
    uv_timer_start(&b->zel_timer, on_zel_timer, (uint64_t)timeout, 0);
}

static void on_tick(uv_timer_t* h) { bot_of((uv_handle_t*)h)->ticks++; }

static void on_stop_timer(uv_timer_t* h) { stop(bot_of((uv_handle_t*)h)); }

static void on_signal(uv_signal_t* h, int signum) {
  (void)signum;
  stop(bot_of((uv_handle_t*)h));
}

static void on_avatar_add(zel_instance zi, zel_event_t event) {
  (void)event;
  char line[300];
  snprintf(line, sizeof line, "Hello %s, from a libuv loop.", zel_string(zi, ZEL_AVATAR_NAME));
  zel_say(zi, line);
}

static void on_chat(zel_instance zi, zel_event_t event) {
  (void)event;
  struct uv_bot* b = zel_user_data(zi); /* the session is the first member */
  if (zel_int(zi, ZEL_AVATAR_SESSION) == zel_int(zi, ZEL_MY_SESSION)) return;
  if (strcmp(zel_string(zi, ZEL_CHAT_MESSAGE), "!ticks") != 0) return;
  char line[300];
  snprintf(line, sizeof line, "%s, my timer has ticked %lu times.", zel_string(zi, ZEL_AVATAR_NAME),
           b->ticks);
  zel_say(zi, line);
  printf("answered !ticks at tick %lu\n", b->ticks);
}

static void on_world_disconnect(zel_instance zi, zel_event_t event) {
  (void)event;
  struct uv_bot* b = zel_user_data(zi);
  fprintf(stderr, "%s: lost the world connection\n", b->session.app);
  b->session.failed = 1;
}

static void entered(struct loop_session* s) {
  printf("%s is in %s as %s\n", s->app, s->options.world, s->options.user);
}

/* Closing every handle lets uv_run return. */
static void stop(struct uv_bot* b) {
  uv_handle_t* handles[] = {(uv_handle_t*)&b->zel_readable, (uv_handle_t*)&b->zel_timer,
                            (uv_handle_t*)&b->zel_prepare,  (uv_handle_t*)&b->ticker,
                            (uv_handle_t*)&b->stop_timer,   (uv_handle_t*)&b->sigint,
                            (uv_handle_t*)&b->sigterm};
  for (size_t i = 0; i < sizeof handles / sizeof handles[0]; ++i)
    if (!uv_is_closing(handles[i])) uv_close(handles[i], NULL);
}

int main(int argc, char** argv) {
  static struct uv_bot b;
  int seconds = 0;
  example_defaults(&b.session.options);
  static const struct option longopts[] = {
      EXAMPLE_LONG_OPTIONS, {"seconds", required_argument, 0, 's'}, {0, 0, 0, 0}};
  int c;
  while ((c = getopt_long(argc, argv, EXAMPLE_SHORT_OPTIONS "s:", longopts, NULL)) != -1) {
    if (example_option(&b.session.options, c, optarg)) continue;
    if (c == 's')
      seconds = atoi(optarg);
    else {
      fprintf(stderr, "usage: loop_libuv [options]\n" EXAMPLE_USAGE
                      "  --seconds N          stop after N seconds (0: run until interrupted)\n");
      return 2;
    }
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  b.session.app = "loop_libuv";
  b.session.entered = entered;
  if (loop_session_start(&b.session) != 0) {
    loop_session_end(&b.session);
    return 1;
  }
  zel_event_set(b.session.bot, ZEL_EVENT_AVATAR_ADD, on_avatar_add);
  zel_event_set(b.session.bot, ZEL_EVENT_CHAT, on_chat);
  zel_event_set(b.session.bot, ZEL_EVENT_WORLD_DISCONNECT, on_world_disconnect);

  uv_loop_t* loop = uv_default_loop();
  uv_poll_init(loop, &b.zel_readable, zel_net_epoll_fd(&b.session.table));
  uv_timer_init(loop, &b.zel_timer);
  uv_prepare_init(loop, &b.zel_prepare);
  uv_timer_init(loop, &b.ticker);
  uv_timer_init(loop, &b.stop_timer);
  uv_signal_init(loop, &b.sigint);
  uv_signal_init(loop, &b.sigterm);
  uv_handle_t* all[] = {(uv_handle_t*)&b.zel_readable, (uv_handle_t*)&b.zel_timer,
                        (uv_handle_t*)&b.zel_prepare,  (uv_handle_t*)&b.ticker,
                        (uv_handle_t*)&b.stop_timer,   (uv_handle_t*)&b.sigint,
                        (uv_handle_t*)&b.sigterm};
  for (size_t i = 0; i < sizeof all / sizeof all[0]; ++i) all[i]->data = &b;

  uv_poll_start(&b.zel_readable, UV_READABLE, on_zel_readable);
  uv_prepare_start(&b.zel_prepare, on_prepare);
  uv_timer_start(&b.ticker, on_tick, 200, 200);
  if (seconds > 0) uv_timer_start(&b.stop_timer, on_stop_timer, (uint64_t)seconds * 1000, 0);
  uv_signal_start(&b.sigint, on_signal, SIGINT);
  uv_signal_start(&b.sigterm, on_signal, SIGTERM);

  uv_run(loop, UV_RUN_DEFAULT);
  uv_loop_close(loop);

  int failed = b.session.failed;
  if (!failed)
    printf("%s leaves %s after %lu ticks\n", b.session.app, b.session.options.world, b.ticks);
  loop_session_end(&b.session);
  return failed ? 1 : 0;
}
