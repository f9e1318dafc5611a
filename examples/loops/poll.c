// SPDX-License-Identifier: Apache-2.0
/*
 * poll: a chat console. Lines typed on standard input are said in the world;
 * what others say is printed. One poll() watches standard input and the
 * library's descriptor together, and sleeps no longer than the library's
 * next timer. End of input (Ctrl-D) leaves the world and ends the program.
 *
 * With a development server on port 6670 (see examples/greeter.c):
 *
 *   build/examples/loop_poll --port 6670 --user carol --password carol-pw --world Harbour
 */
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "session.h"

static void on_chat(zel_instance zi, zel_event_t event) {
  (void)event;
  if (zel_int(zi, ZEL_AVATAR_SESSION) == zel_int(zi, ZEL_MY_SESSION)) return;
  printf("%s: %s\n", zel_string(zi, ZEL_AVATAR_NAME), zel_string(zi, ZEL_CHAT_MESSAGE));
}

static void on_world_disconnect(zel_instance zi, zel_event_t event) {
  (void)event;
  struct loop_session* s = zel_user_data(zi);
  fprintf(stderr, "%s: lost the world connection\n", s->app);
  s->failed = 1;
}

static void entered(struct loop_session* s) {
  printf("%s is in %s as %s\n", s->app, s->options.world, s->options.user);
}

/* Typed lines wait here until a newline completes them. */
struct console {
  char line[256];
  size_t length;
  int overlong; /* the line under way did not fit: dropped */
};

static void said(struct loop_session* s, const char* text) {
  if (!s->in_world) {
    fprintf(stderr, "%s: not in the world yet, not said: %s\n", s->app, text);
    return;
  }
  int rc = zel_say(s->bot, text);
  if (rc != ZEL_RC_SUCCESS) fprintf(stderr, "%s: say failed: %s\n", s->app, zel_result_text(rc));
}

/* Reads what standard input has; 0 at its end. */
static int read_console(struct loop_session* s, struct console* c) {
  char chunk[512];
  ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return 0;
  for (ssize_t i = 0; i < n; ++i) {
    if (chunk[i] == '\n') {
      c->line[c->length] = '\0';
      if (c->overlong)
        fprintf(stderr, "%s: a chat line is at most 255 bytes, not said\n", s->app);
      else if (c->length > 0)
        said(s, c->line);
      c->length = 0;
      c->overlong = 0;
    } else if (c->length + 1 < sizeof c->line) {
      c->line[c->length++] = chunk[i];
    } else {
      c->overlong = 1;
    }
  }
  return 1;
}

int main(int argc, char** argv) {
  static struct loop_session s;
  example_defaults(&s.options);
  static const struct option longopts[] = {EXAMPLE_LONG_OPTIONS, {0, 0, 0, 0}};
  int c;
  while ((c = getopt_long(argc, argv, EXAMPLE_SHORT_OPTIONS, longopts, NULL)) != -1) {
    if (example_option(&s.options, c, optarg)) continue;
    fprintf(stderr, "usage: loop_poll [options] (chat lines on standard input)\n" EXAMPLE_USAGE);
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  s.app = "loop_poll";
  s.entered = entered;
  if (loop_session_start(&s) != 0) {
    loop_session_end(&s);
    return 1;
  }
  zel_event_set(s.bot, ZEL_EVENT_CHAT, on_chat);
  zel_event_set(s.bot, ZEL_EVENT_WORLD_DISCONNECT, on_world_disconnect);

  static struct console console;
  int input_open = 1;
  while (!s.failed && input_open) {
    /* Standard input is read only once inside the world, so that lines
       typed early wait for it instead of being lost. */
    struct pollfd fds[2] = {{zel_net_epoll_fd(&s.table), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int n = poll(fds, s.in_world ? 2 : 1, zel_net_epoll_timeout(&s.table));
    if (n < 0 && errno != EINTR) break;
    if (s.in_world && fds[1].revents) input_open = read_console(&s, &console);
    zel_wait(s.bot, 0);
  }

  int failed = s.failed;
  if (!failed) printf("%s leaves %s\n", s.app, s.options.world);
  loop_session_end(&s);
  return failed ? 1 : 0;
}
