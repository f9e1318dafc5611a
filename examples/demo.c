// SPDX-License-Identifier: Apache-2.0
/*
 * demo: two bots, alice and bob, meet in the demonstration universe, chat,
 * build, look around, befriend each other and travel together, narrating
 * what happens. Every step checks what the library reported; the first
 * surprise ends the demo with a message and exit status 1.
 *
 *   bash scripts/demo.sh                       # builds, starts a server, runs this
 *   build/examples/demo --port 6670            # against a server already running
 *
 * Options: --host, --port (the universe), --timeout S per step (default 10),
 * --greeting TEXT what alice says first (default "hello bob"; a replay test
 * changes it to see the difference reported).
 * The accounts and worlds are those of server/demo.json.
 *
 * Both instances live in this one thread. One loop (pump) calls zel_wait on
 * each in turn with a short time-out, so neither starves the other. Only
 * connect, login and enter block; every other request is answered through a
 * callback, and everything that happens in the world arrives as an event.
 */
#include <math.h>
#include <stdarg.h>

#include "common.h"

// Sizes the done and result arrays, bounds the registration loop in start_bot and is the limit
// on_callback tests against. All three must agree, because the callback number is used directly as
// an array index.
#define CALLBACK_KINDS 22

// A copy of what one object event showed. The fixed arrays cut longer text: a model keeps at most
// 63 characters, a description 127.
struct cell_object {
  int id;
  char model[64];
  char description[128];
};

// Everything the script knows about one bot. Handlers write here while pump runs and main reads it
// between waits. Most counters only ever rise, so a step saves the old value and waits for a
// larger one; nodes and pending_count are reset for each query.
struct bot {
  const char* name;
  const char* password;
  zel_instance zi;
  int user_id;
  // Set by on_lost and tested by pump, so a lost connection ends whatever wait is running at once
  // instead of letting it run into its time-out.
  int lost; /* a connection went away without our asking */

  /* Callbacks: which have arrived since the request, and their results. */
  int done[CALLBACK_KINDS];
  // Meaningful only while the matching done entry is 1; arm clears done but leaves the old result
  // in place.
  int result[CALLBACK_KINDS];

  /* What the event handlers saw, for the script to check. */
  char worlds[512];
  // Emptied by enter before each world, so a world without a welcome setting can't show the
  // previous one's text.
  char welcome[256];
  int settings_done;
  int arrivals, moves, departures;
  // One slot is enough because each bot expects to see just one other avatar. A later event
  // overwrites it, so main checks it right after the wait for that event.
  char other[256]; /* name of the avatar in the last arrival, move or departure */
  double other_at[3];
  int heard;
  char heard_text[256];
  // object_seen holds the id from the latest build, change or delete, whichever came last. Objects
  // sent in answer to a cell query don't touch it.
  int objects_built, objects_changed, objects_deleted, object_seen;
  double object_at[3];
  struct cell_object pending[32],
      cell[32]; /* objects of the cell being sent, and of the last one complete */
  // pending_count is also the next free slot in pending. cell_ends counts completed cells, which
  // is how look_at_cell notices that its answer is complete.
  int pending_count, cell_count, cell_ends, cell_x, cell_z, cell_revision;
  int nodes;
  zel_terrain_cell_t node_cells[4][4][64]; /* by node z, node x */
  // Indexed like node_cells, z first. After query_tile, -1 marks a node that did not come back in
  // that query.
  int node_revision[4][4];
  int nodes_changed;
  // Despite its name, friend_online is a count: how many of the friends listed so far were online.
  int friends, friend_online;
  char friend_names[256];
  int invites, invite_id;
  char invite_world[256], invite_from[256];
  double invite_at[3];
  // join_id and join_from describe a request another bot sent to this one. join_world and join_at
  // come from the answer to a request this bot made itself.
  int joins, join_id;
  char join_from[256], join_world[256];
  double join_at[3];
};

// Being static, both start zeroed: every counter is 0, every string empty and both zi null. Since
// pump waits on both instances, nothing may pump before both bots have been started.
static struct bot alice, bob;
// In seconds. WAIT_FOR computes a fresh deadline from it each time, so it limits a single wait,
// not the whole demo.
static int step_timeout = 10;
// Counts every CHECK and WAIT_FOR that held, plus one per login. It is printed at the end and in
// the failure message, where it tells how far the script got.
static int checks;

/* ---- narration and checks ----------------------------------------------- */

static void say_line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

static void chapter(const char* title) { say_line("\n-- %s", title); }

// Does not return, so code after a failed check can rely on its condition. stdout is flushed first
// because on_cell_end may have left part of a line in the buffer, and the narration should come
// before the error.
static void fail(const char* fmt, ...) {
  va_list ap;
  fflush(stdout);
  fprintf(stderr, "demo: FAILED: ");
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fprintf(stderr, " (after %d successful checks)\n", checks);
  exit(1);
}

// Handlers run inside these calls, so bot state changes here and in the blocking calls, not
// between two ordinary statements of the script. Both bots get their turn before the lost flags
// are tested, which lets on_lost print its reason before fail ends the program.
static void pump(void) {
  zel_wait(alice.zi, 10);
  zel_wait(bob.zi, 10);
  if (alice.lost) fail("alice lost a connection");
  if (bob.lost) fail("bob lost a connection");
}

/* Drive both bots until cond holds; fail with the message after the step time-out. */
#define WAIT_FOR(cond, ...)                             \
  do {                                                  \
    double deadline_ = example_now() + step_timeout;    \
    while (!(cond)) {                                   \
      if (example_now() > deadline_) fail(__VA_ARGS__); \
      pump();                                           \
    }                                                   \
    checks++;                                           \
  } while (0)

// The condition is evaluated once, but arguments of the message are evaluated again on failure.
// Requests therefore go through expect_sent or expect_result, where the call has already been
// reduced to a plain rc.
#define CHECK(cond, ...)            \
  do {                              \
    if (!(cond)) fail(__VA_ARGS__); \
    checks++;                       \
  } while (0)

