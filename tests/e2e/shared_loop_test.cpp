// SPDX-License-Identifier: Apache-2.0
// Many instances on one shared epoll back end, and clients that give up
// their universe connection once they live in a world.
#include <algorithm>
#include <string>

#include "harness.h"

namespace e2e {
namespace {

// Every client on the table is driven by waiting on the first one only.
bool pumpShared(Client& driver, const std::function<bool()>& cond, int ms = 8000) {
  return pumpUntil({&driver}, cond, ms);
}

bool allHave(const std::vector<std::unique_ptr<Client>>& clients, zel_callback_t c) {
  return std::all_of(clients.begin(), clients.end(),
                     [&](const std::unique_ptr<Client>& x) { return x->hasCallback(c); });
}

void expectAllSucceeded(const std::vector<std::unique_ptr<Client>>& clients, zel_callback_t c) {
  for (auto& x : clients) {
    ASSERT_TRUE(x->hasCallback(c)) << x->label;
    EXPECT_EQ(x->lastCallback(c)->result, ZEL_RC_SUCCESS) << x->label;
  }
}

using SharedLoopTest = ServerTest;

TEST_F(SharedLoopTest, InstancesOnOneTableLogInEnterAndChatThroughOneWait) {
  zel_net_config table{};
  ASSERT_EQ(Z(zel_net_epoll_init, &table), ZEL_RC_SUCCESS);
  {
    const std::vector<std::string> users = {"alice", "bob", "carol", "admin"};
    std::vector<std::unique_ptr<Client>> clients;
    for (const std::string& user : users) {
      clients.push_back(std::make_unique<Client>(user, &table));
      Client& c = *clients.back();
      for (zel_callback_t cb :
           {ZEL_CALLBACK_CONNECT_UNIVERSE, ZEL_CALLBACK_LOGIN, ZEL_CALLBACK_ENTER})
        c.recordOutcome(cb);
      ASSERT_EQ(c.connect(server), ZEL_RC_SUCCESS);
    }
    Client& driver = *clients.front();
    ASSERT_TRUE(
        pumpShared(driver, [&] { return allHave(clients, ZEL_CALLBACK_CONNECT_UNIVERSE); }));
    expectAllSucceeded(clients, ZEL_CALLBACK_CONNECT_UNIVERSE);
    for (std::size_t i = 0; i < users.size(); ++i)
      ASSERT_EQ(clients[i]->login(users[i]), ZEL_RC_SUCCESS);
    ASSERT_TRUE(pumpShared(driver, [&] { return allHave(clients, ZEL_CALLBACK_LOGIN); }));
    expectAllSucceeded(clients, ZEL_CALLBACK_LOGIN);
    // Half in the world over TLS, half in the plain one.
    for (std::size_t i = 0; i < clients.size(); ++i)
      ASSERT_EQ(Z(zel_enter, clients[i]->h, i % 2 == 0 ? kTlsWorld : kPlainWorld), ZEL_RC_SUCCESS);
    ASSERT_TRUE(pumpShared(driver, [&] { return allHave(clients, ZEL_CALLBACK_ENTER); }));
    expectAllSucceeded(clients, ZEL_CALLBACK_ENTER);

    for (auto& c : clients) {
      const std::string line = "hello from " + c->label;
      ASSERT_EQ(Z(zel_say, c->h, line.c_str()), ZEL_RC_SUCCESS);
    }
    // Each hears the two speakers of its own world, itself included.
    auto heard = [&](const Client& c, const std::string& speaker) {
      for (const Snapshot& s : c.eventsOf(ZEL_EVENT_CHAT))
        if (s.s(ZEL_CHAT_MESSAGE) == "hello from " + speaker) return true;
      return false;
    };
    ASSERT_TRUE(pumpShared(driver, [&] {
      for (std::size_t i = 0; i < clients.size(); ++i)
        for (std::size_t j = i % 2; j < clients.size(); j += 2)
          if (!heard(*clients[i], users[j])) return false;
      return true;
    }));
    for (std::size_t i = 0; i < clients.size(); ++i)
      for (std::size_t j = 1 - i % 2; j < clients.size(); j += 2)
        EXPECT_FALSE(heard(*clients[i], users[j])) << users[i] << " heard " << users[j];

    // Inside a handler run for one instance the shared loop cannot be
    // waited on for another: a wait fails, and so does a blocking call.
    auto late = std::make_unique<Client>("late", &table);
    int nestedWait = -1;
    int nestedConnect = -1;
    clients[1]->onEvent = [&](Client&, const Snapshot& s) {
      if (s.number != ZEL_EVENT_CHAT || nestedWait != -1) return;
      nestedWait = Z(zel_wait, clients[2]->h, 0);
      nestedConnect = late->connect(server);
    };
    ASSERT_EQ(Z(zel_say, clients[3]->h, "wake bob"), ZEL_RC_SUCCESS);
    ASSERT_TRUE(pumpShared(driver, [&] { return nestedWait != -1; }));
    clients[1]->onEvent = nullptr;
    EXPECT_EQ(nestedWait, ZEL_RC_CONNECTION_ERROR);
    EXPECT_EQ(nestedConnect, ZEL_RC_CONNECTION_ERROR);
    // The loop goes on for everyone afterwards.
    ASSERT_EQ(Z(zel_say, clients[0]->h, "still here"), ZEL_RC_SUCCESS);
    ASSERT_TRUE(pumpShared(driver, [&] {
      auto* s = clients[2]->lastEvent(ZEL_EVENT_CHAT);
      return s && s->s(ZEL_CHAT_MESSAGE) == "still here";
    }));
    late.reset();
    clients.clear();
  }
  Z(zel_net_epoll_destroy, &table);
  EXPECT_EQ(table.context, nullptr);
}

// A client that lives in its world lets its universe connection go; its
// world session carries on, and only universe requests are refused.
TEST_F(SharedLoopTest, WorldSessionOutlivesTheUniverseConnection) {
  zel_net_config table{};
  ASSERT_EQ(Z(zel_net_epoll_init, &table), ZEL_RC_SUCCESS);
  {
    auto alice = std::make_unique<Client>("alice", &table);
    ASSERT_EQ(alice->connect(server), ZEL_RC_SUCCESS);
    ASSERT_EQ(alice->login("alice"), ZEL_RC_SUCCESS);
    ASSERT_EQ(Z(zel_enter, alice->h, kTlsWorld), ZEL_RC_SUCCESS);
    auto bob = inWorld("bob", kTlsWorld);
    const std::vector<Client*> both = {alice.get(), bob.get()};

    EXPECT_EQ(Z(zel_disconnect_universe, nullptr), ZEL_RC_INVALID_INDEX);
    ASSERT_EQ(Z(zel_disconnect_universe, alice->h), ZEL_RC_SUCCESS);
    EXPECT_EQ(Z(zel_disconnect_universe, alice->h), ZEL_RC_NOT_IN_UNIVERSE);
    EXPECT_EQ(Z(zel_world_list, alice->h, 0), ZEL_RC_NOT_IN_UNIVERSE);
    EXPECT_EQ(Z(zel_friends_get, alice->h), ZEL_RC_NOT_IN_UNIVERSE);
    EXPECT_EQ(Z(zel_user_attributes_by_id, alice->h, bob->userId()), ZEL_RC_NOT_IN_UNIVERSE);
    EXPECT_EQ(alice->login("alice"), ZEL_RC_NOT_IN_UNIVERSE);

    // Past the server's keep-alive and sweep intervals, and no event about it.
    pumpFor(both, 2500);
    EXPECT_EQ(alice->lastEvent(ZEL_EVENT_UNIVERSE_DISCONNECT), nullptr);
    EXPECT_EQ(alice->lastEvent(ZEL_EVENT_WORLD_DISCONNECT), nullptr);
    EXPECT_EQ(bob->lastEvent(ZEL_EVENT_AVATAR_DELETE), nullptr);

    ASSERT_EQ(Z(zel_say, alice->h, "no universe needed"), ZEL_RC_SUCCESS);
    ASSERT_TRUE(pumpUntil(both, [&] {
      auto* s = bob->lastEvent(ZEL_EVENT_CHAT);
      return s && s->s(ZEL_CHAT_MESSAGE) == "no universe needed";
    }));
    EXPECT_EQ(bob->lastEvent(ZEL_EVENT_CHAT)->i(ZEL_AVATAR_SESSION), alice->session());

    Z(zel_string_set, alice->h, ZEL_OBJECT_MODEL, "buoy.rwx");
    Z(zel_string_set, alice->h, ZEL_OBJECT_DESCRIPTION, "built without a universe");
    Z(zel_double_set, alice->h, ZEL_OBJECT_X, 3.0);
    ASSERT_EQ(Z(zel_object_add, alice->h), ZEL_RC_SUCCESS);
    ASSERT_TRUE(pumpUntil(both, [&] {
      return alice->hasCallback(ZEL_CALLBACK_OBJECT_ADD) && bob->lastEvent(ZEL_EVENT_OBJECT);
    }));
    EXPECT_EQ(alice->lastCallback(ZEL_CALLBACK_OBJECT_ADD)->result, ZEL_RC_SUCCESS);
    EXPECT_EQ(bob->lastEvent(ZEL_EVENT_OBJECT)->s(ZEL_OBJECT_DESCRIPTION),
              "built without a universe");
    EXPECT_EQ(bob->lastEvent(ZEL_EVENT_OBJECT)->i(ZEL_OBJECT_OWNER), alice->userId());
    alice.reset();
  }
  Z(zel_net_epoll_destroy, &table);
}

// Let go from inside a handler of the universe connection itself.
TEST_F(SharedLoopTest, UniverseReleasedFromItsOwnHandler) {
  auto carol = inWorld("carol", kPlainWorld);
  int released = -1;
  carol->onEvent = [&](Client& c, const Snapshot& s) {
    if (s.number == ZEL_EVENT_USER_ATTRIBUTES && released == -1)
      released = Z(zel_disconnect_universe, c.h);
  };
  ASSERT_EQ(Z(zel_user_attributes_by_id, carol->h, carol->userId()), ZEL_RC_SUCCESS);
  ASSERT_TRUE(pumpUntil({carol.get()}, [&] { return released != -1; }));
  EXPECT_EQ(released, ZEL_RC_SUCCESS);
  EXPECT_EQ(Z(zel_user_attributes_by_id, carol->h, carol->userId()), ZEL_RC_NOT_IN_UNIVERSE);
  ASSERT_EQ(Z(zel_say, carol->h, "alone"), ZEL_RC_SUCCESS);
  ASSERT_TRUE(pumpUntil({carol.get()}, [&] {
    auto* s = carol->lastEvent(ZEL_EVENT_CHAT);
    return s && s->s(ZEL_CHAT_MESSAGE) == "alone";
  }));
}

}  // namespace
}  // namespace e2e
