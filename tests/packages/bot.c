// SPDX-License-Identifier: Apache-2.0
/* An installed-library bot, built with pkg-config alone:
 *   bot HOST PORT USER PASSWORD WORLD PEER PKI_DIR
 * enters WORLD, says "hello from USER" on entering, whenever an avatar
 * arrives and every second, and exits 0 once PEER's "hello from PEER" has
 * been heard (1 if not within 30 s). PKI_DIR holds the server's trust
 * bundles. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zel.h>

struct bot {
  char line[300];
  char expected[300];
  const char* peer;
  int heard;
};

static char* read_file(const char* dir, const char* name) {
  char path[1024];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  char* text = NULL;
  size_t length = 0;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
    char* grown = realloc(text, length + n + 1);
    if (!grown) break;
    text = grown;
    memcpy(text + length, chunk, n);
    length += n;
    text[length] = '\0';
  }
  fclose(f);
  return text;
}

static void on_avatar_add(zel_instance zi, zel_event_t event) {
  (void)event;
  struct bot* b = zel_user_data(zi);
  zel_say(zi, b->line);
}

static void on_chat(zel_instance zi, zel_event_t event) {
  (void)event;
  struct bot* b = zel_user_data(zi);
  if (strcmp(zel_string(zi, ZEL_AVATAR_NAME), b->peer) == 0 &&
      strcmp(zel_string(zi, ZEL_CHAT_MESSAGE), b->expected) == 0)
    b->heard = 1;
}

static int trust(zel_instance zi, const char* pki, const char* file, int chain) {
  char* pem = read_file(pki, file);
  int rc = pem ? zel_trust_set(zi, chain, pem) : ZEL_RC_FAILED;
  free(pem);
  if (rc != ZEL_RC_SUCCESS)
    fprintf(stderr, "bot: cannot trust %s/%s: %s\n", pki, file, zel_error_detail(zi));
  return rc == ZEL_RC_SUCCESS;
}

int main(int argc, char** argv) {
  if (argc != 8) {
    fprintf(stderr, "usage: bot HOST PORT USER PASSWORD WORLD PEER PKI_DIR\n");
    return 2;
  }
  const char* user = argv[3];
  struct bot b = {.peer = argv[6]};
  snprintf(b.line, sizeof b.line, "hello from %s", user);
  snprintf(b.expected, sizeof b.expected, "hello from %s", b.peer);

  if (zel_init(ZEL_VERSION) != ZEL_RC_SUCCESS) return 1;
  zel_instance zi = zel_create(NULL);
  if (!zi) return 1;
  zel_user_data_set(zi, &b);
  zel_event_set(zi, ZEL_EVENT_AVATAR_ADD, on_avatar_add);
  zel_event_set(zi, ZEL_EVENT_CHAT, on_chat);
  int rc = ZEL_RC_FAILED;
  if (trust(zi, argv[7], "universe-bundle.pem", ZEL_TRUST_UNIVERSE) &&
      trust(zi, argv[7], "world-bundle.pem", ZEL_TRUST_WORLD)) {
    const char* step = "connect";
    rc = zel_connect_universe(zi, argv[1], atoi(argv[2]));
    if (rc == ZEL_RC_SUCCESS) step = "login", rc = zel_login(zi, user, argv[4], user);
    if (rc == ZEL_RC_SUCCESS) step = "enter", rc = zel_enter(zi, argv[5]);
    if (rc != ZEL_RC_SUCCESS)
      fprintf(stderr, "bot %s: %s failed: %s: %s\n", user, step, zel_result_text(rc),
              zel_error_detail(zi));
  }
  if (rc == ZEL_RC_SUCCESS) {
    zel_say(zi, b.line);
    time_t said = time(NULL), deadline = said + 30;
    while (!b.heard && time(NULL) < deadline) {
      zel_wait(zi, 1000);
      /* zel_wait returns at every arrival: saying again at each would have
         two bots answer each other into the server's flood limit. */
      if (time(NULL) != said) said = time(NULL), zel_say(zi, b.line);
    }
    /* Long enough for our own last line to leave before the connection goes. */
    zel_wait(zi, 1000);
    if (b.heard)
      printf("%s heard %s\n", user, b.peer);
    else
      fprintf(stderr, "bot %s: never heard %s\n", user, b.peer), rc = ZEL_RC_FAILED;
  }
  zel_destroy(zi);
  return rc == ZEL_RC_SUCCESS ? 0 : 1;
}