/* Let both bots run for a while, e.g. so that a message reaches the server
   before another bot does something that depends on it. */
static void settle(double seconds) {
  // Pumps instead of sleeping, so events are still handled and a lost connection is still noticed.
  // It adds nothing to the count of checks.
  double end = example_now() + seconds;
  while (example_now() < end) pump();
}

// Covers only the library's immediate answer to a request. Whether the server agreed is a separate
// result, which arrives through the callback and is read with outcome.
static void expect_sent(int rc, const char* what) {
  CHECK(rc == ZEL_RC_SUCCESS, "%s: the library refused the request: %s (%d)", what,
        zel_result_text(rc), rc);
}

/* Arm a callback before its request, then wait for it and return its result. */
static void arm(struct bot* b, int callback) { b->done[callback] = 0; }

// Needs arm before the request. Without it, done could still be 1 from an earlier request of the
// same kind, and the old result would be returned without waiting. Both bots are pumped meanwhile,
// so the other one may already have seen the effect when this returns.
static int outcome(struct bot* b, int callback, const char* what) {
  WAIT_FOR(b->done[callback], "%s: no answer within %d s", what, step_timeout);
  return b->result[callback];
}

// The wanted result need not be success: the refused pier change, the declined join and the second
// leave all expect a particular error.
static void expect_result(int rc, int want, const char* what) {
  CHECK(rc == want, "%s: %s (%d), expected %s (%d)", what, zel_result_text(rc), rc,
        zel_result_text(want), want);
}

// Compares with a tolerance instead of ==, so small rounding differences in a coordinate don't
// matter: 2.00005 counts as 2, while 2.0002 does not.
static int near(double a, double b) { return fabs(a - b) < 1e-4; }
static int near3(const double a[3], double x, double y, double z) {
  return near(a[0], x) && near(a[1], y) && near(a[2], z);
}

/* ---- event handlers ----------------------------------------------------- */

static struct bot* of(zel_instance zi) { return zel_user_data(zi); }

// Copies the avatar the current event is about, so call it only from a handler. The script
// compares name and position later, when the instance may already hold another event's values.
static void keep_avatar(zel_instance zi, struct bot* b) {
  snprintf(b->other, sizeof b->other, "%s", zel_string(zi, ZEL_AVATAR_NAME));
  b->other_at[0] = zel_double(zi, ZEL_AVATAR_X);
  b->other_at[1] = zel_double(zi, ZEL_AVATAR_Y);
  b->other_at[2] = zel_double(zi, ZEL_AVATAR_Z);
}

// Also tells main that a bot has become visible to the other: main waits on arrivals before it
// lets a bot walk or chat with the newcomer.
static void on_avatar_add(zel_instance zi, zel_event_t e) {
  (void)e;
  struct bot* b = of(zi);
  keep_avatar(zi, b);
  b->arrivals++;
  /* Arrivals and the avatars already there when we enter look the same. */
  say_line("%s sees %s appear at (%.1f, %.1f, %.1f)", b->name, b->other, b->other_at[0],
           b->other_at[1], b->other_at[2]);
}

static void on_avatar_change(zel_instance zi, zel_event_t e) {
  (void)e;
  struct bot* b = of(zi);
  keep_avatar(zi, b);
  b->moves++;
  say_line("%s sees %s walk to (%.1f, %.1f, %.1f)", b->name, b->other, b->other_at[0],
           b->other_at[1], b->other_at[2]);
}

// Copies only the name; other_at keeps the position from the last arrival or move.
static void on_avatar_delete(zel_instance zi, zel_event_t e) {
  (void)e;
  struct bot* b = of(zi);
  snprintf(b->other, sizeof b->other, "%s", zel_string(zi, ZEL_AVATAR_NAME));
  b->departures++;
  say_line("%s sees %s leave", b->name, b->other);
}

// Text beyond 255 bytes is cut when copied into heard_text, and chat compares the copy with the
// full line, so a greeting has to fit in that length.
static void on_chat(zel_instance zi, zel_event_t e) {
  (void)e;
  struct bot* b = of(zi);
  if (zel_int(zi, ZEL_AVATAR_SESSION) == zel_int(zi, ZEL_MY_SESSION))
    return; /* our own line, echoed */
  /* The message text is only readable inside this handler: copy it. */
  snprintf(b->heard_text, sizeof b->heard_text, "%s", zel_string(zi, ZEL_CHAT_MESSAGE));
  b->heard++;
  say_line("%s hears %s: %s", b->name, zel_string(zi, ZEL_AVATAR_NAME), b->heard_text);
}

// Shared by the build and change handlers, so that main can check id and position in the same way
// after either event.
static void keep_object_position(zel_instance zi, struct bot* b) {
  b->object_seen = zel_int(zi, ZEL_OBJECT_ID);
  b->object_at[0] = zel_double(zi, ZEL_OBJECT_X);
  b->object_at[1] = zel_double(zi, ZEL_OBJECT_Y);
  b->object_at[2] = zel_double(zi, ZEL_OBJECT_Z);
}

// The same event serves two purposes. Session 0 marks an answer to a cell query, which is
// collected silently; any other session is a live build, which is counted and narrated. Mixing
// them would let a query satisfy the wait for bob's crate.
static void on_object(zel_instance zi, zel_event_t e) {
  (void)e;
  struct bot* b = of(zi);
  if (zel_int(zi, ZEL_AVATAR_SESSION) == 0) {
    /* Sent for a cell query: collect until the cell end. */
    if (b->pending_count < 32) {
      // Objects beyond the 32nd are dropped, so pending_count never exceeds 32 and on_cell_end can
      // use it as a valid length for cell.
      struct cell_object* o = &b->pending[b->pending_count++];
      o->id = zel_int(zi, ZEL_OBJECT_ID);
      snprintf(o->model, sizeof o->model, "%s", zel_string(zi, ZEL_OBJECT_MODEL));
      snprintf(o->description, sizeof o->description, "%s", zel_string(zi, ZEL_OBJECT_DESCRIPTION));
    }
    return;
  }
  /* Built just now by the avatar in ZEL_AVATAR_SESSION. */
  keep_object_position(zi, b);
  b->objects_built++;
  say_line("%s sees a new %s (object %d) appear at (%.1f, %.1f, %.1f)", b->name,
           zel_string(zi, ZEL_OBJECT_MODEL), b->object_seen, b->object_at[0], b->object_at[1],
           b->object_at[2]);
}

