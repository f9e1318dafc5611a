// SPDX-License-Identifier: Apache-2.0
// One world: its login, chat, console, URLs, clicks, teleports, settings and
// permissions, with objects and terrain handed to their own services.
#pragma once

#include <map>
#include <memory>

#include "clock.hpp"
#include "objects.hpp"
#include "options.hpp"
#include "protocol.hpp"
#include "scene.hpp"
#include "terrain.hpp"
#include "tickets.hpp"

namespace zeldev {

class World {
 public:
  // Throws when a stored setting is unusable.
  World(WorldInfo info, Store& store, Tickets& tickets, const Clock& clock, const Log& log,
        const Options& options);

  const WorldInfo& info() const { return scene_.info; }
  uint16_t port = 0;  // as listened on
  size_t population() const { return scene_.avatars.size(); }
  bool hosts(int user) const;
  // For an onlooker on the server's thread: what the world holds, and
  // whom to tell of its changes (nullptr: no one).
  const Scene& scene() const { return scene_; }
  void observe(WorldObserver* o) { scene_.observer = o; }

  void connected(Link& link);
  // Logged in with a session key.
  bool inside(Link& link) const;
  void message(Link& link, uint8_t type, Reader& r);
  void left(Link& link);

 private:
  void login(Avatar& a, Reader& r);
  void stateChange(Avatar& a, Reader& r);
  void avatarClick(Avatar& a, Reader& r);
  void teleport(Avatar& a, Reader& r);
  void chat(Avatar& a, Reader& r);
  void console(Avatar& a, Reader& r);
  void url(Avatar& a, Reader& r);
  void settingSet(Avatar& a, Reader& r);
  std::string settingFrames() const;
  void permissionSet(Avatar& a, Reader& r, bool session);
  void permissionsGet(Avatar& a, Reader& r, uint8_t type);

  Scene scene_;
  Objects objects_;
  Terrain terrain_;
  Tickets& tickets_;
  const Clock& clock_;
  std::map<Link*, std::unique_ptr<Avatar>> members_;  // every connection, in or not yet
};

}  // namespace zeldev
