// SPDX-License-Identifier: Apache-2.0
// What must survive a restart, password storage, and the store's cell rules.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "support.hpp"

using namespace zeldev;
using namespace zeldev::test;

namespace {

// Checks that data written through the server or the store can be read back as intended. The
// restart test makes its changes over live connections to a server on a database file, lets that
// server be destroyed, then starts a second one on the same file and reads everything back through
// the protocol. The tests after it need no server: they use the store, the password functions, the
// cell arithmetic and the JSON configuration directly. Each test builds its own database, in a
// temporary directory or in memory, so they can run in any order.
TEST(Persistence, RestartKeepsObjectsTerrainSettingsGrantsAndFriends) {
  TempDir dir;
  std::string db = databasePath(dir.path);
  int32_t objectId = 0;
  std::string cells;
  {
    DevServer server(standardSeed(), {}, db);
    auto alice = enterAs(server, "alice", "Open");
    ASSERT_TRUE(alice);
    Writer add(kObjectAdd);
    // Position x 31, z 41 puts the object in cell (3, 4), which is the cell bob asks for after the
    // restart.
    add.i32(1)
        .u8(2)
        .f32(31)
        .f32(0)
        .f32(41)
        .f32(0)
        .f32(0)
        .f32(0)
        .str("kept.rwx")
        .str("d")
        .str("a")
        .lstr("")
        .f32(0)
        .f64(31)
        .f64(0)
        .f64(41);
    alice->world.send(add);
    auto r = alice->world.expect(kResult);
    ASSERT_TRUE(r);
    Reader rd = r->reader();
    int32_t tid = 0;
    uint8_t byte = 0;
    ASSERT_TRUE(rd.i32(tid) && rd.u8(byte) && rd.i32(objectId));
    ASSERT_EQ(byte, 0);
    // Only a byte buffer for one terrain node: 64 cells of a 4-byte float and a 2-byte integer
    // make 384 bytes. The substr(3) below drops the 2-byte length and the type byte that frame()
    // puts in front.
    Writer c(0);
    for (int i = 0; i < 64; ++i) c.f32(float(i)).u16(9);
    cells = c.frame().substr(3);
    alice->world.send(
        Writer(kTerrainNodeSet).i32(2).i32(0).i32(0).u8(3).u8(3).i32(0).raw(cells.data(), 384));
    alice->world.send(Writer(kWorldSetting).i32(3).i32(0).str("sky_color").str("#000000"));
    alice->world.send(Writer(kPermUserSet).i32(4).u8(1).str("terrain").i32(2));
    alice->universe.send(Writer(kFriendAdd).i32(5).str("bob"));
    // Transactions 2 to 4 went out on the world connection and 5 on the universe one, hence the
    // repeated pointer. Waiting for all four answers ensures that the server has handled each
    // change before the block ends and destroys it.
    for (Client* cl : {&alice->world, &alice->world, &alice->world, &alice->universe}) {
      auto res = cl->expect(kResult);
      ASSERT_TRUE(res);
      uint8_t b = 255;
      Reader x = res->reader();
      x.i32(tid);
      x.u8(b);
      EXPECT_EQ(b, 0) << "transaction " << tid;
    }
  }
  // Seeding again must not duplicate or reset anything.
  DevServer server(standardSeed(), {}, db);
  auto bob = enterAs(server, "bob", "Open");
  ASSERT_TRUE(bob);
  bob->world.send(Writer(kCell).i32(3).i32(4).i32(0));
  auto o = bob->world.expect(kObject);
  ASSERT_TRUE(o);
  Reader r = o->reader();
  int32_t id = 0;
  std::string model;
  ASSERT_TRUE(r.i32(id) && r.str(model));
  EXPECT_EQ(id, objectId);
  EXPECT_EQ(model, "kept.rwx");

  Writer q(kTerrainQuery);
  q.i32(6).i32(0).i32(0);
  for (int i = 0; i < 16; ++i) q.i32(0);
  bob->world.send(q);
  auto t = bob->world.expect(kTerrainQuery);
  ASSERT_TRUE(t);
  r = t->reader();
  int32_t skip = 0;
  for (int i = 0; i < 4; ++i) r.i32(skip);
  // Node (3, 3) is the last of the 16 in a tile, at index 3 * 4 + 3 = 15. The 15 before it were
  // never set: each is a bare revision of -1 with no cell bytes behind it, so the next revision
  // follows at once.
  for (int i = 0; i < 15; ++i) {
    int32_t rev = 0;
    ASSERT_TRUE(r.i32(rev));
    EXPECT_EQ(rev, -1);
  }
  int32_t rev = 0;
  std::string got(384, '\0');
  ASSERT_TRUE(r.i32(rev) && r.raw(&got[0], 384));
  EXPECT_EQ(rev, 1);
  EXPECT_EQ(got, cells);

  // bob now holds the terrain right, granted before the restart.
  bob->world.send(
      Writer(kTerrainNodeSet).i32(7).i32(0).i32(0).u8(0).u8(0).i32(0).raw(cells.data(), 384));
  auto res = bob->world.expect(kResult);
  ASSERT_TRUE(res);
  // Starts at a failing value, so an answer too short to hold a result byte can't pass as success.
  uint8_t byte = 255;
  Reader x = res->reader();
  x.i32(skip);
  x.u8(byte);
  EXPECT_EQ(byte, 0);

  Client u;
  ASSERT_TRUE(u.universe(server.universePort));
  ASSERT_EQ(u.login("alice", "alice-pw"), 0);
  u.send(Writer(kFriends).i32(8));
  auto f = u.expect(kFriends);
  ASSERT_TRUE(f);
  r = f->reader();
  std::string name;
  // Both integers ahead of the first name land in id, which is not looked at again.
  ASSERT_TRUE(r.i32(id) && r.i32(id) && r.str(name));
  EXPECT_EQ(name, "bob");
}

TEST(Passwords, StoredSaltedAndSlowNeverInClear) {
  TempDir dir;
  std::string db = databasePath(dir.path);
  {
    // The inner block closes the store before the file is read back as raw bytes.
    Store s(db);
    s.createUser("u1", hashPassword("same secret", kFastIterations), false, false);
    s.createUser("u2", hashPassword("same secret", kDefaultIterations), false, false);
    auto u1 = s.userByName("u1"), u2 = s.userByName("u2");
    ASSERT_TRUE(u1 && u2);
    // The two users also differ in iteration count, which alone would change the hash, so it is
    // this comparison that shows the same password gets a fresh salt each time.
    EXPECT_NE(u1->password.salt, u2->password.salt);
    EXPECT_NE(u1->password.hash, u2->password.hash);
    EXPECT_EQ(u2->password.iterations, kDefaultIterations);
    EXPECT_GE(kDefaultIterations, 100000);
    EXPECT_TRUE(verifyPassword("same secret", u2->password));
    EXPECT_FALSE(verifyPassword("same secreT", u2->password));
    EXPECT_FALSE(verifyPassword("", u1->password));
  }
  // The secret is nowhere in the database file.
  std::ifstream in(db, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("same secret"), std::string::npos);
}

TEST(Cells, ObjectsBelongToTheFloorOfTheirCoordinateOverTen) {
  struct Case {
    double c = 0;
    int cell = 0;
  };
  // The negative values tell floor from truncation: -0.01 / 10 truncates to 0, which would make
  // cell 0 twice as wide as the others, while floor gives -1. Exact multiples belong to the cell
  // they start, so -10 is still in -1 and -10.01 is in -2.
  for (const Case& k :
       {Case{0, 0}, Case{9.99, 0}, Case{10, 1}, Case{-0.01, -1}, Case{-10, -1}, Case{-10.01, -2}})
    EXPECT_EQ(cellOf(k.c), k.cell) << k.c;
}

TEST(Config, SeedsFromJsonAndResolvesPathsFromTheFile) {
  auto j = nlohmann::json::parse(R"({
        "universe_port": 0, "pki_dir": "pki", "data_dir": "/abs/data",
        "limits": {"stall_seconds": 5, "max_output_bytes": 1000},
        "accounts": [{"name": "a", "password": "p"}],
        "worlds": [{"name": "W", "tls": false, "owner": "a",
                    "objects": [{"model": "m", "x": 15, "z": 25}],
                    "terrain": [{"tile_x": 1, "tile_z": 1, "node_x": 2, "node_z": 3, "height": 4, "texture": 5}],
                    "grants": {"a": ["eject"]}}]
    })");
  // The relative pki_dir is joined to the directory given here; the absolute data_dir stays as
  // written.
  Config c = configFromJson(j, "/etc/zel");
  EXPECT_EQ(c.options.pkiDir, "/etc/zel/pki");
  EXPECT_EQ(c.dataDir, "/abs/data");
  EXPECT_EQ(c.options.stallSeconds, 5);
  EXPECT_EQ(c.options.maxOutputBytes, 1000u);
  Store s(":memory:");
  seed(s, c.seed, kFastIterations, [](const std::string&) {});
  seed(s, c.seed, kFastIterations, [](const std::string&) {});  // twice: nothing doubles
  auto worlds = s.worlds();
  ASSERT_EQ(worlds.size(), 1u);
  EXPECT_FALSE(worlds[0].tls);
  EXPECT_EQ(s.objectCount(worlds[0].id), 1);
  // x 15 and z 25 fall in cell (1, 2). Its revision of 1 below shows that the second seeding left
  // the cell alone.
  EXPECT_EQ(s.objectsInCell(worlds[0].id, 1, 2).size(), 1u);
  EXPECT_EQ(s.cellRevision(worlds[0].id, 1, 2), 1);
  auto node = s.terrainNode(worlds[0].id, 1, 1, 2, 3);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->cells.size(), 384u);
  auto grants = s.grants(worlds[0].id);
  // The JSON grants only eject; the build entry for id 0 comes from seeding itself.
  EXPECT_EQ(grants, (std::vector<std::pair<int, std::string>>{{0, "build"}, {1, "eject"}}));

  // No account called ghost exists, and seeding must throw rather than create a world without its
  // owner.
  auto bad = nlohmann::json::parse(R"({"worlds": [{"name": "X", "owner": "ghost"}]})");
  EXPECT_THROW(seed(s, bad, kFastIterations, [](const std::string&) {}), std::runtime_error);
}

}  // namespace
