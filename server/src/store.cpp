// SPDX-License-Identifier: Apache-2.0
#include "store.hpp"

#include <sqlite3.h>

#include <cmath>
#include <stdexcept>

// The bytes a quota counts of an object row (model, description, action
// and data), as SQL over the row named R.
#define OBJECT_BYTES(R)           \
  "(coalesce(length(CAST(" R      \
  ".model AS BLOB)), 0) + "       \
  "coalesce(length(CAST(" R       \
  ".description AS BLOB)), 0) + " \
  "coalesce(length(CAST(" R       \
  ".action AS BLOB)), 0) + "      \
  "coalesce(length(CAST(" R ".data AS BLOB)), 0))"

namespace zeldev {

// Keeps users, friendships, worlds, settings, grants, objects and terrain in one SQLite database.
// The constructor opens the file, creates the tables and installs the triggers behind the running
// totals; after that each method prepares a statement, binds its values, steps it and drops it.
// Failures surface as std::runtime_error, and a missing row as an empty optional, a zero or an
// empty list. Objects are filed under the grid cell that cellOf derives from x and z, and cell
// revisions are kept apart from the objects. Writes that must stand or fall together go through
// atomically.
int cellOf(double c) {
  // Floor, not truncation, keeps cells the same width on both sides of zero: -0.5 gives cell -1
  // and 9.9 gives cell 0, where a plain cast would put both in 0.
  double f = std::floor(c / kCellSize);
  // Converting a double outside int's range is undefined, so both ends are clamped first. The
  // negated test also catches NaN, which fails every comparison and so lands in the lowest cell.
  if (!(f > -2e9)) return -2000000000;
  if (f > 2e9) return 2000000000;
  return static_cast<int>(f);
}

// Owns one sqlite3_stmt for its lifetime. Bind every parameter, then call step; the column readers
// are meaningful only while the last step returned true. Parameters count from 1 but columns from
// 0, as in SQLite itself.
class Store::Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    // A failed prepare leaves s_ null, so nothing leaks even though the destructor does not run
    // when the constructor throws.
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, double v) {
    sqlite3_bind_double(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) {
    // Stored as a blob, so the bytes come back unchanged whatever they hold. SQLITE_TRANSIENT
    // makes SQLite take its own copy, so the string may die before step.
    sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Binds as TEXT. SQLite never treats a blob as equal to a text, so names, keys and permissions
  // must go through here, or lookups and unique constraints would miss the stored rows.
  Stmt& text(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  bool step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Constraint violations and lock timeouts end up here as well as real faults, so a duplicate
    // name in a plain INSERT reaches the caller as an exception.
    throw std::runtime_error(std::string("sqlite step: ") + sqlite3_errmsg(db_));
  }
  int64_t i(int c) { return sqlite3_column_int64(s_, c); }
  double d(int c) { return sqlite3_column_double(s_, c); }
  std::string b(int c) {
    // The pointer is fetched before the length because fetching it may convert the value. SQLite
    // gives null for NULL and for a zero-length blob alike, so both read as an empty string.
    auto p = static_cast<const char*>(sqlite3_column_blob(s_, c));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, c))) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

std::unique_ptr<Store::Stmt> Store::prepare(const char* sql) {
  return std::make_unique<Stmt>(db_, sql);
}

void Store::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "?";
    // SQLite allocated the message, so it is copied into m and released before the throw.
    sqlite3_free(err);
    throw std::runtime_error("sqlite: " + m);
  }
}