static void on_object_change(zel_instance zi, zel_event_t e) {
  (void)e;
  struct bot* b = of(zi);
  keep_object_position(zi, b);
  b->objects_changed++;
  say_line("%s sees object %d move to (%.1f, %.1f, %.1f), now \"%s\"", b->name, b->object_seen,
           b->object_at[0], b->object_at[1], b->object_at[2],
           zel_string(zi, ZEL_OBJECT_DESCRIPTION));
}

static void on_object_delete(zel_instance zi, zel_event_t e) {
  (void)e;
  struct bot* b = of(zi);
  b->object_seen = zel_int(zi, ZEL_OBJECT_ID);
  b->objects_deleted++;
  say_line("%s sees object %d vanish", b->name, b->object_seen);
}

// Publishes the collected objects: pending becomes cell and is emptied for the next query. Raising
// cell_ends releases look_at_cell. Pointers obtained from find_in_cell now refer to the new cell's
// contents.
static void on_cell_end(zel_instance zi, zel_event_t e) {
  (void)e;
  struct bot* b = of(zi);
  b->cell_x = zel_int(zi, ZEL_CELL_X);
  b->cell_z = zel_int(zi, ZEL_CELL_Z);
  b->cell_revision = zel_int(zi, ZEL_CELL_REVISION);
  // Copies the whole array, including leftovers past the current objects; cell_count is what
  // limits the valid entries.
  memcpy(b->cell, b->pending, sizeof b->cell);
  b->cell_count = b->pending_count;
  b->pending_count = 0;
  b->cell_ends++;
  printf("%s looks at cell (%d, %d), revision %d:", b->name, b->cell_x, b->cell_z,
         b->cell_revision);
  // Builds one line piece by piece: every object after the first is preceded by a comma, and an
  // object without a description shows only its model. The say_line after the loop supplies the
  // newline and the flush.
  for (int i = 0; i < b->cell_count; ++i)
    if (b->cell[i].description[0])
      printf("%s %s (%s, object %d)", i ? "," : "", b->cell[i].description, b->cell[i].model,
             b->cell[i].id);
    else
      printf("%s %s (object %d)", i ? "," : "", b->cell[i].model, b->cell[i].id);
  say_line("%s", b->cell_count ? "" : " nothing");
}

static void on_terrain_node(zel_instance zi, zel_event_t e) {
  (void)e;
  struct bot* b = of(zi);
  // The mask keeps both indexes within 0 to 3, whatever number arrives, so the 4 by 4 arrays can't
  // be overrun: 2 stays 2, and 5 would become 1.
  int nx = zel_int(zi, ZEL_TERRAIN_NODE_X) & 3, nz = zel_int(zi, ZEL_TERRAIN_NODE_Z) & 3;
  int length = 0;
  // The block is copied only if it has exactly the size of 64 cells. Otherwise the node stays all
  // zero, and the checks on height and texture in main fail instead of reading a partial block.
  const char* block = zel_data(zi, ZEL_TERRAIN_NODE_DATA, &length);
  /* The node's 64 cells in host byte order, ready to use as they are. */
  memset(b->node_cells[nz][nx], 0, sizeof b->node_cells[nz][nx]);
  if (block && length == (int)sizeof b->node_cells[nz][nx])
    memcpy(b->node_cells[nz][nx], block, (size_t)length);
  const zel_terrain_cell_t* first = &b->node_cells[nz][nx][0];
  b->node_revision[nz][nx] = zel_int(zi, ZEL_TERRAIN_NODE_REVISION);
  b->nodes++;
  say_line("%s gets terrain node (%d, %d) of tile (%d, %d): revision %d, height %.1f, texture %u",
           b->name, nx, nz, zel_int(zi, ZEL_TERRAIN_TILE_X), zel_int(zi, ZEL_TERRAIN_TILE_Z),
           b->node_revision[nz][nx], first->height, (unsigned)first->texture);
}

// Only a notice: it stores no cells. To get the new contents a bot has to query the tile again, as
// main does after bob raises the hill.
static void on_terrain_changed(zel_instance zi, zel_event_t e) {
  (void)e;
  struct bot* b = of(zi);
  b->nodes_changed++;
  say_line("%s notices that terrain node (%d, %d) of tile (%d, %d) changed", b->name,
           zel_int(zi, ZEL_TERRAIN_NODE_X), zel_int(zi, ZEL_TERRAIN_NODE_Z),
           zel_int(zi, ZEL_TERRAIN_TILE_X), zel_int(zi, ZEL_TERRAIN_TILE_Z));
}

// One event arrives per world, and each is appended to the string, giving for example "Harbour (1
// users), Meadow (0 users)". Nothing clears worlds, so a second request would add to the first
// list. When the buffer is full, snprintf cuts the text and keeps it terminated.
static void on_world_list(zel_instance zi, zel_event_t e) {
  (void)e;
  struct bot* b = of(zi);
  size_t used = strlen(b->worlds);
  snprintf(b->worlds + used, sizeof b->worlds - used, "%s%s (%d users)", used ? ", " : "",
           zel_string(zi, ZEL_WORLD_NAME), zel_int(zi, ZEL_WORLD_USERS));
}

// Each setting arrives as its own event; all but the welcome text are ignored here. The end of the
// batch is signalled separately through on_settings_done, which is what enter waits for.
static void on_world_setting(zel_instance zi, zel_event_t e) {
  (void)e;
  struct bot* b = of(zi);
  if (strcmp(zel_string(zi, ZEL_WORLD_SETTING_KEY), "welcome") == 0)
    snprintf(b->welcome, sizeof b->welcome, "%s", zel_string(zi, ZEL_WORLD_SETTING_VALUE));
}

