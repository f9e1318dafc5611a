/* Compiled as strict C99: the public header must stay plain C. */
#include "zel.h"

int zel_header_c_probe(void);
int zel_header_c_probe(void) {
  zel_net_config config = {0, 0, 0, 0, 0, 0, 0, 0};
  zel_terrain_cell_t cell;
  cell.height = 0.0f;
  cell.texture = 0;
  cell.reserved = 0;
  (void)cell;
  return (int)sizeof config + ZEL_EVENT_WORLD_PERMISSION + ZEL_CALLBACK_WORLD_PERMISSIONS_GET_ALL;
}