Store::Store(const std::string& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the error text and must be closed.
    // The text is copied first, as closing frees it.
    std::string m = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open database " + path + ": " + m);
  }
  // Waits up to two seconds for a lock held by another connection before giving up; the calling
  // thread is blocked meanwhile.
  sqlite3_busy_timeout(db_, 2000);
  // An in-memory database cannot use a write-ahead log. With one, synchronous=NORMAL skips the
  // sync at each commit: a power cut may lose the latest commits but does not corrupt the file.
  if (path != ":memory:") exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  // Runs at every start and leaves existing tables as they are, so a column added to this text
  // does not reach a database that already has the table. NOCASE makes names unique regardless of
  // ASCII case. AUTOINCREMENT keeps the id of a deleted object from being given out again.
  exec(R"(
        CREATE TABLE IF NOT EXISTS users(
            id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE,
            salt BLOB, hash BLOB, iterations INTEGER, admin INTEGER, disabled INTEGER, created INTEGER);
        CREATE TABLE IF NOT EXISTS friends(
            user INTEGER, friend INTEGER, PRIMARY KEY(user, friend));
        CREATE TABLE IF NOT EXISTS worlds(
            id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE,
            tls INTEGER, owner INTEGER, port INTEGER);
        CREATE TABLE IF NOT EXISTS settings(
            world INTEGER, key TEXT, value TEXT, PRIMARY KEY(world, key));
        CREATE TABLE IF NOT EXISTS grants(
            world INTEGER, user INTEGER, permission TEXT, PRIMARY KEY(world, user, permission));
        CREATE TABLE IF NOT EXISTS objects(
            id INTEGER PRIMARY KEY AUTOINCREMENT, world INTEGER, cx INTEGER, cz INTEGER,
            owner INTEGER, time INTEGER, type INTEGER, x REAL, y REAL, z REAL,
            rx REAL, ry REAL, rz REAL, angle REAL, model BLOB, description BLOB, action BLOB, data BLOB);
        CREATE INDEX IF NOT EXISTS objects_cell ON objects(world, cx, cz);
        CREATE INDEX IF NOT EXISTS objects_owner ON objects(owner);
        CREATE TABLE IF NOT EXISTS cells(
            world INTEGER, cx INTEGER, cz INTEGER, revision INTEGER, PRIMARY KEY(world, cx, cz));
        CREATE TABLE IF NOT EXISTS terrain(
            world INTEGER, tx INTEGER, tz INTEGER, nx INTEGER, nz INTEGER, revision INTEGER, cells BLOB,
            PRIMARY KEY(world, tx, tz, nx, nz));
    )");
  // Has to follow the schema, since the triggers are attached to objects and terrain.
  keepTotals();
}

// Quotas are checked against running totals, never by summing rows: with
// tens of megabytes stored, a sum on every add held the server's one thread
// for milliseconds. Triggers keep the totals in the statement that changes
// the rows, so no write path can forget them and a rollback undoes both.
void Store::keepTotals() {
  auto existed =
      prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'totals'");
  existed->step();
  // Must be read before the CREATE TABLE below, after which the table always exists.
  bool fresh = existed->i(0) == 0;
  // The query was stepped to its row but not to its end, so it would still hold its read open when
  // the transaction begins.
  existed.reset();
  // Table, triggers and first count commit together. If the table could survive without the count,
  // the next start would find it, skip the count and keep totals that are too low.
  atomically([&] {
    // Kind 0 is bytes per owner, kind 1 bytes per world, kind 2 terrain nodes per world. An update
    // takes off the old size and adds the new one, so a change of owner moves the bytes: a
    // 100-byte object of user 5 that becomes 120 bytes of user 7 lowers (0,5) by 100, raises (0,7)
    // by 120 and its world by 20. Terrain needs no update trigger, as rewriting a node leaves the
    // number of rows alone.
    exec(R"(
        CREATE TABLE IF NOT EXISTS totals(
            kind INTEGER, id INTEGER, amount INTEGER NOT NULL, PRIMARY KEY(kind, id));
        CREATE TRIGGER IF NOT EXISTS objects_added AFTER INSERT ON objects BEGIN
          INSERT INTO totals VALUES(0, NEW.owner, )" OBJECT_BYTES("NEW") R"()
            ON CONFLICT(kind, id) DO UPDATE SET amount = amount + excluded.amount;
          INSERT INTO totals VALUES(1, NEW.world, )" OBJECT_BYTES("NEW") R"()
            ON CONFLICT(kind, id) DO UPDATE SET amount = amount + excluded.amount;
        END;
        CREATE TRIGGER IF NOT EXISTS objects_removed AFTER DELETE ON objects BEGIN
          UPDATE totals SET amount = amount - )" OBJECT_BYTES("OLD") R"(
            WHERE (kind = 0 AND id = OLD.owner) OR (kind = 1 AND id = OLD.world);
        END;
        CREATE TRIGGER IF NOT EXISTS objects_changed AFTER UPDATE ON objects BEGIN
          UPDATE totals SET amount = amount - )" OBJECT_BYTES("OLD") R"(
            WHERE (kind = 0 AND id = OLD.owner) OR (kind = 1 AND id = OLD.world);
          INSERT INTO totals VALUES(0, NEW.owner, )" OBJECT_BYTES("NEW") R"()
            ON CONFLICT(kind, id) DO UPDATE SET amount = amount + excluded.amount;
          INSERT INTO totals VALUES(1, NEW.world, )" OBJECT_BYTES("NEW") R"()
            ON CONFLICT(kind, id) DO UPDATE SET amount = amount + excluded.amount;
        END;
        CREATE TRIGGER IF NOT EXISTS terrain_added AFTER INSERT ON terrain BEGIN
          INSERT INTO totals VALUES(2, NEW.world, 1)
            ON CONFLICT(kind, id) DO UPDATE SET amount = amount + 1;
        END;
        CREATE TRIGGER IF NOT EXISTS terrain_removed AFTER DELETE ON terrain BEGIN
          UPDATE totals SET amount = amount - 1 WHERE kind = 2 AND id = OLD.world;
        END;
    )");
    // A database from before the totals: counted once, here.
    if (fresh)
      exec(R"(
          INSERT INTO totals SELECT 0, owner, sum()" OBJECT_BYTES(
          "objects") R"() FROM objects GROUP BY owner;
          INSERT INTO totals SELECT 1, world, sum()" OBJECT_BYTES("objects") R"() FROM objects GROUP BY world;
          INSERT INTO totals SELECT 2, world, count(*) FROM terrain GROUP BY world;
      )");
  });
}

