// SPDX-License-Identifier: Apache-2.0
/*
 * world_downloader: scans a square of cells around the origin and writes
 * every object in it as one JSON line to standard output, with a progress
 * bar on standard error.
 *
 * First start a development server with the demonstration universe, from
 * the top of the source tree (it listens on port 6670):
 *
 *   build/server/zel-devserver serve --config server/demo.json --memory &
 *
 * then run:
 *
 *   build/examples/world_downloader --port 6670 --world Harbour --radius 4 > harbour.jsonl
 *
 * Options: the usual --host/--port/--user/--password/--world, plus
 *   --radius R    scan cells x, z in [-R, R] (default 4)
 *   --timeout S   give up after S seconds (default: 30 plus the time the
 *                 pacing below needs)
 *
 * A cell query has no callback: the server sends one ZEL_EVENT_OBJECT per
 * object in the cell, then one ZEL_EVENT_CELL_END naming the cell. The
 * program counts cell ends to know when the scan is complete. Only a window
 * of queries is kept in flight, and at most 800 are sent a second, so a
 * large scan does not flood the server (which would drop the connection).
 * Exit status: 0 when every cell answered in time, 1 otherwise.
 *
 * A line looks like this (data is base64):
 *   {"id":2,"owner":1,"time":1765000000,"type":1,"position":[5.5,0.5,7],
 *    "rotation":[0,0,0,0],"model":"crate.rwx","description":"a crate",
 *    "action":"activate sign hello","data":""}
 */
#include <math.h>
#include <unistd.h>

#include "common.h"

#define WINDOW 32 /* cell queries in flight at once */

/* The JSON lines go here: the original standard output. The library writes
   its rare diagnostic lines (such as an unknown message type) to standard
   output too, so main points that at standard error to keep the data clean. */
static FILE* out;

struct scan {
  int radius;
  int side;            /* 2 * radius + 1 */
  unsigned char* done; /* one flag per cell, row by row */
  int asked, answered, objects;
  long long bytes; /* object data received */
  double started;
  int lost; /* the world connection went away */
};

/* ---- JSON output -------------------------------------------------------- */

/* Length of the valid UTF-8 sequence at s (at most n bytes), 0 if invalid. */
static size_t utf8_sequence(const unsigned char* s, size_t n) {
  size_t len;
  unsigned min;
  unsigned cp;
  if (s[0] < 0x80) return 1;
  if ((s[0] & 0xE0) == 0xC0)
    len = 2, min = 0x80, cp = s[0] & 0x1F;
  else if ((s[0] & 0xF0) == 0xE0)
    len = 3, min = 0x800, cp = s[0] & 0x0F;
  else if ((s[0] & 0xF8) == 0xF0)
    len = 4, min = 0x10000, cp = s[0] & 0x07;
  else
    return 0;
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

/*
 * Object texts are bytes with no declared character set. Valid UTF-8 passes
 * through; any other byte is written as the code point of the same value
 * (read as Latin-1), so every line stays valid JSON and nothing is lost.
 */
static void json_string(const char* text) {
  const unsigned char* s = (const unsigned char*)text;
  size_t n = strlen(text);
  fputc('"', out);
  for (size_t i = 0; i < n;) {
    unsigned char ch = s[i];
    if (ch == '"' || ch == '\\') {
      fprintf(out, "\\%c", ch);
      ++i;
    } else if (ch == '\n') {
      fputs("\\n", out), ++i;
    } else if (ch == '\t') {
      fputs("\\t", out), ++i;
    } else if (ch < 0x20 || ch == 0x7F) {
      fprintf(out, "\\u%04x", ch), ++i;
    } else {
      size_t len = utf8_sequence(s + i, n - i);
      if (len == 0) {
        fprintf(out, "\\u%04x", ch);
        ++i;
      } else {
        fwrite(s + i, 1, len, out);
        i += len;
      }
    }
  }
  fputc('"', out);
}

static void json_base64(const unsigned char* data, int length) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  fputc('"', out);
  for (int i = 0; i < length; i += 3) {
    unsigned v = (unsigned)data[i] << 16;
    if (i + 1 < length) v |= (unsigned)data[i + 1] << 8;
    if (i + 2 < length) v |= data[i + 2];
    fputc(digits[(v >> 18) & 63], out);
    fputc(digits[(v >> 12) & 63], out);
    fputc(i + 1 < length ? digits[(v >> 6) & 63] : '=', out);
    fputc(i + 2 < length ? digits[v & 63] : '=', out);
  }
  fputc('"', out);
}

