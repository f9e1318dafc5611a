// SPDX-License-Identifier: Apache-2.0
#include "world.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace zeldev {

namespace {

// This is the lowest layer of a world's settings. "visibility" is not in it, so the constructor
// has to cope with its absence, while login can count on the three entry keys being there.
const std::map<std::string, std::string>& defaultSettings() {
  static const std::map<std::string, std::string> d = {
      {"welcome", "Welcome"}, {"entry_x", "0"},         {"entry_y", "0"},
      {"entry_z", "0"},       {"sky_color", "#87ceeb"}, {"cell_object_limit", "1000"},
  };
  return d;
}

// A numeric setting that must be a finite number, optionally not negative.
bool parseNumber(const std::string& value, bool nonNegative, double* out) {
  // strtod converts nothing from an empty string and leaves end on the terminator, so the test of
  // *end alone would let it pass. "12" is accepted, "12px" stops at the p and is refused, and
  // "1e999" overflows to infinity and is refused. out is written only on success.
  char* end = nullptr;
  double d = std::strtod(value.c_str(), &end);
  if (value.empty() || *end || !std::isfinite(d) || (nonNegative && d < 0)) return false;
  if (out) *out = d;
  return true;
}

// Nine digits at most keep the number within 999999999, which fits a 32-bit int. A sign, a space
// or a decimal point fails.
bool isCount(const std::string& v) {
  if (v.empty() || v.size() > 9) return false;
  return std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Parsed as a float because login reads the entry point with strtof too. "1e39" is finite as a
// double but overflows a float, so it is refused here although parseNumber would take it.
bool isCoordinate(const std::string& v) {
  char* end = nullptr;
  float f = std::strtof(v.c_str(), &end);
  return !v.empty() && !*end && std::isfinite(f);
}

}  // namespace

// info is moved into scene_, so the body reads scene_.info and not the parameter. objects_ and
// terrain_ are handed scene_, which the class declares before them, so it is built first and
// destroyed last of the three.
World::World(WorldInfo info, Store& store, Tickets& tickets, const Clock& clock, const Log& log,
             const Options& options)
    : scene_(std::move(info), store, log, clock, options.maxDirectedPerSecond),
      objects_(scene_, clock, options),
      terrain_(scene_, options),
      tickets_(tickets),
      clock_(clock) {
  // Later layers overwrite equal keys: the defaults, then a welcome with the world's name, then
  // what the store holds. Loading the store any earlier would let the defaults replace saved
  // values.
  scene_.settings = defaultSettings();
  scene_.settings["welcome"] = "Welcome to " + scene_.info.name;
  for (auto& kv : store.settings(scene_.info.id)) scene_.settings[kv.first] = kv.second;
  auto radius = scene_.settings.find("visibility");
  double r = 0;
  if (radius != scene_.settings.end() && !parseNumber(radius->second, true, &r))
    throw std::runtime_error("world " + scene_.info.name +
                             ": visibility must be a number of units, 0 for all");
  scene_.visibility.setRadius(r);
}

// Looks only at avatars that have logged in, so a user whose connection is still waiting at the
// login does not count.
bool World::hosts(int user) const {
  for (auto& kv : scene_.avatars)
    if (kv.second->userId == user) return true;
  return false;
}

// members_ owns the avatar and is keyed by the link's address, and the avatar refers back to the
// link, so left must be called before the link goes away.
void World::connected(Link& link) { members_[&link] = std::make_unique<Avatar>(link); }

bool World::inside(Link& link) const {
  auto it = members_.find(&link);
  return it != members_.end() && it->second->inWorld;
}

void World::left(Link& link) {
  auto it = members_.find(&link);
  if (it == members_.end()) return;
  // This local keeps the avatar alive until the method returns: visibility, the observer and the
  // log line still use it after its map entry is gone.
  std::unique_ptr<Avatar> a = std::move(it->second);
  members_.erase(it);
  // A connection that never logged in has no session, no grants and no place in the scene, so
  // there is nothing more to undo and nobody to tell.
  if (!a->inWorld) return;
  tickets_.release(a->session);
  scene_.avatars.erase(a->session);
  // The released session number can be issued again, so grants left behind would pass to a later
  // visitor who gets the same one.
  scene_.sessionGrants.erase(a->session);
  a->inWorld = false;
  scene_.visibility.left(*a);
  if (scene_.observer) scene_.observer->left(scene_.info, *a);
  scene_.log("%s (session %d) left world %s", a->name.c_str(), a->session,
             scene_.info.name.c_str());
}

void World::message(Link& link, uint8_t type, Reader& r) {
  auto it = members_.find(&link);
  if (it == members_.end()) return;
  Avatar& a = *it->second;
  // TLS can start only before login and only on a link that is still plain; otherwise the request
  // is ignored. The go-ahead frame is handed to upgrade instead of send, so the link itself orders
  // the reply and the switch.
  if (type == kStartTls) {
    if (a.inWorld || link.tls() != Link::Tls::Plain) return;
    if (!scene_.info.tls)
      return link.send(Writer(kStartTls).u8(StartTlsResult::kPlainWorld).frame());
    return link.upgrade(Writer(kStartTls).u8(StartTlsResult::kGoAhead).frame());
  }
  if (type == kLogin) return login(a, r);
  // Until login succeeds, everything but a TLS request or a login is dropped without a reply. The
  // handlers below therefore rely on the avatar's user, name and session being set.
  if (!a.inWorld) return;
  switch (type) {
    case kAvatarChange: return stateChange(a, r);
    case kAvatarClick: return avatarClick(a, r);
    case kTeleport: return teleport(a, r);
    case kChat: return chat(a, r);
    case kConsole: return console(a, r);
    case kUrl: return url(a, r);
    case kObjectAdd: return objects_.add(a, r, false);
    case kObjectLoad: return objects_.add(a, r, true);
    case kObjectChange: return objects_.change(a, r);
    case kObjectDelete: return objects_.remove(a, r);
    case kObjectGet: return objects_.get(a, r);
    case kObjectClick: return objects_.click(a, r);
    case kBumpBegin:
    case kBumpEnd: return objects_.bump(a, r, type);
    case kCell: return objects_.cellQuery(a, r);
    case kTerrainQuery: return terrain_.query(a, r);
    case kTerrainNodeSet: return terrain_.setNode(a, r);
    case kWorldSetting: return settingSet(a, r);
    case kPermUserSet: return permissionSet(a, r, false);
    case kPermSessionSet: return permissionSet(a, r, true);
    case kPermGetMy:
    case kPermGetByUser:
    case kPermGetAll: return permissionsGet(a, r, type);
    default: return;
  }
}

void World::login(Avatar& a, Reader& r) {
  if (a.inWorld) return;
  const char* world = scene_.info.name.c_str();
  const char* peer = a.link.peer().c_str();
  bool tlsMissing = scene_.info.tls && a.link.tls() != Link::Tls::On;
  std::string key(32, '\0');
  // When TLS is missing, the || stops before the key is read, so no ticket is redeemed over a
  // plain link. The client gets the same result in both cases; only the log tells them apart.
  if (tlsMissing || !r.raw(&key[0], 32)) {
    scene_.log("%s: world login refused in %s: %s", peer, world,
               tlsMissing ? "TLS required" : "malformed");
    return a.link.send(Writer(kLogin).u8(WorldLoginResult::kRefused).frame());
  }
  // The ticket must match this world and the current time. After a failure the avatar stays in
  // members_ with inWorld false, so the same link may try again.
  auto t = tickets_.redeem(key, scene_.info.id, clock_.now());
  if (!t) {
    scene_.log("%s: world login refused in %s: unknown or expired session key", peer, world);
    return a.link.send(Writer(kLogin).u8(WorldLoginResult::kBadKey).frame());
  }
  // Both strings are optional, as their reads are not checked. Who the visitor is comes from the
  // ticket alone, not from anything the client sends here.
  r.str(a.appName);
  r.str(a.appVersion);
  a.userId = t->user;
  a.name = t->name;
  a.session = t->session;
  a.inWorld = true;
  auto num = [&](const char* k) { return std::strtof(scene_.settings[k].c_str(), nullptr); };
  a.x = num("entry_x");
  a.y = num("entry_y");
  a.z = num("entry_z");
  // The result and the settings are sent before visibility learns of the avatar, so they precede
  // whatever its entry brings the client.
  a.link.send(Writer(kLogin).u8(WorldLoginResult::kOk).frame());
  a.link.send(settingFrames());
  scene_.visibility.entered(a);
  // A plain pointer to the avatar that members_ owns; left removes it before the avatar is
  // destroyed.
  scene_.avatars[a.session] = &a;
  if (scene_.observer) scene_.observer->entered(scene_.info, a);
  scene_.log("%s entered %s as session %d (%s %s)", a.name.c_str(), world, a.session,
             a.appName.c_str(), a.appVersion.c_str());
}

// Builds one string of frames in key order, closed by kSettingsChanged. settingSet closes its
// single change the same way, so a client can treat both alike.
std::string World::settingFrames() const {
  std::string frames;
  for (auto& kv : scene_.settings)
    frames += Writer(kWorldSetting).str(kv.first).str(kv.second).frame();
  return frames + Writer(kSettingsChanged).frame();
}

void World::stateChange(Avatar& a, Reader& r) {
  // The five numbers go into locals first, so a short message or a NaN or infinity leaves the
  // avatar as it was. The type may be absent and starts from the current one.
  float v[5];
  int32_t type = a.type;
  for (auto& f : v)
    if (!r.f32(f)) return;
  r.i32(type);
  for (float f : v)
    if (!std::isfinite(f)) return;
  a.x = v[0];
  a.y = v[1];
  a.z = v[2];
  a.yaw = v[3];
  a.pitch = v[4];
  a.type = type;
  scene_.visibility.moved(a);
  if (scene_.observer) scene_.observer->moved(scene_.info, a);
}

void World::avatarClick(Avatar& a, Reader& r) {
  int32_t target = 0;
  float hx = 0, hy = 0, hz = 0;
  if (!r.i32(target)) return;
  r.f32(hx);
  r.f32(hy);
  r.f32(hz);
  scene_.toTarget(
      target, Writer(kAvatarClick).i32(a.session).i32(target).f32(hx).f32(hy).f32(hz).frame(), a);
}

void World::teleport(Avatar& a, Reader& r) {
  int32_t target = 0;
  std::string world;
  float v[5] = {0, 0, 0, 0, 0};
  if (!r.i32(target) || !r.str(world)) return;
  for (auto& f : v)
    if (!r.f32(f)) return;
  // Moving oneself needs no permission, moving another session needs "eject". A refusal is only
  // logged; the client gets no answer.
  if (target != a.session && !scene_.allowed(a, "eject")) {
    scene_.log("%s (session %d) may not teleport session %d", a.name.c_str(), a.session, target);
    return;
  }
  Writer w(kTeleport);
  w.i32(a.session).str(world);
  for (float f : v) w.f32(f);
  scene_.toSession(target, w.frame());
  scene_.log("session %d teleports session %d to %s", a.session, target,
             world.empty() ? scene_.info.name.c_str() : world.c_str());
}

void World::chat(Avatar& a, Reader& r) {
  std::string text;
  if (!r.str(text)) return;
  // The nullptr leaves nobody out, so the sender gets the line back as well. The last byte is 0
  // for chat; console sends 1 there and four more bytes after it.
  scene_.toAll(Writer(kChat).str(a.name).str(text).i32(a.session).u8(0).frame(), nullptr);
  if (scene_.observer) scene_.observer->chat(scene_.info, a, a.name, text, false);
}

void World::console(Avatar& a, Reader& r) {
  int32_t target = 0;
  std::string name, text;
  uint8_t fx = 0, red = 0, green = 0, blue = 0;
  if (!r.i32(target) || !r.str(name) || !r.str(text)) return;
  r.u8(fx);
  r.u8(red);
  r.u8(green);
  r.u8(blue);
  // Unlike in chat, the displayed name is the sender's free choice, so the right is checked before
  // anything goes out. The frame still carries the real session.
  if (!scene_.allowed(a, "console")) {
    scene_.log("%s (session %d) may not send console messages", a.name.c_str(), a.session);
    return;
  }
  std::string f = Writer(kChat)
                      .str(name)
                      .str(text)
                      .i32(a.session)
                      .u8(1)
                      .u8(fx)
                      .u8(red)
                      .u8(green)
                      .u8(blue)
                      .frame();
  // The console speaks to its sender too.
  if (target == 0)
    scene_.toAll(f, nullptr);
  else
    scene_.toSession(target, f);
  if (scene_.observer) scene_.observer->chat(scene_.info, a, name, text, true);
}

void World::url(Avatar& a, Reader& r) {
  int32_t target = 0;
  uint8_t frame = 0;
  std::string u;
  if (!r.i32(target) || !r.u8(frame) || !r.lstr(u)) return;
  // The client takes no longer URL; a longer one would only load its queue.
  if (u.size() > kMaxUrlBytes) {
    scene_.log("%s (session %d) sent a URL of %zu bytes: dropped", a.name.c_str(), a.session,
               u.size());
    return;
  }
  scene_.toTarget(target, Writer(kUrl).i32(a.session).u8(frame).lstr(u).frame(), a);
}

void World::settingSet(Avatar& a, Reader& r) {
  int32_t tid = 0, session = 0;
  std::string key, value;
  // Without the transaction id no result could be matched to the request, so the message is
  // dropped. Each later refusal is answered with it.
  if (!r.i32(tid)) return;
  if (!r.i32(session) || !r.str(key) || !r.str(value))
    return a.link.send(result(tid, SettingResult::kMalformed));
  if (!scene_.allowed(a, "settings")) return a.link.send(result(tid, SettingResult::kDenied));
  if (key.empty()) return a.link.send(result(tid, SettingResult::kEmptyKey));
  double radius = 0;
  bool valid = true;
  // Other keys take any string. For visibility this is the same test the constructor makes, so a
  // value accepted here cannot make the next start throw.
  if (key == "cell_object_limit") valid = isCount(value);
  if (key == "visibility") valid = parseNumber(value, true, &radius);
  if (key == "entry_x" || key == "entry_y" || key == "entry_z") valid = isCoordinate(value);
  if (!valid) return a.link.send(result(tid, SettingResult::kInvalidValue));
  scene_.settings[key] = value;
  scene_.store.setSetting(scene_.info.id, key, value);
  a.link.send(result(tid, SettingResult::kOk));
  scene_.toAll(Writer(kWorldSetting).str(key).str(value).frame() + Writer(kSettingsChanged).frame(),
               nullptr);
  if (key == "visibility") scene_.visibility.setRadius(radius);
  if (scene_.observer) scene_.observer->settingChanged(scene_.info, key, value);
  scene_.log("%s set %s of %s", a.name.c_str(), key.c_str(), scene_.info.name.c_str());
}

void World::permissionSet(Avatar& a, Reader& r, bool session) {
  int32_t tid = 0, id = 0;
  uint8_t enable = 0;
  std::string name;
  if (!r.i32(tid)) return;
  if (!r.u8(enable) || !r.str(name) || !r.i32(id))
    return a.link.send(result(tid, PermissionResult::kMalformed));
  if (!scene_.allowed(a, "permissions")) return a.link.send(result(tid, PermissionResult::kDenied));
  if (!knownPermission(name)) return a.link.send(result(tid, PermissionResult::kUnknown));
  if (session) {
    // Session grants live in memory and need a session that is present, since left is what clears
    // them. User grants go to the store and outlast the visit.
    if (!scene_.avatars.count(id)) return a.link.send(result(tid, PermissionResult::kUnknown));
    if (enable)
      scene_.sessionGrants[id].insert(name);
    else
      scene_.sessionGrants[id].erase(name);
  } else {
    // Id 0 is accepted without looking for a user of that number.
    if (id != 0 && !scene_.store.userById(id))
      return a.link.send(result(tid, PermissionResult::kUnknown));
    scene_.store.setGrant(scene_.info.id, id, name, enable != 0);
  }
  a.link.send(result(tid, PermissionResult::kOk));
  scene_.log("%s %s %s for %s %d in %s", a.name.c_str(), enable ? "granted" : "revoked",
             name.c_str(), session ? "session" : "user", id, scene_.info.name.c_str());
}

void World::permissionsGet(Avatar& a, Reader& r, uint8_t type) {
  int32_t tid = 0, user = 0;
  if (!r.i32(tid)) return;
  if (type == kPermGetByUser && !r.i32(user))
    return a.link.send(result(tid, PermissionResult::kQueryMalformed));
  // Anyone may list their own permissions; the other two queries need the "permissions" right.
  if (type != kPermGetMy && !scene_.allowed(a, "permissions"))
    return a.link.send(result(tid, PermissionResult::kDenied));
  using Entries = std::vector<std::pair<int, std::string>>;
  Entries entries;
  if (type == kPermGetMy) {
    for (auto& p : scene_.effective(a.userId, a.session)) entries.emplace_back(a.userId, p);
  } else if (type == kPermGetByUser) {
    for (auto& p : scene_.effective(user, 0)) entries.emplace_back(user, p);
  } else {
    entries = scene_.store.grants(scene_.info.id);
  }
  // Lists of at most 255 entries; an empty one is still sent. The leading
  // value: 0 user grants, 1 session grants.
  auto sendList = [&](int lead, const Entries& list) {
    size_t i = 0;
    do {
      // With 600 entries the frames hold 255, 255 and 90. With exactly 255 the loop ends after one
      // frame, and with none it sends a single frame whose count is 0.
      size_t n = std::min<size_t>(255, list.size() - i);
      Writer out(kPermList);
      out.i32(lead).u8(uint8_t(n));
      for (size_t k = i; k < i + n; ++k) out.i32(list[k].first).str(list[k].second);
      a.link.send(out.frame());
      i += n;
    } while (i < list.size());
  };
  sendList(0, entries);
  if (type == kPermGetAll) {
    Entries sessions;
    for (auto& kv : scene_.sessionGrants)
      for (auto& p : kv.second) sessions.emplace_back(kv.first, p);
    // Unlike the first list, an empty list of session grants is left out.
    if (!sessions.empty()) sendList(1, sessions);
  }
  // Sent after the last list, so it tells the client that the answer is complete.
  a.link.send(result(tid, PermissionResult::kOk));
}

}  // namespace zeldev