// The kinds are those the triggers write. No row means nothing was ever counted for that id, hence
// 0.
int64_t Store::total(int kind, int id) {
  auto s = prepare("SELECT amount FROM totals WHERE kind = ? AND id = ?");
  s->bind(1, int64_t(kind)).bind(2, int64_t(id));
  return s->step() ? s->i(0) : 0;
}

// sqlite3_close refuses while statements are still open; here each one is local to the method that
// prepared it and is gone by now.
Store::~Store() { sqlite3_close(db_); }

// Throws when the name is taken, also in a different ASCII case. The creation time is in Unix
// seconds; strftime yields text, which the INTEGER column converts.
int Store::createUser(const std::string& name, const PasswordHash& pw, bool admin, bool disabled) {
  auto s = prepare(
      "INSERT INTO users(name, salt, hash, iterations, admin, disabled, created) "
      "VALUES(?,?,?,?,?,?,strftime('%s','now'))");
  s->text(1, name)
      .bind(2, pw.salt)
      .bind(3, pw.hash)
      .bind(4, int64_t(pw.iterations))
      .bind(5, int64_t(admin))
      .bind(6, int64_t(disabled));
  s->step();
  return static_cast<int>(sqlite3_last_insert_rowid(db_));
}

// The column's NOCASE collation applies to the comparison, so "Alice" finds a user stored as
// "alice".
std::optional<User> Store::userByName(const std::string& name) {
  auto s = prepare(
      "SELECT id, name, salt, hash, iterations, admin, disabled, created FROM users WHERE name = "
      "?");
  s->text(1, name);
  if (!s->step()) return std::nullopt;
  // Filled by position: the SELECT's column order, these indices and the field order of User must
  // change together, here and in userById.
  User u{static_cast<int>(s->i(0)),
         s->b(1),
         {s->b(2), s->b(3), static_cast<int>(s->i(4))},
         s->i(5) != 0,
         s->i(6) != 0,
         s->i(7)};
  return u;
}

std::optional<User> Store::userById(int id) {
  auto s = prepare(
      "SELECT id, name, salt, hash, iterations, admin, disabled, created FROM users WHERE id = ?");
  s->bind(1, int64_t(id));
  if (!s->step()) return std::nullopt;
  User u{static_cast<int>(s->i(0)),
         s->b(1),
         {s->b(2), s->b(3), static_cast<int>(s->i(4))},
         s->i(5) != 0,
         s->i(6) != 0,
         s->i(7)};
  return u;
}

// Stores one direction only; the reverse pair is a row of its own. An existing pair is ignored
// without an error, changes no row and so returns false.
bool Store::addFriend(int user, int friendUser) {
  auto s = prepare("INSERT OR IGNORE INTO friends(user, friend) VALUES(?, ?)");
  s->bind(1, int64_t(user)).bind(2, int64_t(friendUser));
  s->step();
  return sqlite3_changes(db_) > 0;
}

// Leaves the reverse pair in place, and returns false when there was nothing to remove.
bool Store::removeFriend(int user, int friendUser) {
  auto s = prepare("DELETE FROM friends WHERE user = ? AND friend = ?");
  s->bind(1, int64_t(user)).bind(2, int64_t(friendUser));
  s->step();
  return sqlite3_changes(db_) > 0;
}

