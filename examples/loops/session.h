// SPDX-License-Identifier: Apache-2.0
/*
 * What both loop examples share: a bot on an epoll table that connects,
 * logs in and enters through callbacks, one step starting the next, since a
 * loop the program runs itself must never be blocked by a library call.
 */
#ifndef ZEL_EXAMPLE_LOOP_SESSION_H
#define ZEL_EXAMPLE_LOOP_SESSION_H

#include "../common.h"

struct loop_session {
  struct example_options options;
  const char* app;
  zel_net_config table;
  zel_instance bot;
  int in_world;                            /* 1 once entered */
  int failed;                              /* 1 once a step failed: the program should end */
  void (*entered)(struct loop_session* s); /* called once inside the world */
};

static void loop_session_fail(struct loop_session* s, const char* step, int rc) {
  fprintf(stderr, "%s: %s failed: %s (%d): %s\n", s->app, step, zel_result_text(rc), rc,
          zel_error_detail(s->bot));
  s->failed = 1;
}

static void loop_on_enter(zel_instance zi, int rc, int reference) {
  (void)reference;
  struct loop_session* s = zel_user_data(zi);
  if (rc != ZEL_RC_SUCCESS) {
    loop_session_fail(s, "enter", rc);
    return;
  }
  s->in_world = 1;
  if (s->entered) s->entered(s);
}

static void loop_on_login(zel_instance zi, int rc, int reference) {
  (void)reference;
  struct loop_session* s = zel_user_data(zi);
  if (rc != ZEL_RC_SUCCESS) {
    loop_session_fail(s, "login", rc);
    return;
  }
  rc = zel_enter(zi, s->options.world);
  if (rc != ZEL_RC_SUCCESS) loop_session_fail(s, "enter", rc);
}

static void loop_on_connect(zel_instance zi, int rc, int reference) {
  (void)reference;
  struct loop_session* s = zel_user_data(zi);
  if (rc != ZEL_RC_SUCCESS) {
    loop_session_fail(s, "connect", rc);
    return;
  }
  rc = zel_login(zi, s->options.user, s->options.password, s->options.user);
  if (rc != ZEL_RC_SUCCESS) loop_session_fail(s, "login", rc);
}

/*
 * Make the epoll table and the bot, and start connecting; everything after
 * that happens in callbacks while the program's own loop calls zel_wait.
 * The caller sets its event handlers on s->bot after this returns 0.
 */
static int loop_session_start(struct loop_session* s) {
  if (zel_init(ZEL_VERSION) != ZEL_RC_SUCCESS || zel_net_epoll_init(&s->table) != ZEL_RC_SUCCESS) {
    fprintf(stderr, "%s: cannot set up the library\n", s->app);
    return -1;
  }
  s->bot = zel_create(&s->table);
  if (!s->bot) {
    zel_net_epoll_destroy(&s->table);
    return -1;
  }
  zel_user_data_set(s->bot, s);
  zel_string_set(s->bot, ZEL_APPLICATION_NAME, s->app);
  zel_string_set(s->bot, ZEL_APPLICATION_VERSION, "1.0");
  /* With these set, the three calls return at once and report by callback. */
  zel_callback_set(s->bot, ZEL_CALLBACK_CONNECT_UNIVERSE, loop_on_connect);
  zel_callback_set(s->bot, ZEL_CALLBACK_LOGIN, loop_on_login);
  zel_callback_set(s->bot, ZEL_CALLBACK_ENTER, loop_on_enter);
  int rc = zel_connect_universe(s->bot, s->options.host, s->options.port);
  if (rc != ZEL_RC_SUCCESS) {
    loop_session_fail(s, "connect", rc);
    return -1;
  }
  return 0;
}

static void loop_session_end(struct loop_session* s) {
  if (s->bot) {
    if (s->in_world) zel_leave(s->bot);
    zel_destroy(s->bot);
    s->bot = NULL;
  }
  zel_net_epoll_destroy(&s->table);
}

#endif
