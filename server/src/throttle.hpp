// SPDX-License-Identifier: Apache-2.0
// Token buckets by key: a burst at once, then a steady rate. Failed logins
// per address and per account, messages aimed at one session.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>

#include "clock.hpp"

namespace zeldev {

template <class Key>
class Buckets {
 public:
  Buckets(double burst, double perSecond) : burst_(std::max(1.0, burst)), rate_(perSecond) {}

  double available(const Key& key, Clock::time_point now) { return tokens(key, now); }
  double perSecond() const { return rate_; }
  // Seconds until the key has a token; 0 when it has one now.
  double wait(const Key& key, Clock::time_point now) {
    double t = tokens(key, now);
    if (t >= 1) return 0;
    return rate_ > 0 ? (1 - t) / rate_ : 1e9;
  }
  // Takes a token if there is one.
  bool take(const Key& key, Clock::time_point now) {
    if (tokens(key, now) < 1) return false;
    auto& b = buckets_[key];
    b.tokens -= 1;
    return true;
  }
  // Takes a token even when there is none left, down to none.
  void charge(const Key& key, Clock::time_point now) {
    double t = tokens(key, now);
    buckets_[key].tokens = std::max(0.0, t - 1);
  }
  void giveBack(const Key& key, Clock::time_point now) {
    double t = tokens(key, now);
    if (t < burst_) buckets_[key].tokens = std::min(burst_, t + 1);
  }
  // Forgets the keys that are full again, so that the map holds only the
  // keys in use.
  void prune(Clock::time_point now) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      refill(it->second, now);
      it = it->second.tokens >= burst_ ? buckets_.erase(it) : std::next(it);
    }
  }
  size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at{};
  };
  void refill(Bucket& b, Clock::time_point now) {
    if (now > b.at) {
      double s = std::chrono::duration<double>(now - b.at).count();
      b.tokens = std::min(burst_, b.tokens + s * rate_);
      b.at = now;
    }
  }
  double tokens(const Key& key, Clock::time_point now) {
    auto it = buckets_.find(key);
    if (it == buckets_.end()) {
      it = buckets_.emplace(key, Bucket{burst_, now}).first;
      return burst_;
    }
    refill(it->second, now);
    return it->second.tokens;
  }

  double burst_, rate_;
  std::map<Key, Bucket> buckets_;
};

}  // namespace zeldev
