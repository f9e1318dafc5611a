// SPDX-License-Identifier: Apache-2.0
#pragma once

// A failed property check in a fuzz target: print it and abort, so libFuzzer
// (and the replay driver under CTest) records the input as a crash.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
