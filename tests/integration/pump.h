// SPDX-License-Identifier: Apache-2.0
// Waiting on one instance in a test: for a condition, or for a while.
#pragma once

#include <chrono>

#include "zel.h"

namespace zeltest {

// Runs the instance's loop until cond holds; false when limit passed first.
template <typename Cond>
bool pumpUntil(zel_instance h, Cond cond,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    zel_wait(h, 10);
  }
  return true;
}

inline void pumpFor(zel_instance h, std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) zel_wait(h, 10);
}

}  // namespace zeltest