static void on_settings_done(zel_instance zi, zel_event_t e) {
  (void)e;
  of(zi)->settings_done++;
}

// Appends one friend per event, like on_world_list, and never clears the text or the counts. The
// totals checked in main therefore assume that the list is requested once.
static void on_friend(zel_instance zi, zel_event_t e) {
  (void)e;
  struct bot* b = of(zi);
  size_t used = strlen(b->friend_names);
  int online = zel_int(zi, ZEL_FRIEND_ONLINE);
  snprintf(b->friend_names + used, sizeof b->friend_names - used, "%s%s (%s)", used ? ", " : "",
           zel_string(zi, ZEL_FRIEND_NAME), online ? "online" : "offline");
  b->friends++;
  b->friend_online += online != 0;
}

// Only records the invitation. The script answers it later with invite_id, then uses the stored
// world and position to travel, so all of it has to outlive the handler.
static void on_invite(zel_instance zi, zel_event_t e) {
  (void)e;
  struct bot* b = of(zi);
  b->invite_id = zel_int(zi, ZEL_INVITE_ID);
  snprintf(b->invite_world, sizeof b->invite_world, "%s", zel_string(zi, ZEL_INVITE_WORLD));
  snprintf(b->invite_from, sizeof b->invite_from, "%s", zel_string(zi, ZEL_INVITE_NAME));
  b->invite_at[0] = zel_double(zi, ZEL_INVITE_X);
  b->invite_at[1] = zel_double(zi, ZEL_INVITE_Y);
  b->invite_at[2] = zel_double(zi, ZEL_INVITE_Z);
  b->invites++;
  say_line("%s gets an invitation from %s to %s at (%.1f, %.1f, %.1f)", b->name, b->invite_from,
           b->invite_world, b->invite_at[0], b->invite_at[1], b->invite_at[2]);
}

// Records who asks and the id needed to reply; main decides whether to accept or decline.
static void on_join(zel_instance zi, zel_event_t e) {
  (void)e;
  struct bot* b = of(zi);
  b->join_id = zel_int(zi, ZEL_JOIN_ID);
  snprintf(b->join_from, sizeof b->join_from, "%s", zel_string(zi, ZEL_JOIN_NAME));
  b->joins++;
  say_line("%s gets a join request from %s", b->name, b->join_from);
}

// Handles both kinds of disconnect and tells them apart by the event number. It only reports and
// sets the flag; pump then ends the demo.
static void on_lost(zel_instance zi, zel_event_t e) {
  struct bot* b = of(zi);
  say_line("%s lost the %s connection (reason %d)", b->name,
           e == ZEL_EVENT_WORLD_DISCONNECT ? "world" : "universe",
           zel_int(zi, ZEL_DISCONNECT_ERROR_CODE));
  b->lost = 1;
}

/* One handler for every callback: ZEL_CURRENT_CALLBACK says which it is. */
static void on_callback(zel_instance zi, int result, int reference) {
  (void)reference;
  struct bot* b = of(zi);
  int cb = zel_int(zi, ZEL_CURRENT_CALLBACK);
  // Keeps an unexpected callback number from writing outside result and done.
  if (cb < 0 || cb >= CALLBACK_KINDS) return;
  // An accepted join says where to go, and that place is copied while the callback runs. The copy
  // is made for a declined join too, so read the result before using join_world or join_at.
  if (cb == ZEL_CALLBACK_JOIN) {
    snprintf(b->join_world, sizeof b->join_world, "%s", zel_string(zi, ZEL_JOIN_WORLD));
    b->join_at[0] = zel_double(zi, ZEL_JOIN_X);
    b->join_at[1] = zel_double(zi, ZEL_JOIN_Y);
    b->join_at[2] = zel_double(zi, ZEL_JOIN_Z);
  }
  b->result[cb] = result;
  b->done[cb] = 1;
}

/* ---- the bots ----------------------------------------------------------- */

static void start_bot(struct bot* b, const struct example_options* universe) {
  // Works on a copy so that the caller's options keep their values and can serve for the second
  // bot as well.
  struct example_options o = *universe;
  o.user = b->name;
  o.password = b->password;
  b->zi = example_connect(&o, "demo");
  if (!b->zi) fail("%s could not log in", b->name);
  b->user_id = zel_int(b->zi, ZEL_MY_USER_ID);
  say_line("%s logs in as user %d", b->name, b->user_id);
  checks++;
  // Has to come before any handler can run, because every handler finds its bot through this
  // pointer.
  zel_user_data_set(b->zi, b);
  // To handle another event, add a row here. Both disconnect events share on_lost; the others have
  // one handler each.
  static const struct {
    zel_event_t event;
    zel_event_handler handler;
  } events[] = {
      {ZEL_EVENT_AVATAR_ADD, on_avatar_add},
      {ZEL_EVENT_AVATAR_CHANGE, on_avatar_change},
      {ZEL_EVENT_AVATAR_DELETE, on_avatar_delete},
      {ZEL_EVENT_CHAT, on_chat},
      {ZEL_EVENT_OBJECT, on_object},
      {ZEL_EVENT_OBJECT_CHANGE, on_object_change},
      {ZEL_EVENT_OBJECT_DELETE, on_object_delete},
      {ZEL_EVENT_CELL_END, on_cell_end},
      {ZEL_EVENT_TERRAIN_NODE, on_terrain_node},
      {ZEL_EVENT_TERRAIN_NODE_CHANGED, on_terrain_changed},
      {ZEL_EVENT_WORLD_LIST, on_world_list},
      {ZEL_EVENT_WORLD_SETTING, on_world_setting},
      {ZEL_EVENT_WORLD_SETTINGS_CHANGED, on_settings_done},
      {ZEL_EVENT_FRIEND, on_friend},
      {ZEL_EVENT_INVITE, on_invite},
      {ZEL_EVENT_JOIN, on_join},
      {ZEL_EVENT_WORLD_DISCONNECT, on_lost},
      {ZEL_EVENT_UNIVERSE_DISCONNECT, on_lost},
  };
  for (size_t i = 0; i < sizeof events / sizeof events[0]; ++i)
    zel_event_set(b->zi, events[i].event, events[i].handler);
  /* Every callback except login, enter and connect, whose handlers would
     make those calls non-blocking. */
  for (int cb = 0; cb < CALLBACK_KINDS; ++cb)
    if (cb != ZEL_CALLBACK_LOGIN && cb != ZEL_CALLBACK_ENTER && cb != ZEL_CALLBACK_CONNECT_UNIVERSE)
      zel_callback_set(b->zi, (zel_callback_t)cb, on_callback);
}

