// SPDX-License-Identifier: Apache-2.0
// What users build survives a restart of the server on the same data.
#include <cstring>

#include "harness.h"

namespace e2e {
namespace {

// Builds an object, a terrain node, a setting, a permission and a friend, restarts the server on
// the same directory and reads them back through a newly connected client. The first clients live
// in a block that ends before the server stops, so only the ids and the cells carry over for
// comparison. The helper request clears a client's records before it sends, so the events counted
// after it are not left over from an earlier step.
class PersistenceTest : public ServerWithDataTest {};

TEST_F(PersistenceTest, ObjectsTerrainSettingsPermissionsAndFriendsSurviveARestart) {
  zel_terrain_cell_t cells[64];
  for (int k = 0; k < 64; ++k)
    cells[k] = {static_cast<float>(k) / 8.0f, static_cast<unsigned short>(100 + k), 0};
  int objectId = 0, bobId = 0;
  {
    auto alice = inWorld("alice", kTlsWorld);
    auto bob = loggedIn("bob");
    bobId = bob->userId();

    Z(zel_string_set, alice->h, ZEL_OBJECT_MODEL, "tower.rwx");
    Z(zel_string_set, alice->h, ZEL_OBJECT_DESCRIPTION, "kept");
    // The data begins with a zero byte, so its length has to be given; anything that treated it as
    // a C string would lose it all.
    Z(zel_data_set, alice->h, ZEL_OBJECT_DATA, 3, "\x00\x01\x02");
    Z(zel_double_set, alice->h, ZEL_OBJECT_X, 75.5);
    Z(zel_double_set, alice->h, ZEL_OBJECT_Y, 3.0);
    Z(zel_double_set, alice->h, ZEL_OBJECT_Z, 41.25);
    Snapshot r =
        request(*alice, ZEL_CALLBACK_OBJECT_ADD, [&] { return Z(zel_object_add, alice->h); });
    ASSERT_EQ(r.result, ZEL_RC_SUCCESS);
    objectId = r.i(ZEL_OBJECT_ID);

    r = request(*alice, ZEL_CALLBACK_TERRAIN_NODE_SET,
                [&] { return Z(zel_terrain_node_set, alice->h, -1, 2, 3, 3, cells); });
    ASSERT_EQ(r.result, ZEL_RC_SUCCESS);
    r = request(*alice, ZEL_CALLBACK_WORLD_SETTING_SET,
                [&] { return Z(zel_world_setting_set, alice->h, "welcome", "still here", 0); });
    ASSERT_EQ(r.result, ZEL_RC_SUCCESS);
    r = request(*alice, ZEL_CALLBACK_WORLD_PERMISSION_USER_SET,
                [&] { return Z(zel_world_permission_user_set, alice->h, "edit_all", bobId, 1); });
    ASSERT_EQ(r.result, ZEL_RC_SUCCESS);
    r = request(*alice, ZEL_CALLBACK_FRIEND_ADD,
                [&] { return Z(zel_friend_add_by_name, alice->h, "carol"); });
    ASSERT_EQ(r.result, ZEL_RC_SUCCESS);
  }
  // Stopping must give exit status 0, and the next start gets the same directory, which is what
  // makes it a restart.
  ASSERT_EQ(server.stop(), 0);
  ASSERT_EQ(server.start(dataDir()), "");

  auto alice = inWorld("alice", kTlsWorld);
  // The settings come as one event each; they are read only after this event, which the test takes
  // as the end of them.
  ASSERT_TRUE(
      pumpUntil({alice.get()}, [&] { return alice->lastEvent(ZEL_EVENT_WORLD_SETTINGS_CHANGED); }));
  std::map<std::string, std::string> settings;
  for (auto& e : alice->eventsOf(ZEL_EVENT_WORLD_SETTING))
    settings[e.s(ZEL_WORLD_SETTING_KEY)] = e.s(ZEL_WORLD_SETTING_VALUE);
  EXPECT_EQ(settings["welcome"], "still here");

  alice->clear();
  // The cell in which the object placed at X 75.5 and Z 41.25 is expected.
  ASSERT_EQ(Z(zel_query_cell, alice->h, 7, 4), ZEL_RC_SUCCESS);
  ASSERT_TRUE(pumpUntil({alice.get()}, [&] { return alice->lastEvent(ZEL_EVENT_CELL_END); }));
  auto objects = alice->eventsOf(ZEL_EVENT_OBJECT);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].i(ZEL_OBJECT_ID), objectId);
  EXPECT_EQ(objects[0].s(ZEL_OBJECT_MODEL), "tower.rwx");
  EXPECT_EQ(objects[0].s(ZEL_OBJECT_DESCRIPTION), "kept");
  EXPECT_EQ(objects[0].data[ZEL_OBJECT_DATA], std::string("\x00\x01\x02", 3));
  EXPECT_DOUBLE_EQ(objects[0].f(ZEL_OBJECT_X), 75.5);
  EXPECT_DOUBLE_EQ(objects[0].f(ZEL_OBJECT_Z), 41.25);
  EXPECT_EQ(objects[0].i(ZEL_OBJECT_OWNER), alice->userId());

