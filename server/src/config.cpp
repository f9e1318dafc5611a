// SPDX-License-Identifier: Apache-2.0
#include "config.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "protocol.hpp"

namespace zeldev {

namespace fs = std::filesystem;
using nlohmann::json;

// A relative path is joined to the base and tidied, so base "/etc/zel" with "../pki" gives
// "/etc/pki". An empty path stays empty, which keeps "none given" distinct from "the base
// directory itself".
static std::string resolve(const std::string& base, const std::string& p) {
  if (p.empty() || fs::path(p).is_absolute() || base.empty()) return p;
  return (fs::path(base) / p).lexically_normal().string();
}

// Each key that is absent keeps the default already held in Options, because that default is
// passed as the fallback value. A key of the wrong JSON type throws, while an unknown key is
// ignored. An empty base directory leaves relative paths as they are.
Config configFromJson(const json& j, const std::string& baseDir) {
  if (!j.is_object()) throw std::runtime_error("the configuration must be a JSON object");
  Config c;
  Options& o = c.options;
  o.listenAddress = j.value("listen", o.listenAddress);
  o.universePort = j.value("universe_port", o.universePort);
  o.tlsWorldHost = j.value("tls_world_host", o.tlsWorldHost);
  if (j.contains("pki_dir")) o.pkiDir = resolve(baseDir, j.at("pki_dir").get<std::string>());
  if (j.contains("data_dir")) c.dataDir = resolve(baseDir, j.at("data_dir").get<std::string>());
  if (j.contains("limits")) {
    const json& l = j.at("limits");
    o.relayTimeoutSeconds = l.value("relay_timeout_seconds", o.relayTimeoutSeconds);
    o.enterKeySeconds = l.value("enter_key_seconds", o.enterKeySeconds);
    o.stallSeconds = l.value("stall_seconds", o.stallSeconds);
    o.idleSeconds = l.value("idle_seconds", o.idleSeconds);
    o.handshakeSeconds = l.value("handshake_seconds", o.handshakeSeconds);
    o.keepAliveSeconds = l.value("keep_alive_seconds", o.keepAliveSeconds);
    o.maxOutputBytes = l.value("max_output_bytes", o.maxOutputBytes);
    o.maxConnections = l.value("max_connections", o.maxConnections);
    o.maxMessagesPerSecond = l.value("max_messages_per_second", o.maxMessagesPerSecond);
    o.maxConnectionsPerAddress = l.value("max_connections_per_address", o.maxConnectionsPerAddress);
    o.maxPendingPerAddress = l.value("max_pending_per_address", o.maxPendingPerAddress);
    o.maxPendingConnections = l.value("max_pending_connections", o.maxPendingConnections);
    o.failedLoginBurst = l.value("failed_login_burst", o.failedLoginBurst);
    o.failedLoginIntervalSeconds =
        l.value("failed_login_interval_seconds", o.failedLoginIntervalSeconds);
    o.maxDirectedPerSecond = l.value("max_directed_per_second", o.maxDirectedPerSecond);
    o.maxObjectDataBytes = l.value("max_object_data_bytes", o.maxObjectDataBytes);
    o.maxStoragePerUser = l.value("max_storage_per_user", o.maxStoragePerUser);
    o.maxStoragePerWorld = l.value("max_storage_per_world", o.maxStoragePerWorld);
    o.maxTerrainNodesPerWorld = l.value("max_terrain_nodes_per_world", o.maxTerrainNodesPerWorld);
  }
  // Accounts and worlds are only copied here; their contents are not checked until seed() walks
  // them with a store at hand.
  if (j.contains("accounts")) c.seed["accounts"] = j.at("accounts");
  if (j.contains("worlds")) c.seed["worlds"] = j.at("worlds");
  return c;
}

// The catch covers the parse alone, so a syntax error is reported with the file's path in front.
Config loadConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  json j;
  try {
    j = json::parse(in, nullptr, true, true);  // comments allowed
  } catch (const json::exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
  // The path is made absolute first, since a bare file name such as "dev.json" has an empty parent
  // and would leave resolve() with no base to join.
  return configFromJson(j, fs::absolute(path).parent_path().string());
}

// Creates the directory and its missing parents as a side effect, so a store can be opened at the
// returned path on a first run. An existing directory is left alone.
std::string databasePath(const std::string& dataDir) {
  fs::create_directories(dataDir);
  return (fs::path(dataDir) / "devserver.sqlite3").string();
}

static float f(const json& j, const char* k) { return j.value(k, 0.0f); }

// Fills a world that seed() has just created. Names in grants and object owners are looked up in
// the store, so the accounts must already be there.
static void seedWorld(Store& store, int world, int owner, const json& w,
                      const std::function<void(const std::string&)>& log) {
  // Kept in locals: iterating items() of a temporary would dangle.
  const json settings = w.value("settings", json::object());
  // Leaving "public" out grants "build"; an empty array is how a file grants nothing here. These
  // grants are stored under user id 0 rather than an account's id.
  const json open = w.value("public", json::array({"build"}));
  const json grants = w.value("grants", json::object());
  // Setting values must be JSON strings: a bare number or boolean makes get() throw.
  for (auto& [k, v] : settings.items()) store.setSetting(world, k, v.get<std::string>());
  if (w.contains("visibility")) {
    double radius = w.at("visibility").get<double>();
    // Checked before it is stored because dump() would write a non-finite number as null. Zero is
    // accepted.
    if (!std::isfinite(radius) || radius < 0)
      throw std::runtime_error("visibility must be 0 or more units");
    store.setSetting(world, "visibility", nlohmann::json(radius).dump());
  }
  for (auto& p : open) store.setGrant(world, 0, p.get<std::string>(), true);
  for (auto& [name, perms] : grants.items()) {
    auto u = store.userByName(name);
    if (!u) throw std::runtime_error("grant for unknown account " + name);
    for (auto& p : perms) store.setGrant(world, u->id, p.get<std::string>(), true);
  }
  int objects = 0;
  const json objectList = w.value("objects", json::array());
  for (auto& o : objectList) {
    Object ob;
    ob.world = world;
    // The world's owner is the default; an object naming its own owner replaces it, and an unknown
    // name stops the seeding.
    ob.owner = owner;
    if (o.contains("owner")) {
      auto u = store.userByName(o.at("owner").get<std::string>());
      if (!u) throw std::runtime_error("object owner unknown");
      ob.owner = u->id;
    }
    ob.time = static_cast<int>(std::time(nullptr));
    ob.type = o.value("type", uint8_t(0));
    ob.x = o.value("x", 0.0);
    ob.y = o.value("y", 0.0);
    ob.z = o.value("z", 0.0);
    ob.rx = f(o, "rx");
    ob.ry = f(o, "ry");
    ob.rz = f(o, "rz");
    ob.angle = f(o, "angle");
    ob.model = o.value("model", "");
    ob.description = o.value("description", "");
    ob.action = o.value("action", "");
    ob.data = o.value("data", "");
    store.addObject(ob);
    // The cell comes from x and z alone, so height plays no part in it.
    store.bumpCell(world, cellOf(ob.x), cellOf(ob.z));
    ++objects;
  }
  int nodes = 0;
  const json terrain = w.value("terrain", json::array());
  for (auto& t : terrain) {
    // A node starts flat, all 64 heights equal to "height" or 0. A "heights" array replaces them
    // all and must hold exactly 64 values, so "height" has no effect beside it.
    std::vector<float> heights(64, t.value("height", 0.0f));
    if (t.contains("heights")) {
      auto h = t.at("heights").get<std::vector<float>>();
      if (h.size() != 64) throw std::runtime_error("a terrain node needs 64 heights");
      heights = h;
    }
    uint16_t texture = t.value("texture", uint16_t(0));
    Writer cells;
    // Each cell is written as its height followed by the texture, in array order; the one texture
    // is repeated for the whole node.
    for (float h : heights) cells.f32(h).u16(texture);
    int nx = t.value("node_x", 0), nz = t.value("node_z", 0);
    // Node indices run from 0 to 3 on both axes, which gives 16 nodes to a tile. The tile
    // coordinates themselves are not limited here.
    if (nx < 0 || nx > 3 || nz < 0 || nz > 3) throw std::runtime_error("terrain node out of range");
    store.setTerrainNode(world, t.value("tile_x", 0), t.value("tile_z", 0), nx, nz, cells.body());
    ++nodes;
  }
  log("seeded world " + w.at("name").get<std::string>() + ": " + std::to_string(objects) +
      " objects, " + std::to_string(nodes) + " terrain nodes");
}

// Accounts come before worlds because worlds refer to them by name, as owner, in grants and as
// object owners. The iteration count goes to the password hash of newly created accounts only.
void seed(Store& store, const json& s, int iterations,
          const std::function<void(const std::string&)>& log) {
  const json accounts = s.value("accounts", json::array());
  const json worlds = s.value("worlds", json::array());
  for (auto& a : accounts) {
    std::string name = a.at("name").get<std::string>();
    // The limit counts bytes, not characters, so a UTF-8 name with accents reaches it sooner.
    if (name.empty() || name.size() > 255) throw std::runtime_error("bad account name");
    // An existing account is left untouched: changing its password or flags in the file has no
    // effect on a later run.
    if (store.userByName(name)) continue;
    store.createUser(name, hashPassword(a.at("password").get<std::string>(), iterations),
                     a.value("admin", false), a.value("disabled", false));
    log("created account " + name);
  }
  std::vector<std::string> have;
  for (auto& w : store.worlds()) have.push_back(w.name);
  for (auto& w : worlds) {
    std::string name = w.at("name").get<std::string>();
    bool exists = false;
    // World names are compared without regard to ASCII case, so "Park" in the file is skipped when
    // the store has "PARK".
    for (auto& h : have) exists = exists || strcasecmp(h.c_str(), name.c_str()) == 0;
    if (exists) continue;
    // Owner 0 stands when the file names none.
    int owner = 0;
    if (w.contains("owner")) {
      auto u = store.userByName(w.at("owner").get<std::string>());
      if (!u) throw std::runtime_error("world " + name + ": unknown owner");
      owner = u->id;
    }
    // TLS is on unless the entry turns it off. The world must exist before seedWorld() runs, as
    // everything stored there is keyed by the new id.
    int id = store.createWorld(name, w.value("tls", true), owner, w.value("port", 0));
    log("created world " + name);
    seedWorld(store, id, owner, w, log);
  }
}

}  // namespace zeldev
