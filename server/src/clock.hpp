// SPDX-License-Identifier: Apache-2.0
// The server reads time only through a Clock, so that tests can move it
// instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>

namespace zeldev {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // For deadlines and rates.
  virtual time_point now() const = 0;
  // Seconds since 1970, for the times stored with objects.
  virtual int32_t unixSeconds() const = 0;
};

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  int32_t unixSeconds() const override;
};

}  // namespace zeldev