/* JSON has no NaN or infinity. */
static void json_number(double v) {
  if (isfinite(v))
    fprintf(out, "%.17g", v);
  else
    fputs("null", out);
}

/* ---- events ------------------------------------------------------------- */

static void on_object(zel_instance zi, zel_event_t event) {
  (void)event;
  struct scan* scan = zel_user_data(zi);
  /* Objects that other avatars build while we scan arrive through the same
     event with their session; objects sent for a query carry session 0. */
  if (zel_int(zi, ZEL_AVATAR_SESSION) != 0) return;
  int length = 0;
  const char* data = zel_data(zi, ZEL_OBJECT_DATA, &length);
  fprintf(out, "{\"id\":%d,\"owner\":%d,\"time\":%d,\"type\":%d,\"position\":[",
          zel_int(zi, ZEL_OBJECT_ID), zel_int(zi, ZEL_OBJECT_OWNER), zel_int(zi, ZEL_OBJECT_TIME),
          zel_int(zi, ZEL_OBJECT_TYPE));
  json_number(zel_double(zi, ZEL_OBJECT_X)), fputc(',', out);
  json_number(zel_double(zi, ZEL_OBJECT_Y)), fputc(',', out);
  json_number(zel_double(zi, ZEL_OBJECT_Z));
  fputs("],\"rotation\":[", out);
  json_number(zel_double(zi, ZEL_OBJECT_ROTATION_X)), fputc(',', out);
  json_number(zel_double(zi, ZEL_OBJECT_ROTATION_Y)), fputc(',', out);
  json_number(zel_double(zi, ZEL_OBJECT_ROTATION_Z)), fputc(',', out);
  json_number(zel_double(zi, ZEL_OBJECT_ROTATION_ANGLE));
  fputs("],\"model\":", out);
  json_string(zel_string(zi, ZEL_OBJECT_MODEL));
  fputs(",\"description\":", out);
  json_string(zel_string(zi, ZEL_OBJECT_DESCRIPTION));
  fputs(",\"action\":", out);
  json_string(zel_string(zi, ZEL_OBJECT_ACTION));
  fputs(",\"data\":", out);
  json_base64((const unsigned char*)data, data ? length : 0);
  fputs("}\n", out);
  scan->objects++;
  scan->bytes += data ? length : 0;
}

static void on_cell_end(zel_instance zi, zel_event_t event) {
  (void)event;
  struct scan* scan = zel_user_data(zi);
  int x = zel_int(zi, ZEL_CELL_X) + scan->radius, z = zel_int(zi, ZEL_CELL_Z) + scan->radius;
  /* The library does not tie a cell end to its query: match by coordinates. */
  if (x < 0 || z < 0 || x >= scan->side || z >= scan->side) return;
  if (scan->done[z * scan->side + x]) return;
  scan->done[z * scan->side + x] = 1;
  scan->answered++;
}

static void on_world_disconnect(zel_instance zi, zel_event_t event) {
  (void)event;
  struct scan* scan = zel_user_data(zi);
  scan->lost = 1;
}

/* Redrawn in place on a terminal; nothing at all in a log file or a pipe,
   whose reader wants the outcome, not a bar. */
