// SPDX-License-Identifier: Apache-2.0
/*
 * terrain_exporter: reads a square of terrain tiles around the origin and
 * writes their heights as a 16-bit greyscale PNG heightmap.
 *
 * First start a development server with the demonstration universe, from
 * the top of the source tree (it listens on port 6670):
 *
 *   build/server/zel-devserver serve --config server/demo.json --memory &
 *
 * then run:
 *
 *   build/examples/terrain_exporter --port 6670 --world Harbour --radius 1 --output harbour.png
 *
 * Options: the usual --host/--port/--user/--password/--world, plus
 *   --radius R     tiles x, z in [-R, R] (default 1: 3 x 3 tiles)
 *   --output FILE  the picture to write (terrain.png)
 *   --timeout S    give up after S seconds (default: 30, plus one for every
 *                  800 tiles, the most it asks for in a second)
 *
 * A tile holds 4 x 4 nodes and a node 8 x 8 cells, so every tile becomes
 * 32 x 32 pixels: one pixel per cell, x to the right, z downwards, with
 * tile -R at the top left. Within a node, cell k of the block is taken to be
 * column k % 8 and row k / 8. The lowest height found is black, the highest
 * white. A node that was never set is not sent; it counts as height 0.
 *
 * zel_terrain_query takes, for each of the tile's 16 nodes, the revision the
 * caller already has; the server sends only nodes with a newer revision.
 * Passing -1 everywhere means "I have nothing": every stored node comes back.
 * Each node arrives as a ZEL_EVENT_TERRAIN_NODE, then the query's callback
 * says the tile is complete.
 */
#include <png.h>

#include "common.h"

#define TILE_CELLS 32 /* 4 nodes x 8 cells along each side */
#define WINDOW 8      /* tile queries in flight at once */

struct heightmap {
  int radius, side; /* tiles; side = 2 * radius + 1 */
  int width;        /* pixels along each side */
  float* height;    /* width * width cells, row by row */
  int asked, answered, failed, nodes;
  int lost;
};

static void on_terrain_node(zel_instance zi, zel_event_t event) {
  (void)event;
  struct heightmap* map = zel_user_data(zi);
  int tx = zel_int(zi, ZEL_TERRAIN_TILE_X) + map->radius,
      tz = zel_int(zi, ZEL_TERRAIN_TILE_Z) + map->radius;
  int nx = zel_int(zi, ZEL_TERRAIN_NODE_X), nz = zel_int(zi, ZEL_TERRAIN_NODE_Z);
  if (tx < 0 || tz < 0 || tx >= map->side || tz >= map->side || nx < 0 || nx > 3 || nz < 0 ||
      nz > 3)
    return;
  int length = 0;
  const char* block = zel_data(zi, ZEL_TERRAIN_NODE_DATA, &length);
  if (!block || length != 64 * (int)sizeof(zel_terrain_cell_t)) return;
  /* The node's 64 cells, 8 rows of 8; the block is in host byte order, so a
     copy gives the records without any decoding. */
  zel_terrain_cell_t cells[64];
  memcpy(cells, block, sizeof cells);
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col) {
      int px = tx * TILE_CELLS + nx * 8 + col, pz = tz * TILE_CELLS + nz * 8 + row;
      map->height[pz * map->width + px] = cells[row * 8 + col].height;
    }
  map->nodes++;
}

/* The reference number of each query is its tile's index: see main. */
static void on_terrain_query(zel_instance zi, int result, int reference) {
  struct heightmap* map = zel_user_data(zi);
  map->answered++;
  if (result != ZEL_RC_SUCCESS) {
    map->failed++;
    fprintf(stderr, "terrain_exporter: tile (%d, %d): %s (%d)\n",
            reference % map->side - map->radius, reference / map->side - map->radius,
            zel_result_text(result), result);
  }
}

static void on_world_disconnect(zel_instance zi, zel_event_t event) {
  (void)event;
  struct heightmap* map = zel_user_data(zi);
  map->lost = 1;
}

/*
 * Scale the heights to 0 … 65535 as 16-bit samples, most significant byte
 * first as PNG stores them. Returns NULL when memory runs out.
 */
static unsigned char* grey_pixels(const struct heightmap* map) {
  size_t count = (size_t)map->width * (size_t)map->width;
  float lo = map->height[0], hi = map->height[0];
  for (size_t i = 1; i < count; ++i) {
    if (map->height[i] < lo) lo = map->height[i];
    if (map->height[i] > hi) hi = map->height[i];
  }
  fprintf(stderr, "heights %.2f to %.2f mapped to grey 0 to 65535\n", lo, hi);
  unsigned char* pixels = malloc(count * 2);
  if (!pixels) return NULL;
  for (size_t i = 0; i < count; ++i) {
    unsigned grey = hi > lo ? (unsigned)((map->height[i] - lo) / (hi - lo) * 65535.0f + 0.5f) : 0;
    pixels[2 * i] = (unsigned char)(grey >> 8);
    pixels[2 * i + 1] = (unsigned char)(grey & 0xFF);
  }
  return pixels;
}

