// SPDX-License-Identifier: Apache-2.0
/* A bot's test against the world zel_add_world_test starts for it. */
#include <stdlib.h>
#include <zel.h>

// Logs a bot in, enters the world named by the first argument or the environment, says one line,
// and exits with the first failing call's code.
int main(int argc, char** argv) {
  const char* world = argc > 1 ? argv[1] : getenv("ZEL_WORLD");
  // ZEL_PORT is checked here because atoi can't take null.
  if (zel_init(ZEL_VERSION) != ZEL_RC_SUCCESS || !getenv("ZEL_PORT")) return 1;
  zel_instance bot = zel_create(NULL);
  int rc = zel_connect_universe(bot, getenv("ZEL_HOST"), atoi(getenv("ZEL_PORT")));
  if (rc == ZEL_RC_SUCCESS) rc = zel_login(bot, getenv("ZEL_USER"), getenv("ZEL_PASSWORD"), NULL);
  if (rc == ZEL_RC_SUCCESS) rc = zel_enter(bot, world);
  if (rc == ZEL_RC_SUCCESS) rc = zel_say(bot, "hello from a test");
  zel_destroy(bot);
  return rc;
}
