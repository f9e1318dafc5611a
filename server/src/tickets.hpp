// SPDX-License-Identifier: Apache-2.0
// Enter tickets: the universe hands out a session key for one world, the
// world takes it once, before it expires.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "clock.hpp"

namespace zeldev {

struct Ticket {
  int user = 0;
  std::string name;  // the avatar's
  int world = 0;
  int session = 0;
  Clock::time_point expires;
};

// Session ids are 32-bit on the wire. They count up from 1 and never repeat
// while fewer than 2^31 - 1 have been handed out; past that they start again
// at 1, skipping every id a ticket or an avatar still holds, so that no two
// live sessions ever share one.
class Tickets {
 public:
  // Fills in the session; returns it.
  int issue(const std::string& key, Ticket t) {
    do {
      t.session = int(issued_++ % kIds) + 1;
    } while (inUse_.count(t.session));
    inUse_.insert(t.session);
    auto old = tickets_.find(key);
    if (old != tickets_.end()) inUse_.erase(old->second.session);
    tickets_[key] = t;
    return t.session;
  }
  // The session has left its world; its id may come round again.
  void release(int session) { inUse_.erase(session); }
  std::optional<Ticket> redeem(const std::string& key, int world, Clock::time_point now) {
    auto it = tickets_.find(key);
    if (it == tickets_.end() || it->second.world != world || it->second.expires < now) return {};
    Ticket t = it->second;
    tickets_.erase(it);
    return t;
  }
  void expire(Clock::time_point now) {
    for (auto it = tickets_.begin(); it != tickets_.end();) {
      if (it->second.expires < now) {
        inUse_.erase(it->second.session);
        it = tickets_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // For tests: the count of ids handed out so far.
  void skipTo(int64_t issued) { issued_ = issued; }

 private:
  static constexpr int64_t kIds = 2147483647;  // 1 .. INT32_MAX
  std::map<std::string, Ticket> tickets_;      // session key -> ticket
  std::set<int> inUse_;
  int64_t issued_ = 0;
};

}  // namespace zeldev
