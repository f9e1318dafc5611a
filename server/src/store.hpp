// SPDX-License-Identifier: Apache-2.0
// Everything the server keeps across restarts, in SQLite.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "password.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zeldev {

struct User {
  int id = 0;
  std::string name;
  PasswordHash password;
  bool admin = false;
  bool disabled = false;
  int64_t created = 0;
};

struct WorldInfo {
  int id = 0;
  std::string name;
  bool tls = true;
  int owner = 0;  // user id, 0 for none
  int port = 0;   // 0: any free port
};

struct Object {
  int id = 0;
  int world = 0;
  int owner = 0;
  int time = 0;
  uint8_t type = 0;
  double x = 0, y = 0, z = 0;
  float rx = 0, ry = 0, rz = 0, angle = 0;
  std::string model, description, action, data;
};

struct TerrainNode {
  int revision = 0;
  std::string cells;  // 64 x (height float, texture u16), as on the wire
};

struct PlacedTerrainNode {
  int tx = 0, tz = 0, nx = 0, nz = 0;
  TerrainNode node;
};

// One place decides which cell an object is in.
constexpr double kCellSize = 10.0;
int cellOf(double coordinate);

class Store {
 public:
  // path ":memory:" keeps nothing after the process ends.
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  int createUser(const std::string& name, const PasswordHash& pw, bool admin, bool disabled);
  std::optional<User> userByName(const std::string& name);
  std::optional<User> userById(int id);

  bool addFriend(int user, int friendUser);
  bool removeFriend(int user, int friendUser);
  std::vector<int> friendsOf(int user);

  int createWorld(const std::string& name, bool tls, int owner, int port);
  std::vector<WorldInfo> worlds();

  std::map<std::string, std::string> settings(int world);
  void setSetting(int world, const std::string& key, const std::string& value);

  std::vector<std::pair<int, std::string>> grants(int world);  // (user id, permission)
  void setGrant(int world, int user, const std::string& permission, bool enable);

  int addObject(Object& o);  // assigns o.id
  void updateObject(const Object& o);
  void deleteObject(int id);
  std::optional<Object> object(int id);
  std::vector<Object> objectsInCell(int world, int cx, int cz);
  // At most limit objects of the cell with ids above afterId, by id: a cell
  // read a piece at a time.
  std::vector<Object> objectsInCell(int world, int cx, int cz, int afterId, int limit);
  int objectCount(int world);
  int objectCountInCell(int world, int cx, int cz);
  // Bytes of the objects' strings and data, of one owner in every world, or
  // of one world; and a world's terrain nodes. Running totals: one row read.
  int64_t storageOfOwner(int owner);
  int64_t storageOfWorld(int world);
  int64_t terrainNodeCount(int world);

  // Runs f as one transaction: all of its writes or, when it throws, none.
  void atomically(const std::function<void()>& f);

  int cellRevision(int world, int cx, int cz);
  int bumpCell(int world, int cx, int cz);

  std::optional<TerrainNode> terrainNode(int world, int tx, int tz, int nx, int nz);
  int setTerrainNode(int world, int tx, int tz, int nx, int nz, const std::string& cells);

  // A world's objects by id after afterId, at most limit, without their
  // data (only its length), for the web view.
  struct ObjectSummary {
    Object object;
    size_t dataLength = 0;
  };
  std::vector<ObjectSummary> objectSummaries(int world, int afterId, int limit);
  std::vector<PlacedTerrainNode> terrainNodes(int world);

  class Stmt;  // a prepared statement; defined in store.cpp

 private:
  void exec(const char* sql);
  void keepTotals();
  int64_t total(int kind, int id);
  std::unique_ptr<Stmt> prepare(const char* sql);
  sqlite3* db_ = nullptr;
};

}  // namespace zeldev