std::vector<int> Store::friendsOf(int user) {
  auto s = prepare("SELECT friend FROM friends WHERE user = ? ORDER BY friend");
  s->bind(1, int64_t(user));
  std::vector<int> out;
  while (s->step()) out.push_back(static_cast<int>(s->i(0)));
  return out;
}

int Store::createWorld(const std::string& name, bool tls, int owner, int port) {
  auto s = prepare("INSERT INTO worlds(name, tls, owner, port) VALUES(?,?,?,?)");
  s->text(1, name).bind(2, int64_t(tls)).bind(3, int64_t(owner)).bind(4, int64_t(port));
  s->step();
  return static_cast<int>(sqlite3_last_insert_rowid(db_));
}

std::vector<WorldInfo> Store::worlds() {
  auto s = prepare("SELECT id, name, tls, owner, port FROM worlds ORDER BY id");
  std::vector<WorldInfo> out;
  while (s->step())
    out.push_back({static_cast<int>(s->i(0)), s->b(1), s->i(2) != 0, static_cast<int>(s->i(3)),
                   static_cast<int>(s->i(4))});
  return out;
}

std::map<std::string, std::string> Store::settings(int world) {
  auto s = prepare("SELECT key, value FROM settings WHERE world = ?");
  s->bind(1, int64_t(world));
  std::map<std::string, std::string> out;
  while (s->step()) out[s->b(0)] = s->b(1);
  return out;
}

// The primary key is (world, key), so REPLACE swaps out the old value and a key never has two.
void Store::setSetting(int world, const std::string& key, const std::string& value) {
  auto s = prepare("INSERT OR REPLACE INTO settings(world, key, value) VALUES(?,?,?)");
  s->bind(1, int64_t(world)).text(2, key).text(3, value);
  s->step();
}

std::vector<std::pair<int, std::string>> Store::grants(int world) {
  auto s = prepare("SELECT user, permission FROM grants WHERE world = ? ORDER BY user, permission");
  s->bind(1, int64_t(world));
  std::vector<std::pair<int, std::string>> out;
  while (s->step()) out.emplace_back(static_cast<int>(s->i(0)), s->b(1));
  return out;
}

void Store::setGrant(int world, int user, const std::string& permission, bool enable) {
  // Both statements take world, user and permission in the same order, so one chain of binds
  // serves either. Granting twice or revoking what was not granted changes nothing and is no
  // error.
  auto s = prepare(enable ? "INSERT OR IGNORE INTO grants(world, user, permission) VALUES(?,?,?)"
                          : "DELETE FROM grants WHERE world = ? AND user = ? AND permission = ?");
  s->bind(1, int64_t(world)).bind(2, int64_t(user)).text(3, permission);
  s->step();
}

// rowToObject reads these by position, 0 to 15, and objectSummaries spells out the same order, so
// all three change together. cx and cz are left out because they follow from x and z.
static const char* kObjectColumns =
    "id, world, owner, time, type, x, y, z, rx, ry, rz, angle, model, description, action, data";

static Object rowToObject(Store::Stmt& s);

namespace {

// The object's stored fields from cx to data, in the order both the insert
// and the update name them, bound from index first on.
void bindObjectFields(Store::Stmt& s, int first, const Object& o) {
  // The cell is worked out here for inserts and updates alike, so an object that moves is refiled
  // by the same write: x going from 9 to 12 takes cx from 0 to 1.
  s.bind(first, int64_t(cellOf(o.x)))
      .bind(first + 1, int64_t(cellOf(o.z)))
      .bind(first + 2, int64_t(o.owner))
      .bind(first + 3, int64_t(o.time))
      .bind(first + 4, int64_t(o.type))
      .bind(first + 5, o.x)
      .bind(first + 6, o.y)
      .bind(first + 7, o.z)
      .bind(first + 8, double(o.rx))
      .bind(first + 9, double(o.ry))
      .bind(first + 10, double(o.rz))
      .bind(first + 11, double(o.angle))
      .bind(first + 12, o.model)
      .bind(first + 13, o.description)
      .bind(first + 14, o.action)
      .bind(first + 15, o.data);
}

}  // namespace