// Blocks in zel_enter and then pumps until the world settings are in, so welcome can be checked as
// soon as this returns. It can be called while the bot is still in another world, as bob does when
// he goes from Harbour to Meadow.
static void enter(struct bot* b, const char* world) {
  say_line("%s enters %s", b->name, world);
  b->welcome[0] = 0;
  // Taken before zel_enter, so settings that arrive during the blocking call count as well; if
  // they did, the wait below ends at once.
  int settings = b->settings_done;
  int rc = zel_enter(b->zi, world);
  expect_result(rc, ZEL_RC_SUCCESS, "enter");
  /* The world sends its settings after the login answer that ends
     zel_enter; they may still be on their way. */
  WAIT_FOR(b->settings_done > settings, "%s got no world settings", b->name);
  say_line("%s is in %s as session %d; the sign says \"%s\"", b->name, world,
           zel_int(b->zi, ZEL_MY_SESSION), b->welcome);
}

// Sets all position and direction attributes first and sends them with a single state change. It
// does not wait for the other bot to see the move; the caller does that where it matters.
static void walk(struct bot* b, double x, double y, double z) {
  zel_double_set(b->zi, ZEL_MY_X, x);
  zel_double_set(b->zi, ZEL_MY_Y, y);
  zel_double_set(b->zi, ZEL_MY_Z, z);
  zel_double_set(b->zi, ZEL_MY_YAW, 0);
  zel_double_set(b->zi, ZEL_MY_PITCH, 0);
  say_line("%s walks to (%.1f, %.1f, %.1f)", b->name, x, y, z);
  expect_sent(zel_state_change(b->zi), "walk");
}

// Returns only after the listener has received exactly this text, so consecutive calls form an
// orderly dialogue. The old count is read before speaking, because otherwise the message could be
// counted before the wait begins.
static void chat(struct bot* speaker, struct bot* listener, const char* text) {
  int heard = listener->heard;
  say_line("%s says: %s", speaker->name, text);
  expect_sent(zel_say(speaker->zi, text), "say");
  WAIT_FOR(listener->heard > heard, "%s did not hear %s", listener->name, speaker->name);
  CHECK(strcmp(listener->heard_text, text) == 0, "%s heard \"%s\" instead of \"%s\"",
        listener->name, listener->heard_text, text);
}

/* Query one cell and wait for its end; the objects are then in b->cell. */
static void look_at_cell(struct bot* b, int x, int z) {
  int ends = b->cell_ends;
  b->pending_count = 0;
  expect_sent(zel_query_cell(b->zi, x, z), "cell query");
  WAIT_FOR(b->cell_ends > ends, "cell (%d, %d) never ended", x, z);
  CHECK(b->cell_x == x && b->cell_z == z, "asked for cell (%d, %d), got the end of (%d, %d)", x, z,
        b->cell_x, b->cell_z);
}

// Returns the first match or NULL. The pointer leads into b->cell and its contents change with the
// next cell end, so copy what is needed before looking at another cell.
static const struct cell_object* find_in_cell(const struct bot* b, const char* model) {
  for (int i = 0; i < b->cell_count; ++i)
    if (strcmp(b->cell[i].model, model) == 0) return &b->cell[i];
  return NULL;
}

// Attributes stay in the instance between calls and are the same ones that object events fill in,
// so each one used here is set explicitly, even when empty. The object id is not among them:
// before a change, the caller has to set ZEL_OBJECT_ID itself.
static void set_object(zel_instance zi, const char* model, const char* description, double x,
                       double y, double z, double angle) {
  zel_int_set(zi, ZEL_OBJECT_TYPE, 0);
  zel_double_set(zi, ZEL_OBJECT_X, x);
  zel_double_set(zi, ZEL_OBJECT_Y, y);
  zel_double_set(zi, ZEL_OBJECT_Z, z);
  // The rotation is an axis and an angle. The axis (0, 1, 0) is vertical, so angle turns the
  // object on the spot: bob's crate is built with 0 and later changed to 90.
  zel_double_set(zi, ZEL_OBJECT_ROTATION_X, 0);
  zel_double_set(zi, ZEL_OBJECT_ROTATION_Y, 1);
  zel_double_set(zi, ZEL_OBJECT_ROTATION_Z, 0);
  zel_double_set(zi, ZEL_OBJECT_ROTATION_ANGLE, angle);
  zel_string_set(zi, ZEL_OBJECT_MODEL, model);
  zel_string_set(zi, ZEL_OBJECT_DESCRIPTION, description);
  zel_string_set(zi, ZEL_OBJECT_ACTION, "");
  zel_data_set(zi, ZEL_OBJECT_DATA, 0, NULL);
}

// Resets the node count and revisions, so that afterwards they describe this answer alone. The
// cells are not cleared: a node whose revision is -1 may still hold cells from an earlier query.
// The results are read as soon as the callback has arrived.
static void query_tile(struct bot* b, const int revisions[4][4]) {
  b->nodes = 0;
  memset(b->node_revision, -1, sizeof b->node_revision);
  arm(b, ZEL_CALLBACK_TERRAIN_QUERY);
  expect_sent(zel_terrain_query(b->zi, 0, 0, revisions), "terrain query");
  expect_result(outcome(b, ZEL_CALLBACK_TERRAIN_QUERY, "terrain query"), ZEL_RC_SUCCESS,
                "terrain query");
}

