// Enter tickets: the universe hands out a session key for one world, the
// world takes it once, before it expires.
#pragma once

#include <map>
#include <optional>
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

class Tickets {
 public:
  // Fills in the session; returns it.
  int issue(const std::string& key, Ticket t) {
    t.session = nextSession_++;
    tickets_[key] = t;
    return t.session;
  }
  std::optional<Ticket> redeem(const std::string& key, int world, Clock::time_point now) {
    auto it = tickets_.find(key);
    if (it == tickets_.end() || it->second.world != world || it->second.expires < now) return {};
    Ticket t = it->second;
    tickets_.erase(it);
    return t;
  }
  void expire(Clock::time_point now) {
    for (auto it = tickets_.begin(); it != tickets_.end();)
      it = it->second.expires < now ? tickets_.erase(it) : std::next(it);
  }

 private:
  std::map<std::string, Ticket> tickets_;  // session key -> ticket
  int nextSession_ = 1;
};

}  // namespace zeldev