int Store::addObject(Object& o) {
  auto s = prepare(
      "INSERT INTO objects(world, cx, cz, owner, time, type, x, y, z, rx, ry, rz, angle, model, "
      "description, action, data)"
      " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  s->bind(1, int64_t(o.world));
  // World takes parameter 1, so the sixteen shared fields fill 2 to 17.
  bindObjectFields(*s, 2, o);
  s->step();
  // The insert trigger also adds rows to totals, but SQLite restores the last rowid when a trigger
  // ends, so this is still the object's id.
  o.id = static_cast<int>(sqlite3_last_insert_rowid(db_));
  return o.id;
}

// Writes every field except world, which is not among the columns set, so a changed o.world is
// ignored. An unknown id matches no row and passes silently.
void Store::updateObject(const Object& o) {
  auto s = prepare(
      "UPDATE objects SET cx=?, cz=?, owner=?, time=?, type=?, x=?, y=?, z=?, rx=?, ry=?, rz=?, "
      "angle=?,"
      " model=?, description=?, action=?, data=? WHERE id = ?");
  bindObjectFields(*s, 1, o);
  // The shared fields fill parameters 1 to 16 here, which leaves 17 for the id.
  s->bind(17, int64_t(o.id));
  s->step();
}

void Store::deleteObject(int id) {
  auto s = prepare("DELETE FROM objects WHERE id = ?");
  s->bind(1, int64_t(id));
  s->step();
}

Object rowToObject(Store::Stmt& s) {
  Object o;
  o.id = static_cast<int>(s.i(0));
  o.world = static_cast<int>(s.i(1));
  o.owner = static_cast<int>(s.i(2));
  o.time = static_cast<int>(s.i(3));
  o.type = static_cast<uint8_t>(s.i(4));
  o.x = s.d(5);
  o.y = s.d(6);
  o.z = s.d(7);
  // Floats were widened to double when stored, which is exact, so narrowing gives back the same
  // value.
  o.rx = static_cast<float>(s.d(8));
  o.ry = static_cast<float>(s.d(9));
  o.rz = static_cast<float>(s.d(10));
  o.angle = static_cast<float>(s.d(11));
  o.model = s.b(12);
  o.description = s.b(13);
  o.action = s.b(14);
  o.data = s.b(15);
  return o;
}

std::optional<Object> Store::object(int id) {
  auto s =
      prepare((std::string("SELECT ") + kObjectColumns + " FROM objects WHERE id = ?").c_str());
  s->bind(1, int64_t(id));
  if (!s->step()) return std::nullopt;
  return rowToObject(*s);
}

std::vector<Object> Store::objectsInCell(int world, int cx, int cz) {
  auto s = prepare((std::string("SELECT ") + kObjectColumns +
                    " FROM objects WHERE world = ? AND cx = ? AND cz = ? ORDER BY id")
                       .c_str());
  s->bind(1, int64_t(world)).bind(2, int64_t(cx)).bind(3, int64_t(cz));
  std::vector<Object> out;
  while (s->step()) out.push_back(rowToObject(*s));
  return out;
}

// Pass the last id received to get the next piece: with ids 3, 5, 9 and limit 2, afterId 0 yields
// 3 and 5, then afterId 5 yields 9. Going by id rather than offset means a deletion between two
// calls skips nothing. SQLite takes a negative limit as no limit.
std::vector<Object> Store::objectsInCell(int world, int cx, int cz, int afterId, int limit) {
  auto s = prepare((std::string("SELECT ") + kObjectColumns +
                    " FROM objects WHERE world = ? AND cx = ? AND cz = ? AND id > ? ORDER BY id"
                    " LIMIT ?")
                       .c_str());
  s->bind(1, int64_t(world))
      .bind(2, int64_t(cx))
      .bind(3, int64_t(cz))
      .bind(4, int64_t(afterId))
      .bind(5, int64_t(limit));
  std::vector<Object> out;
  while (s->step()) out.push_back(rowToObject(*s));
  return out;
}

int Store::objectCountInCell(int world, int cx, int cz) {
  auto s = prepare("SELECT count(*) FROM objects WHERE world = ? AND cx = ? AND cz = ?");
  s->bind(1, int64_t(world)).bind(2, int64_t(cx)).bind(3, int64_t(cz));
  // count(*) gives one row even when nothing matches, so the result needs no test.
  s->step();
  return static_cast<int>(s->i(0));
}

int64_t Store::storageOfOwner(int owner) { return total(0, owner); }

int64_t Store::storageOfWorld(int world) { return total(1, world); }

int64_t Store::terrainNodeCount(int world) { return total(2, world); }

void Store::atomically(const std::function<void()>& f) {
  // IMMEDIATE takes the write lock up front, so a busy database fails before f has run, and no
  // other connection can write between f's reads and its writes. Transactions do not nest: calling
  // this from within f throws, which rolls back the outer one.
  exec("BEGIN IMMEDIATE");
  try {
    f();
    // Inside the try, so that a failed commit is rolled back too.
    exec("COMMIT");
  } catch (...) {
    // Calls SQLite directly and ignores the result: some errors have already ended the
    // transaction, and a throw from here would replace the one being reported.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

int Store::objectCount(int world) {
  auto s = prepare("SELECT count(*) FROM objects WHERE world = ?");
  s->bind(1, int64_t(world));
  s->step();
  return static_cast<int>(s->i(0));
}

// 0 stands for a cell that was never bumped; the first bump makes it 1.
int Store::cellRevision(int world, int cx, int cz) {
  auto s = prepare("SELECT revision FROM cells WHERE world = ? AND cx = ? AND cz = ?");
  s->bind(1, int64_t(world)).bind(2, int64_t(cx)).bind(3, int64_t(cz));
  return s->step() ? static_cast<int>(s->i(0)) : 0;
}

// The object methods do not touch revisions, so a cell's number moves only when this is called.
// Inserts 1 or adds one to what is there, then reads the result back.
int Store::bumpCell(int world, int cx, int cz) {
  auto s = prepare(
      "INSERT INTO cells(world, cx, cz, revision) VALUES(?,?,?,1)"
      " ON CONFLICT(world, cx, cz) DO UPDATE SET revision = revision + 1");
  s->bind(1, int64_t(world)).bind(2, int64_t(cx)).bind(3, int64_t(cz));
  s->step();
  return cellRevision(world, cx, cz);
}

std::optional<TerrainNode> Store::terrainNode(int world, int tx, int tz, int nx, int nz) {
  auto s = prepare(
      "SELECT revision, cells FROM terrain WHERE world=? AND tx=? AND tz=? AND nx=? AND nz=?");
  s->bind(1, int64_t(world))
      .bind(2, int64_t(tx))
      .bind(3, int64_t(tz))
      .bind(4, int64_t(nx))
      .bind(5, int64_t(nz));
  if (!s->step()) return std::nullopt;
  return TerrainNode{static_cast<int>(s->i(0)), s->b(1)};
}

// A new node gets revision 1 and each rewrite adds one, so the result is never 0 for a fresh node,
// which Terrain::setNode relies on. The upsert matters for the totals: REPLACE would fire the
// insert trigger again but by default not the delete trigger, and the node count would creep up.
int Store::setTerrainNode(int world, int tx, int tz, int nx, int nz, const std::string& cells) {
  auto s = prepare(
      "INSERT INTO terrain(world, tx, tz, nx, nz, revision, cells) VALUES(?,?,?,?,?,1,?)"
      " ON CONFLICT(world, tx, tz, nx, nz) DO UPDATE SET revision = revision + 1, cells = "
      "excluded.cells");
  s->bind(1, int64_t(world))
      .bind(2, int64_t(tx))
      .bind(3, int64_t(tz))
      .bind(4, int64_t(nx))
      .bind(5, int64_t(nz))
      .bind(6, cells);
  s->step();
  // The row was just written, so the optional holds a value.
  return terrainNode(world, tx, tz, nx, nz)->revision;
}

std::vector<Store::ObjectSummary> Store::objectSummaries(int world, int afterId, int limit) {
  // The empty zeroblob keeps data's place so that rowToObject's positions still fit, and the
  // length follows as column 16. The cast makes length count bytes rather than characters.
  auto s = prepare(
      "SELECT id, world, owner, time, type, x, y, z, rx, ry, rz, angle, model, description, "
      "action, zeroblob(0), length(CAST(data AS BLOB)) FROM objects WHERE world = ? AND id > ? "
      "ORDER BY id LIMIT ?");
  s->bind(1, int64_t(world)).bind(2, int64_t(afterId)).bind(3, int64_t(limit));
  std::vector<ObjectSummary> out;
  while (s->step()) out.push_back({rowToObject(*s), static_cast<size_t>(s->i(16))});
  return out;
}

std::vector<PlacedTerrainNode> Store::terrainNodes(int world) {
  auto s = prepare(
      "SELECT tx, tz, nx, nz, revision, cells FROM terrain WHERE world = ? ORDER BY tz, tx, nz, "
      "nx");
  s->bind(1, int64_t(world));
  std::vector<PlacedTerrainNode> out;
  while (s->step())
    out.push_back({static_cast<int>(s->i(0)), static_cast<int>(s->i(1)), static_cast<int>(s->i(2)),
                   static_cast<int>(s->i(3)), TerrainNode{static_cast<int>(s->i(4)), s->b(5)}});
  return out;
}

}  // namespace zeldev
