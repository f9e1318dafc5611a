// SPDX-License-Identifier: Apache-2.0
// Compiled as C++: the public header must be usable from C++ as it is.
#include "zel.h"

static_assert(sizeof(zel_terrain_cell_t) == 8, "a terrain cell is 8 bytes on every host");
static_assert(sizeof(zel_net_config) == 8 * sizeof(void*), "eight pointer-sized members");

int zel_header_cxx_probe() {
  zel_net_config config{};
  if (zel_net_epoll_init(&config) == ZEL_RC_SUCCESS) zel_net_epoll_destroy(&config);
  return zel_init(ZEL_VERSION) + zel_disconnect_universe(nullptr);
}
