// SPDX-License-Identifier: Apache-2.0
// What the services of one world share: the world's record and settings, the
// avatars inside, who sees whom, and the permissions they hold.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "avatar.hpp"
#include "clock.hpp"
#include "log.hpp"
#include "observer.hpp"
#include "store.hpp"
#include "throttle.hpp"
#include "visibility.hpp"

namespace zeldev {

class Scene {
 public:
  Scene(WorldInfo info, Store& store, const Log& log, const Clock& clock, int directedPerSecond);

  const WorldInfo info;
  Store& store;
  const Log& log;
  std::map<std::string, std::string> settings;
  Visibility::Avatars avatars;  // session -> avatar, only those logged in
  Visibility visibility{avatars};
  std::map<int, std::set<std::string>> sessionGrants;  // lives as long as the session
  WorldObserver* observer = nullptr;                   // told of changes, if set
  const Clock& clock;

  // Sends to every avatar inside but one (or none).
  void toAll(const std::string& frames, const Avatar* except) const;
  // Sends to one session, if it is inside.
  void toSession(int session, const std::string& frames) const;
  // To one session, or to all but the sender when target is 0; each
  // recipient takes a limited rate of these, the rest are dropped.
  void toTarget(int target, const std::string& frames, const Avatar& sender);

  bool allowed(const Avatar& a, const std::string& permission) const;
  std::vector<std::string> effective(int user, int session) const;

 private:
  bool admitDirected(int session);
  Buckets<int> directed_;
  Clock::time_point lastPrune_{};
};

bool knownPermission(const std::string& permission);

}  // namespace zeldev