static void progress(const struct scan* scan, int total, int final) {
  enum { WIDTH = 30 };
  if (!isatty(STDERR_FILENO)) return;
  int filled = total ? scan->answered * WIDTH / total : WIDTH;
  char bar[WIDTH + 1];
  for (int i = 0; i < WIDTH; ++i) bar[i] = i < filled ? '#' : '-';
  bar[WIDTH] = 0;
  char left[32] = "";
  if (!final && scan->answered > 0) {
    /* The pace so far: pacing keeps it steady, so a linear guess holds. */
    double elapsed = example_now() - scan->started;
    snprintf(left, sizeof left, ", %.0f s left",
             elapsed * (total - scan->answered) / scan->answered);
  }
  fprintf(stderr, "\rscanning [%s] %d/%d cells, %d objects, %lld bytes%s\033[K%s", bar,
          scan->answered, total, scan->objects, scan->bytes, left, final ? "\n" : "");
  fflush(stderr);
}

int main(int argc, char** argv) {
  struct example_options o;
  int radius = 4, timeout = 0;
  example_defaults(&o);
  static const struct option longopts[] = {EXAMPLE_LONG_OPTIONS,
                                           {"radius", required_argument, 0, 'r'},
                                           {"timeout", required_argument, 0, 't'},
                                           {0, 0, 0, 0}};
  int c;
  while ((c = getopt_long(argc, argv, EXAMPLE_SHORT_OPTIONS "r:t:", longopts, NULL)) != -1) {
    if (example_option(&o, c, optarg)) continue;
    if (c == 'r')
      radius = atoi(optarg);
    else if (c == 't')
      timeout = atoi(optarg);
    else {
      fprintf(stderr, "usage: world_downloader [options] > objects.jsonl\n" EXAMPLE_USAGE
                      "  --radius R           scan cells x, z in [-R, R] (4)\n"
                      "  --timeout S          give up after S seconds (30 + pacing)\n");
      return 2;
    }
  }
  if (radius < 0 || radius > 1000) {
    fprintf(stderr, "world_downloader: --radius must be 0 to 1000\n");
    return 2;
  }

  out = stdout;

  struct scan scan = {radius, 2 * radius + 1, NULL, 0, 0, 0, 0, 0.0, 0};
  int total = scan.side * scan.side;
  scan.done = calloc((size_t)total, 1);
  if (!scan.done) return 1;

  zel_instance zi = example_connect(&o, "world_downloader");
  if (!zi) return 1;
  zel_user_data_set(zi, &scan);
  zel_event_set(zi, ZEL_EVENT_OBJECT, on_object);
  zel_event_set(zi, ZEL_EVENT_CELL_END, on_cell_end);
  zel_event_set(zi, ZEL_EVENT_WORLD_DISCONNECT, on_world_disconnect);
  if (example_enter(zi, o.world, "world_downloader") != ZEL_RC_SUCCESS) {
    zel_destroy(zi);
    return 1;
  }

  /* At most 800 queries a second: with the server's own counting window
     that stays under its limit of 2,000 even across a window boundary. */
  struct example_pacer pacer = {800, 0, 0};
  if (timeout <= 0) timeout = 30 + total / pacer.per_second;
  scan.started = example_now();
  double deadline = scan.started + timeout;
  while (scan.answered < total && !scan.lost && example_now() < deadline) {
    /* Keep up to WINDOW queries outstanding, in row order. */
    while (scan.asked < total && scan.asked - scan.answered < WINDOW &&
           example_pacer_allow(&pacer)) {
      int x = scan.asked % scan.side - radius, z = scan.asked / scan.side - radius;
      int rc = zel_query_cell(zi, x, z);
      if (rc != ZEL_RC_SUCCESS) {
        fprintf(stderr, "\nworld_downloader: cell query (%d, %d): %s\n", x, z, zel_result_text(rc));
        zel_destroy(zi);
        return 1;
      }
      scan.asked++;
    }
    zel_wait(zi, 100);
    progress(&scan, total, 0);
  }
  progress(&scan, total, 1);
  fflush(out);
  int complete = scan.answered == total;
  if (scan.lost)
    fprintf(stderr, "world_downloader: lost the world connection\n");
  else if (!complete)
    fprintf(stderr, "world_downloader: timed out after %d s: %d of %d cells answered\n", timeout,
            scan.answered, total);
  zel_leave(zi);
  zel_destroy(zi);
  free(scan.done);
  return complete ? 0 : 1;
}
