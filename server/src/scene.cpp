// SPDX-License-Identifier: Apache-2.0
#include "scene.hpp"

namespace zeldev {

namespace {

// Delivers frames to the avatars of one world and works out what each may do. Directed messages
// pass a limiter keyed by the receiving session, while the other sends go straight to the links.
// Permissions are computed anew from the store and the session's grants at each question, so a
// change takes effect at the next one.
const char* const kPermissions[] = {"build",    "edit_all",    "eject",  "terrain",
                                    "settings", "permissions", "console"};

}  // namespace

bool knownPermission(const std::string& p) {
  for (auto k : kPermissions)
    if (p == k) return true;
  return false;
}

Scene::Scene(WorldInfo i, Store& s, const Log& l, const Clock& c, int directedPerSecond)
    : info(std::move(i)),
      store(s),
      log(l),
      clock(c),
      directed_(2.0 * directedPerSecond, directedPerSecond) {}

bool Scene::admitDirected(int session) {
  auto now = clock.now();
  // Pruning is spread out so that a busy world does not walk the whole table for each message.
  if (now - lastPrune_ > std::chrono::seconds(10)) {
    directed_.prune(now);
    lastPrune_ = now;
  }
  return directed_.take(session, now);
}

void Scene::toAll(const std::string& frames, const Avatar* except) const {
  for (auto& kv : avatars)
    if (kv.second != except) kv.second->link.send(frames);
}

void Scene::toSession(int session, const std::string& frames) const {
  auto it = avatars.find(session);
  if (it != avatars.end()) it->second->link.send(frames);
}

// The limit is charged to the recipient, so many senders together cannot exceed it; one who is
// over it misses the message while others still get it.
void Scene::toTarget(int target, const std::string& frames, const Avatar& sender) {
  if (target != 0) {
    auto it = avatars.find(target);
    if (it != avatars.end() && admitDirected(target)) it->second->link.send(frames);
    return;
  }
  for (auto& kv : avatars)
    if (kv.second != &sender && admitDirected(kv.first)) kv.second->link.send(frames);
}

bool Scene::allowed(const Avatar& a, const std::string& permission) const {
  for (auto& p : effective(a.userId, a.session))
    if (p == permission) return true;
  return false;
}

std::vector<std::string> Scene::effective(int user, int session) const {
  std::vector<std::string> out;
  auto u = store.userById(user);
  // User 0 is excluded first, so a world whose owner is 0 does not make such a user its owner.
  if ((u && u->admin) || (user && user == info.owner)) {
    for (auto p : kPermissions) out.push_back(p);
    return out;
  }
  std::set<std::string> have;
  // A grant to user 0 holds for everyone. The set drops permissions granted twice.
  for (auto& g : store.grants(info.id))
    if (g.first == 0 || g.first == user) have.insert(g.second);
  auto s = sessionGrants.find(session);
  if (session && s != sessionGrants.end()) have.insert(s->second.begin(), s->second.end());
  return std::vector<std::string>(have.begin(), have.end());
}

}  // namespace zeldev