  const int none[4][4] = {};
  Snapshot r = request(*alice, ZEL_CALLBACK_TERRAIN_QUERY,
                       [&] { return Z(zel_terrain_query, alice->h, -1, 2, none); });
  EXPECT_EQ(r.result, ZEL_RC_SUCCESS);
  auto nodes = alice->eventsOf(ZEL_EVENT_TERRAIN_NODE);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].i(ZEL_TERRAIN_NODE_X), 3);
  EXPECT_EQ(nodes[0].i(ZEL_TERRAIN_NODE_Z), 3);
  // Must hold before the copy below, which reads the full size of 64 cells from this buffer.
  ASSERT_EQ(nodes[0].data[ZEL_TERRAIN_NODE_DATA].size(), sizeof cells);
  zel_terrain_cell_t back[64];
  std::memcpy(back, nodes[0].data[ZEL_TERRAIN_NODE_DATA].data(), sizeof back);
  for (int k = 0; k < 64; ++k) {
    EXPECT_EQ(back[k].height, cells[k].height) << k;
    EXPECT_EQ(back[k].texture, cells[k].texture) << k;
  }

  alice->clear();
  r = request(*alice, ZEL_CALLBACK_WORLD_PERMISSIONS_GET_BY_USER,
              [&] { return Z(zel_world_permissions_get_by_user, alice->h, bobId); });
  EXPECT_EQ(r.result, ZEL_RC_SUCCESS);
  std::set<std::string> bobHas;
  for (auto& e : alice->eventsOf(ZEL_EVENT_WORLD_PERMISSION))
    bobHas.insert(e.s(ZEL_PERMISSION_NAME));
  // Only edit_all was granted in this test; bob has the other two without it. Comparing the whole
  // set catches a lost right as well as an extra one.
  EXPECT_EQ(bobHas, (std::set<std::string>{"build", "edit_all", "terrain"}));

  r = request(*alice, ZEL_CALLBACK_FRIENDS_GET, [&] { return Z(zel_friends_get, alice->h); });
  EXPECT_EQ(r.result, ZEL_RC_SUCCESS);
  auto friends = alice->eventsOf(ZEL_EVENT_FRIEND);
  ASSERT_EQ(friends.size(), 1u);
  EXPECT_EQ(friends[0].s(ZEL_FRIEND_NAME), "carol");

  // The seeded objects were not added a second time.
  alice->clear();
  ASSERT_EQ(Z(zel_query_cell, alice->h, 0, 0), ZEL_RC_SUCCESS);
  ASSERT_TRUE(pumpUntil({alice.get()}, [&] { return alice->lastEvent(ZEL_EVENT_CELL_END); }));
  // Two objects are seeded here, so seeding again at the restart would make four.
  EXPECT_EQ(alice->eventsOf(ZEL_EVENT_OBJECT).size(), 2u);
}

}  // namespace
}  // namespace e2e
