// SPDX-License-Identifier: Apache-2.0
// Objects and the cells they are kept in, for one world.
#pragma once

#include <optional>

#include "clock.hpp"
#include "options.hpp"
#include "protocol.hpp"
#include "scene.hpp"

namespace zeldev {

class Objects {
 public:
  Objects(Scene& scene, const Clock& clock, const Options& options)
      : scene_(scene), clock_(clock), opt_(options) {}

  // load: with owner and time, as a world's backup restores them.
  void add(Avatar& a, Reader& r, bool load);
  void change(Avatar& a, Reader& r);
  void remove(Avatar& a, Reader& r);
  void get(Avatar& a, Reader& r);
  void click(Avatar& a, Reader& r);
  void bump(Avatar& a, Reader& r, uint8_t type);
  void cellQuery(Avatar& a, Reader& r);

 private:
  // The object, if it is in this world and the avatar may change it;
  // otherwise nothing, with the failure answered.
  std::optional<Object> editable(Avatar& a, int id, int32_t tid);
  bool cellFull(int cx, int cz) const;
  // Whether the object, in place of what the owner had there before (none
  // for a new one), keeps the owner and the world within their storage.
  bool withinQuota(const Object& o, const Object* before) const;

  Scene& scene_;
  const Clock& clock_;
  const Options& opt_;
};

}  // namespace zeldev