/* Write width x width 16-bit grey samples as a PNG file. */
static int write_png(const unsigned char* pixels, int width, const char* path) {
  FILE* f = fopen(path, "wb");
  if (!f) {
    perror(path);
    return 1;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png ? png_create_info_struct(png) : NULL;
  /* libpng reports errors by jumping back here. */
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    fprintf(stderr, "terrain_exporter: cannot write %s\n", path);
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return 1;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, (png_uint_32)width, (png_uint_32)width, 16, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int z = 0; z < width; ++z) png_write_row(png, pixels + (size_t)z * (size_t)width * 2);
  png_write_end(png, NULL);
  png_destroy_write_struct(&png, &info);
  if (fclose(f) != 0) {
    perror(path);
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  struct example_options o;
  int radius = 1, timeout = 0;
  const char* output = "terrain.png";
  example_defaults(&o);
  static const struct option longopts[] = {EXAMPLE_LONG_OPTIONS,
                                           {"radius", required_argument, 0, 'r'},
                                           {"output", required_argument, 0, 'o'},
                                           {"timeout", required_argument, 0, 't'},
                                           {0, 0, 0, 0}};
  int c;
  while ((c = getopt_long(argc, argv, EXAMPLE_SHORT_OPTIONS "r:o:t:", longopts, NULL)) != -1) {
    if (example_option(&o, c, optarg)) continue;
    if (c == 'r')
      radius = atoi(optarg);
    else if (c == 'o')
      output = optarg;
    else if (c == 't')
      timeout = atoi(optarg);
    else {
      fprintf(stderr, "usage: terrain_exporter [options]\n" EXAMPLE_USAGE
                      "  --radius R           tiles x, z in [-R, R] (1)\n"
                      "  --output FILE        PNG file to write (terrain.png)\n"
                      "  --timeout S          give up after S seconds (30 + pacing)\n");
      return 2;
    }
  }
  if (radius < 0 || radius > 100) {
    fprintf(stderr, "terrain_exporter: --radius must be 0 to 100\n");
    return 2;
  }

  struct heightmap map = {radius, 2 * radius + 1, 0, NULL, 0, 0, 0, 0, 0};
  map.width = map.side * TILE_CELLS;
  map.height = calloc((size_t)map.width * (size_t)map.width, sizeof(float));
  if (!map.height) return 1;

  zel_instance zi = example_connect(&o, "terrain_exporter");
  if (!zi) return 1;
  zel_user_data_set(zi, &map);
  zel_event_set(zi, ZEL_EVENT_TERRAIN_NODE, on_terrain_node);
  zel_event_set(zi, ZEL_EVENT_WORLD_DISCONNECT, on_world_disconnect);
  zel_callback_set(zi, ZEL_CALLBACK_TERRAIN_QUERY, on_terrain_query);
  if (example_enter(zi, o.world, "terrain_exporter") != ZEL_RC_SUCCESS) {
    zel_destroy(zi);
    return 1;
  }

  int revisions[4][4];
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) revisions[i][k] = -1; /* we have no node yet */
  int total = map.side * map.side;
  struct example_pacer pacer = {800, 0, 0}; /* queries a second; see common.h */
  if (timeout <= 0) timeout = 30 + total / pacer.per_second;
  double deadline = example_now() + timeout;
  while (map.answered < total && !map.lost && example_now() < deadline) {
    while (map.asked < total && map.asked - map.answered < WINDOW && example_pacer_allow(&pacer)) {
      int tx = map.asked % map.side - radius, tz = map.asked / map.side - radius;
      zel_int_set(zi, ZEL_REFERENCE_NUMBER, map.asked);
      int rc = zel_terrain_query(zi, tx, tz, (const int(*)[4])revisions);
      if (rc != ZEL_RC_SUCCESS) {
        fprintf(stderr, "terrain_exporter: query of tile (%d, %d): %s\n", tx, tz,
                zel_result_text(rc));
        zel_destroy(zi);
        return 1;
      }
      map.asked++;
    }
    zel_wait(zi, 100);
  }
  zel_leave(zi);
  zel_destroy(zi);
  if (map.lost || map.answered < total || map.failed) {
    fprintf(stderr, "terrain_exporter: %s: %d of %d tiles answered, %d failed\n",
            map.lost ? "lost the world connection" : "incomplete", map.answered, total, map.failed);
    free(map.height);
    return 1;
  }
  fprintf(stderr, "%d tiles, %d nodes with data\n", total, map.nodes);
  unsigned char* pixels = grey_pixels(&map);
  int rc = pixels ? write_png(pixels, map.width, output) : 1;
  free(pixels);
  if (rc == 0) fprintf(stderr, "wrote %s: %d x %d pixels\n", output, map.width, map.width);
  free(map.height);
  return rc;
}
