// SPDX-License-Identifier: Apache-2.0
/* An application built against the installed library only. */
#include <stdio.h>
#include <zel.h>

int main(void) {
  zel_instance instance;
  if (zel_init(ZEL_VERSION) != ZEL_RC_SUCCESS) return 1;
  instance = zel_create(NULL);
  if (instance == NULL) return 1;
  zel_int_set(instance, ZEL_MY_TYPE, 3);
  printf("my type %d\n", zel_int(instance, ZEL_MY_TYPE));
  return zel_destroy(instance);
}
