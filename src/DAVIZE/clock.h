// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <ctime>

namespace davize {

// The one source of time for an instance, its connections and the back
// ends. Tests replace the function to step through time-outs without
// sleeping.
struct Clock {
  std::time_t (*fn)(void* context) = nullptr;
  void* context = nullptr;

  std::time_t now() const { return fn ? fn(context) : std::time(nullptr); }

  // How long a wait may last before deadline, never negative. The select
  // back end counts whole seconds on this clock; precise reads the kernel's
  // clock (the epoll timer descriptor's) and rounds up, so that a loop that
  // sleeps this long finds the deadline passed. A replaced clock is always
  // counted in whole seconds: it has nothing to do with the kernel's.
  long long millisecondsUntil(std::time_t deadline, bool precise) const {
    long long ms = 0;
    if (precise && fn == nullptr) {
      timespec t{};
      clock_gettime(CLOCK_REALTIME, &t);
      const long long ns = (static_cast<long long>(deadline) - t.tv_sec) * 1000000000LL - t.tv_nsec;
      ms = ns <= 0 ? 0 : (ns + 999999) / 1000000;
    } else {
      ms = (static_cast<long long>(deadline) - now()) * 1000;
    }
    return ms < 0 ? 0 : ms;
  }
};

}  // namespace davize
