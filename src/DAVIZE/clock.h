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
};

}  // namespace davize
