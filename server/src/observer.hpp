// SPDX-License-Identifier: Apache-2.0
// What a world tells an onlooker (the web view) as it happens, on the
// server's thread. Every call comes after the world has changed.
#pragma once

#include <string>

#include "avatar.hpp"
#include "store.hpp"

namespace zeldev {

class WorldObserver {
 public:
  virtual void entered(const WorldInfo& world, const Avatar& a) = 0;
  virtual void moved(const WorldInfo& world, const Avatar& a) = 0;
  virtual void left(const WorldInfo& world, const Avatar& a) = 0;
  // console: a console message, whose name the sender chose.
  virtual void chat(const WorldInfo& world, const Avatar& from, const std::string& name,
                    const std::string& text, bool console) = 0;
  virtual void objectChanged(const WorldInfo& world, const Object& o) = 0;  // added or changed
  virtual void objectDeleted(const WorldInfo& world, int id) = 0;
  virtual void terrainChanged(const WorldInfo& world, int tx, int tz, int nx, int nz) = 0;
  virtual void settingChanged(const WorldInfo& world, const std::string& key,
                              const std::string& value) = 0;

 protected:
  ~WorldObserver() = default;
};

}  // namespace zeldev
