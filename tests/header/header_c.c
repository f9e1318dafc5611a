// SPDX-License-Identifier: Apache-2.0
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
  {
    /* The shared back end's functions keep their C signatures. */
    int (*init)(zel_net_config*) = zel_net_epoll_init;
    void (*release)(zel_net_config*) = zel_net_epoll_destroy;
    int (*leave_universe)(zel_instance) = zel_disconnect_universe;
    (void)init;
    (void)release;
    (void)leave_universe;
  }
  return (int)sizeof config + ZEL_EVENT_WORLD_PERMISSION + ZEL_CALLBACK_WORLD_PERMISSIONS_GET_ALL;
}