/* ---- the story ---------------------------------------------------------- */

int main(int argc, char** argv) {
  struct example_options o;
  example_defaults(&o);
  static const struct option longopts[] = {{"host", required_argument, 0, 'H'},
                                           {"port", required_argument, 0, 'p'},
                                           {"timeout", required_argument, 0, 't'},
                                           {"greeting", required_argument, 0, 'g'},
                                           {0, 0, 0, 0}};
  const char* greeting = "hello bob";
  int c;
  // An unknown option or a missing value ends with status 2, which keeps usage errors apart from
  // the status 1 of a failed step.
  while ((c = getopt_long(argc, argv, "H:p:t:g:", longopts, NULL)) != -1) {
    if (c == 'H')
      o.host = optarg;
    else if (c == 'p')
      o.port = atoi(optarg);
    else if (c == 't')
      step_timeout = atoi(optarg);
    else if (c == 'g')
      greeting = optarg;
    else {
      fprintf(stderr,
              "usage: demo [--host HOST] [--port PORT] [--timeout SECONDS] [--greeting TEXT]\n");
      return 2;
    }
  }

  alice.name = "alice", alice.password = "alice-pw";
  bob.name = "bob", bob.password = "bob-pw";
  chapter("the universe");
  // Logging in blocks and the two bots start one after the other, so alice is not pumped while bob
  // connects.
  start_bot(&alice, &o);
  start_bot(&bob, &o);
  arm(&alice, ZEL_CALLBACK_WORLD_LIST);
  expect_sent(zel_world_list(alice.zi, 0), "world list");
  expect_result(outcome(&alice, ZEL_CALLBACK_WORLD_LIST, "world list"), ZEL_RC_SUCCESS,
                "world list");
  say_line("alice asks for the list of worlds: %s", alice.worlds);
  CHECK(strstr(alice.worlds, "Harbour") && strstr(alice.worlds, "Meadow"),
        "the world list lacks Harbour or Meadow");

  chapter("meeting in Harbour, a TLS world");
  enter(&alice, "Harbour");
  CHECK(strcmp(alice.welcome, "Welcome to the harbour") == 0, "alice got the welcome \"%s\"",
        alice.welcome);
  walk(&alice, 2, 0, 3);
  settle(0.3); /* let the move reach the server before bob looks */
  enter(&bob, "Harbour");
  // bob should find exactly one avatar, the one that was there before him. Its position also
  // proves that alice's walk, made before he came, was kept for newcomers.
  WAIT_FOR(bob.arrivals == 1, "bob did not see alice in Harbour");
  CHECK(strcmp(bob.other, "alice") == 0 && near3(bob.other_at, 2, 0, 3),
        "bob should find alice at (2, 0, 3); he found %d avatars, last %s at (%.1f, %.1f, %.1f)",
        bob.arrivals, bob.other, bob.other_at[0], bob.other_at[1], bob.other_at[2]);
  WAIT_FOR(alice.arrivals == 1, "alice never saw bob arrive");
  CHECK(strcmp(alice.other, "bob") == 0, "alice saw %s arrive instead of bob", alice.other);
  walk(&alice, 4, 0, 5);
  WAIT_FOR(bob.moves == 1, "bob never saw alice move");
  CHECK(near3(bob.other_at, 4, 0, 5), "bob saw alice move to (%.1f, %.1f, %.1f)", bob.other_at[0],
        bob.other_at[1], bob.other_at[2]);
  chat(&alice, &bob, greeting);
  chat(&bob, &alice, "hi alice! shall we build something?");

  chapter("looking around");
  look_at_cell(&bob, 0, 0);
  const struct cell_object* pier = find_in_cell(&bob, "pier.rwx");
  CHECK(pier && find_in_cell(&bob, "crate.rwx"), "cell (0, 0) should hold the pier and a crate");
  // Copied now because pier points into bob.cell, which the next look_at_cell overwrites. The id
  // is needed again when bob tries to change the pier.
  int pier_id = pier->id;
  look_at_cell(&bob, 3, -2);
  CHECK(bob.cell_count == 1 && find_in_cell(&bob, "lighthouse.rwx"),
        "cell (3, -2) should hold only the lighthouse");
  look_at_cell(&bob, 9, 9);
  CHECK(bob.cell_count == 0, "cell (9, 9) should be empty");

  chapter("building");
  say_line("bob builds a crate at (6.0, 0.0, 4.0)");
  set_object(bob.zi, "crate.rwx", "bob's crate", 6, 0, 4, 0);
  arm(&bob, ZEL_CALLBACK_OBJECT_ADD);
  // Taken before the request, since outcome pumps alice too: she may see the crate before bob has
  // his answer, and a count taken afterwards would make the wait below miss it.
  int seen = alice.objects_built;
  expect_sent(zel_object_add(bob.zi), "object add");
  expect_result(outcome(&bob, ZEL_CALLBACK_OBJECT_ADD, "object add"), ZEL_RC_SUCCESS, "object add");
  // The id of the new object is read from bob's instance once the callback is in. The change, the
  // delete and the checks on alice's side all refer to it.
  int crate = zel_int(bob.zi, ZEL_OBJECT_ID);
  say_line("bob's build → success: his crate is object %d", crate);
  WAIT_FOR(alice.objects_built > seen, "alice never saw bob's crate");
  CHECK(alice.object_seen == crate && near3(alice.object_at, 6, 0, 4),
        "alice saw object %d, not the crate %d", alice.object_seen, crate);

  say_line("bob moves his crate to (7.0, 0.0, 4.0) and turns it");
  set_object(bob.zi, "crate.rwx", "bob's crate, moved", 7, 0, 4, 90);
  // set_object leaves the id alone, so the crate to be changed is named here.
  zel_int_set(bob.zi, ZEL_OBJECT_ID, crate);
  arm(&bob, ZEL_CALLBACK_OBJECT_CHANGE);
  seen = alice.objects_changed;
  expect_sent(zel_object_change(bob.zi), "object change");
  expect_result(outcome(&bob, ZEL_CALLBACK_OBJECT_CHANGE, "object change"), ZEL_RC_SUCCESS,
                "object change");
  say_line("bob's move → success");
  WAIT_FOR(alice.objects_changed > seen, "alice never saw the crate move");
  CHECK(alice.object_seen == crate && near3(alice.object_at, 7, 0, 4),
        "alice saw the wrong change");

  /* The pier belongs to alice, the world's owner: bob may build, but not
     change what others built. */
  say_line("bob tries to take over alice's pier (object %d)", pier_id);
  set_object(bob.zi, "pier.rwx", "bob's pier now", 2, 0, 3, 0);
  zel_int_set(bob.zi, ZEL_OBJECT_ID, pier_id);
  arm(&bob, ZEL_CALLBACK_OBJECT_CHANGE);
  // The library accepts this request, so expect_sent succeeds; the refusal is expected in the
  // callback result.
  expect_sent(zel_object_change(bob.zi), "object change");
  int rc = outcome(&bob, ZEL_CALLBACK_OBJECT_CHANGE, "change of alice's pier");
  say_line("bob's attempt → refused: %s", zel_result_text(rc));
  expect_result(rc, ZEL_RC_NOT_ALLOWED, "change of alice's pier");

  // Asks for the cell afresh to show that the refused change left no trace. The three objects are
  // the pier, the crate that was there from the start and bob's crate, still in this cell after
  // its move to (7, 0, 4).
  look_at_cell(&alice, 0, 0);
  CHECK(alice.cell_count == 3 && find_in_cell(&alice, "pier.rwx") &&
            strcmp(find_in_cell(&alice, "pier.rwx")->description, "the old pier") == 0,
        "cell (0, 0) should hold the unchanged pier, the crate and bob's crate (%d objects)",
        alice.cell_count);

  say_line("bob takes his crate away again");
  arm(&bob, ZEL_CALLBACK_OBJECT_DELETE);
  seen = alice.objects_deleted;
  expect_sent(zel_object_delete(bob.zi, crate), "object delete");
  expect_result(outcome(&bob, ZEL_CALLBACK_OBJECT_DELETE, "object delete"), ZEL_RC_SUCCESS,
                "object delete");
  say_line("bob's delete → success");
  WAIT_FOR(alice.objects_deleted > seen, "alice never saw the crate vanish");
  // on_object_delete stores the id in object_seen too, so this confirms that the right object
  // vanished.
  CHECK(alice.object_seen == crate, "alice saw object %d vanish instead of %d", alice.object_seen,
        crate);

  chapter("terrain");
  /* -1 for a node means "I have no revision of it": the server sends all. */
  int nothing[4][4];
  // Setting every byte to 0xFF makes each int -1.
  memset(nothing, 0xFF, sizeof nothing);
  say_line("alice surveys terrain tile (0, 0)");
  // The cast is needed because C, before C23, does not convert a pointer to int[4] into a pointer
  // to const int[4] by itself.
  query_tile(&alice, (const int(*)[4])nothing);
  // Arrays are indexed by z first, so node (1, 0) is [0][1]. Looking at the height of the last
  // cell and the texture of the first shows that the block arrived whole and in place.
  CHECK(alice.node_revision[0][0] >= 0 && near(alice.node_cells[0][0][63].height, 0.5) &&
            alice.node_cells[0][0][0].texture == 2 && alice.node_revision[0][1] >= 0 &&
            near(alice.node_cells[0][1][63].height, 1.5) && alice.node_cells[0][1][0].texture == 3,
        "tile (0, 0) should have nodes (0, 0) and (1, 0), 0.5 and 1.5 high (got %d nodes)",
        alice.nodes);

  zel_terrain_cell_t hill[64];
  for (int i = 0; i < 64; ++i) {
    // Each row of eight rises in steps of 0.25: cell 0 is 2.0, cell 7 is 3.75 and cell 8 is 2.0
    // again. These values are exact in a float, which is why they can be compared with != after
    // the round trip.
    hill[i].height = 2.0f + (float)(i % 8) * 0.25f;
    hill[i].texture = 5;
    hill[i].reserved = 0;
  }
  say_line("bob raises a hill on terrain node (2, 0) of tile (0, 0)");
  arm(&bob, ZEL_CALLBACK_TERRAIN_NODE_SET);
  seen = alice.nodes_changed;
  expect_sent(zel_terrain_node_set(bob.zi, 0, 0, 2, 0, hill), "terrain node set");
  expect_result(outcome(&bob, ZEL_CALLBACK_TERRAIN_NODE_SET, "terrain node set"), ZEL_RC_SUCCESS,
                "terrain node set");
  say_line("bob's terrain change → success");
  WAIT_FOR(alice.nodes_changed > seen, "alice never noticed the terrain change");

  /* Ask again, saying which revisions alice has: only the new node comes. */
  int have[4][4];
  // A copy is required: query_tile sets node_revision to -1 before it sends, so passing that array
  // itself would claim that alice has nothing. The copy also serves as the old value in the check
  // below.
  memcpy(have, alice.node_revision, sizeof have);
  say_line("alice asks for tile (0, 0) again, telling the server which revisions she has");
  query_tile(&alice, (const int(*)[4])have);
  CHECK(alice.nodes == 1 && alice.node_revision[0][2] > have[0][2],
        "only the changed node should come back, newer (got %d nodes)", alice.nodes);
  int differs = -1;
  // Runs downwards so that differs ends as the lowest cell that doesn't match; it stays -1 when
  // all 64 agree.
  for (int i = 63; i >= 0; --i) {
    const zel_terrain_cell_t* got = &alice.node_cells[0][2][i];
    if (got->height != hill[i].height || got->texture != hill[i].texture || got->reserved != 0)
      differs = i;
  }
  CHECK(differs < 0, "cell %d of the new node is not the one bob sent", differs);

  chapter("friends");
  arm(&alice, ZEL_CALLBACK_FRIEND_ADD);
  expect_sent(zel_friend_add_by_name(alice.zi, "bob"), "friend add");
  expect_result(outcome(&alice, ZEL_CALLBACK_FRIEND_ADD, "friend add"), ZEL_RC_SUCCESS,
                "friend add");
  say_line("alice befriends bob");
  arm(&bob, ZEL_CALLBACK_FRIEND_ADD);
  expect_sent(zel_friend_add_by_name(bob.zi, "alice"), "friend add");
  expect_result(outcome(&bob, ZEL_CALLBACK_FRIEND_ADD, "friend add"), ZEL_RC_SUCCESS, "friend add");
  say_line("bob befriends alice");
  arm(&alice, ZEL_CALLBACK_FRIENDS_GET);
  expect_sent(zel_friends_get(alice.zi), "friends list");
  expect_result(outcome(&alice, ZEL_CALLBACK_FRIENDS_GET, "friends list"), ZEL_RC_SUCCESS,
                "friends list");
  say_line("alice's friends: %s", alice.friend_names);
  CHECK(alice.friends == 1 && alice.friend_online == 1 && strstr(alice.friend_names, "bob"),
        "alice's friends list should be bob, online");

  chapter("an invitation to Meadow, a plain world");
  int invites = bob.invites;
  // Armed here but not awaited until bob has accepted. The callback reports his decision, and this
  // same thread has to make it, so waiting for it first would only time out.
  arm(&alice, ZEL_CALLBACK_INVITE);
  say_line("alice invites bob to Meadow");
  expect_sent(zel_invite(alice.zi, bob.user_id, "Meadow", 1, 0, 2, 0, 0), "invite");
  WAIT_FOR(bob.invites > invites, "bob never got the invitation");
  CHECK(strcmp(bob.invite_world, "Meadow") == 0 && strcmp(bob.invite_from, "alice") == 0 &&
            near3(bob.invite_at, 1, 0, 2),
        "the invitation should come from alice, for Meadow at (1, 0, 2)");
  say_line("bob accepts");
  expect_sent(zel_invite_accept(bob.zi, bob.invite_id), "invite accept");
  expect_result(outcome(&alice, ZEL_CALLBACK_INVITE, "invite"), ZEL_RC_SUCCESS, "invite");
  say_line("alice learns that bob accepted");
  // Saved before bob goes, because alice can see him leave while enter is still pumping for his
  // settings.
  int departures = alice.departures;
  enter(&bob, bob.invite_world);
  walk(&bob, bob.invite_at[0], bob.invite_at[1], bob.invite_at[2]);
  WAIT_FOR(alice.departures > departures, "alice never saw bob leave Harbour");

  chapter("joining a friend");
  int joins = alice.joins;
  // The callback again waits for the other bot's reply: first the request has to reach alice, then
  // the script declines it, and only then does outcome have something to return.
  arm(&bob, ZEL_CALLBACK_JOIN);
  say_line("bob asks to join alice");
  expect_sent(zel_join(bob.zi, alice.user_id), "join");
  WAIT_FOR(alice.joins > joins, "alice never got bob's join request");
  say_line("alice declines: she is about to come over anyway");
  expect_sent(zel_join_decline(alice.zi, alice.join_id), "join decline");
  rc = outcome(&bob, ZEL_CALLBACK_JOIN, "join");
  say_line("bob's request → %s", zel_result_text(rc));
  expect_result(rc, ZEL_RC_JOIN_DECLINED, "declined join");

  // Reuses the variable for bob's count, as the roles are now reversed. alice.join_world is filled
  // in by on_callback when his acceptance comes back.
  joins = bob.joins;
  arm(&alice, ZEL_CALLBACK_JOIN);
  say_line("alice asks to join bob");
  expect_sent(zel_join(alice.zi, bob.user_id), "join");
  WAIT_FOR(bob.joins > joins, "bob never got alice's join request");
  say_line("bob accepts: Meadow, next to him");
  expect_sent(zel_join_accept(bob.zi, bob.join_id, "Meadow", 2, 0, 2, 0, 0), "join accept");
  expect_result(outcome(&alice, ZEL_CALLBACK_JOIN, "join"), ZEL_RC_SUCCESS, "join");
  say_line("alice may join bob in %s at (%.1f, %.1f, %.1f)", alice.join_world, alice.join_at[0],
           alice.join_at[1], alice.join_at[2]);
  CHECK(strcmp(alice.join_world, "Meadow") == 0 && near3(alice.join_at, 2, 0, 2),
        "the join should lead to Meadow at (2, 0, 2)");
  int arrivals = bob.arrivals;
  enter(&alice, alice.join_world);
  WAIT_FOR(bob.arrivals > arrivals, "bob never saw alice arrive in Meadow");
  walk(&alice, alice.join_at[0], alice.join_at[1], alice.join_at[2]);
  // The walk in Harbour already made moves 1, so only a further move can satisfy this. The
  // position is part of the condition, so the wait goes on until alice is really at (2, 0, 2).
  WAIT_FOR(bob.moves > 1 && near3(bob.other_at, 2, 0, 2), "bob never saw alice come next to him");
  chat(&alice, &bob, "what a lovely meadow");

  chapter("goodbye");
  departures = bob.departures;
  // Alice leaves first and bob stays, so there is still someone in Meadow to see her go.
  expect_result(zel_leave(alice.zi), ZEL_RC_SUCCESS, "alice's leave");
  say_line("alice leaves Meadow");
  WAIT_FOR(bob.departures > departures, "bob never saw alice leave");
  expect_result(zel_leave(bob.zi), ZEL_RC_SUCCESS, "bob's leave");
  say_line("bob leaves Meadow");
  // Leaving twice must give a defined error, not success; this runs while bob's instance still
  // exists.
  expect_result(zel_leave(bob.zi), ZEL_RC_NOT_IN_WORLD, "a second leave");
  zel_destroy(alice.zi);
  zel_destroy(bob.zi);
  say_line("\ndemo complete: %d checks passed", checks);
  return 0;
}
