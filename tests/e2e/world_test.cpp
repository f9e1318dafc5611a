// SPDX-License-Identifier: Apache-2.0
// World features against the development server, over its TLS world and its
// plain world: avatars, chat and the other messages between users, objects,
// cells, terrain, settings and permissions.
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "harness.h"

namespace e2e {
namespace {

using WorldTest = ServerTest;

// Searches the whole list of recorded chat events, so a line still counts when others have come
// after it. The match is on the full text, byte for byte. A line said earlier keeps matching until
// the client is cleared, so a test that waits twice needs two different texts.
bool hasChat(const Client& c, const std::string& text) {
  for (auto& e : c.eventsOf(ZEL_EVENT_CHAT))
    if (e.s(ZEL_CHAT_MESSAGE) == text) return true;
  return false;
}

// A chat line sent after a request arrives after anything the request
// caused, so its arrival proves that nothing else came.
void barrier(Client& speaker, const std::vector<Client*>& all, const std::string& text) {
  // A failing ASSERT returns from this helper alone, so the calling test carries on, already
  // marked as failed. Such macros also require the function to return void.
  ASSERT_EQ(Z(zel_say, speaker.h, text.c_str()), ZEL_RC_SUCCESS);
  // Waits until every listed client has the line, the speaker included, since a speaker hears its
  // own chat. Order holds per receiver, so one client having the line says nothing about what
  // another has still to receive.
  ASSERT_TRUE(pumpUntil(all, [&] {
    for (auto* c : all)
      if (!hasChat(*c, text)) return false;
    return true;
  }));
}

TEST_F(WorldTest, AvatarsAppearMoveAndLeaveInBothWorlds) {
  // The whole scenario runs once per world with new clients each time, so nothing recorded in the
  // first round can satisfy a wait in the second.
  for (const char* world : {kTlsWorld, kPlainWorld}) {
    SCOPED_TRACE(world);
    auto alice = inWorld("alice", world);
    ASSERT_GT(alice->session(), 0);
    // The world's settings come first, closed by a settings-changed event.
    ASSERT_TRUE(pumpUntil({alice.get()},
                          [&] { return alice->lastEvent(ZEL_EVENT_WORLD_SETTINGS_CHANGED); }));
    // Gathers the settings by key, a later event replacing an earlier one with the same key.
    // Waiting for the closing event first means the set is complete here.
    std::map<std::string, std::string> settings;
    for (auto& e : alice->eventsOf(ZEL_EVENT_WORLD_SETTING))
      settings[e.s(ZEL_WORLD_SETTING_KEY)] = e.s(ZEL_WORLD_SETTING_VALUE);
    // The world name is compared as a std::string, because comparing two char pointers would
    // compare addresses. If the setting never came, operator[] yields an empty string and the
    // check fails on that.
    EXPECT_EQ(settings["welcome"],
              world == std::string(kTlsWorld) ? "Welcome to the harbour" : "Welcome to the meadow");
    // Tests for presence through count, since operator[] would insert the missing key and hide its
    // absence.
    EXPECT_EQ(settings.count("cell_object_limit"), 1u);

    auto bob = inWorld("bob", world);
    ASSERT_GT(bob->session(), 0);
    EXPECT_NE(bob->session(), alice->session());
    // Both directions are needed: alice is told of the newcomer, and bob is told of the avatar
    // that was there before him.
    ASSERT_TRUE(pumpUntil({alice.get(), bob.get()}, [&] {
      return alice->lastEvent(ZEL_EVENT_AVATAR_ADD) && bob->lastEvent(ZEL_EVENT_AVATAR_ADD);
    }));
    const Snapshot& seen = *alice->lastEvent(ZEL_EVENT_AVATAR_ADD);
    EXPECT_EQ(seen.i(ZEL_AVATAR_SESSION), bob->session());
    EXPECT_EQ(seen.s(ZEL_AVATAR_NAME), "bob-av");
    EXPECT_EQ(seen.i(ZEL_USER_ID), bob->userId());
    EXPECT_EQ(seen.s(ZEL_AVATAR_APPLICATION_NAME), "zel-e2e");
    EXPECT_EQ(seen.s(ZEL_AVATAR_APPLICATION_VERSION), "bob");
    EXPECT_EQ(bob->lastEvent(ZEL_EVENT_AVATAR_ADD)->i(ZEL_AVATAR_SESSION), alice->session());
    EXPECT_EQ(bob->lastEvent(ZEL_EVENT_AVATAR_ADD)->s(ZEL_AVATAR_NAME), "alice-av");

    // The typed getters agree with each other inside the handler.
    float yawSeen = 0, pitchSeen = 0;
    double xSeen = 0;
    int typeSeen = 0;
    const char* nameSeen = nullptr;
    std::string nameCopy;
    // The handler runs while the pump below delivers events, when the instance's attributes still
    // hold the values of the current one. It captures the locals above by reference, so it is
    // taken off again before they go out of scope at the end of the round.
    alice->onEvent = [&](Client& c, const Snapshot& e) {
      if (e.number != ZEL_EVENT_AVATAR_CHANGE) return;
      EXPECT_EQ(Z(zel_float_get, c.h, ZEL_AVATAR_YAW, &yawSeen), ZEL_RC_SUCCESS);
      EXPECT_EQ(Z(zel_float_get, c.h, ZEL_AVATAR_PITCH, &pitchSeen), ZEL_RC_SUCCESS);
      EXPECT_EQ(Z(zel_double_get, c.h, ZEL_AVATAR_X, &xSeen), ZEL_RC_SUCCESS);
      EXPECT_EQ(Z(zel_int_get, c.h, ZEL_AVATAR_TYPE, &typeSeen), ZEL_RC_SUCCESS);
      EXPECT_EQ(Z(zel_float, c.h, ZEL_AVATAR_Z), -4.5f);
      EXPECT_EQ(Z(zel_string_get, c.h, ZEL_AVATAR_NAME, &nameSeen), ZEL_RC_SUCCESS);
      // Copies the text while the event is being handled. The pointer leads to text that may not
      // outlast the handler, as text attributes are emptied after an event.
      if (nameSeen) nameCopy = nameSeen;
    };
    // All these numbers are exact in binary, even as float, so the checks can demand equality.
    // Some coordinates are set as double and others as float, to cover both setters.
    Z(zel_double_set, bob->h, ZEL_MY_X, 12.5);
    Z(zel_double_set, bob->h, ZEL_MY_Y, 0.25);
    Z(zel_float_set, bob->h, ZEL_MY_Z, -4.5f);
    Z(zel_float_set, bob->h, ZEL_MY_YAW, 135.5f);
    Z(zel_float_set, bob->h, ZEL_MY_PITCH, -20.25f);
    Z(zel_int_set, bob->h, ZEL_MY_TYPE, 3);
    // The attributes set above go out together with this call, so alice gets a single change event
    // that carries them all.
    ASSERT_EQ(Z(zel_state_change, bob->h), ZEL_RC_SUCCESS);
    ASSERT_TRUE(pumpUntil({alice.get(), bob.get()},
                          [&] { return alice->lastEvent(ZEL_EVENT_AVATAR_CHANGE); }));
    const Snapshot& moved = *alice->lastEvent(ZEL_EVENT_AVATAR_CHANGE);
    EXPECT_EQ(moved.i(ZEL_AVATAR_SESSION), bob->session());
    EXPECT_DOUBLE_EQ(moved.f(ZEL_AVATAR_X), 12.5);
    EXPECT_DOUBLE_EQ(moved.f(ZEL_AVATAR_Y), 0.25);
    EXPECT_DOUBLE_EQ(moved.f(ZEL_AVATAR_Z), -4.5);
    // These values were fetched by the typed getters inside the handler, while the checks above
    // read the recorded snapshot. Both views must show the same move.
    EXPECT_EQ(yawSeen, 135.5f);
    EXPECT_EQ(pitchSeen, -20.25f);
    EXPECT_EQ(xSeen, 12.5);
    EXPECT_EQ(typeSeen, 3);
    EXPECT_EQ(nameCopy, "bob-av");
    EXPECT_EQ(bob->lastEvent(ZEL_EVENT_AVATAR_CHANGE), nullptr) << "moves go to the others only";
    alice->onEvent = nullptr;

    // A newcomer sees bob where he stands now.
    auto carol = inWorld("carol", world);
    // Carol is told of alice as well as bob, and the order is not assumed, so the search goes
    // through all the add events instead of taking the last.
    ASSERT_TRUE(pumpUntil({carol.get()}, [&] {
      for (auto& e : carol->eventsOf(ZEL_EVENT_AVATAR_ADD))
        if (e.i(ZEL_AVATAR_SESSION) == bob->session()) return true;
      return false;
    }));
    for (auto& e : carol->eventsOf(ZEL_EVENT_AVATAR_ADD)) {
      if (e.i(ZEL_AVATAR_SESSION) != bob->session()) continue;
      EXPECT_DOUBLE_EQ(e.f(ZEL_AVATAR_X), 12.5);
      EXPECT_DOUBLE_EQ(e.f(ZEL_AVATAR_YAW), 135.5);
      EXPECT_DOUBLE_EQ(e.f(ZEL_AVATAR_PITCH), -20.25);
      EXPECT_EQ(e.i(ZEL_AVATAR_TYPE), 3);
    }
    // Destroying the client takes carol out of the world, which alice sees as a deleted avatar.
    carol.reset();
    ASSERT_TRUE(
        pumpUntil({alice.get()}, [&] { return alice->lastEvent(ZEL_EVENT_AVATAR_DELETE); }));
    // Drops carol's delete event. Otherwise the next wait for a delete would be met by it at once,
    // before bob's had come.
    alice->clear();

    ASSERT_EQ(Z(zel_leave, bob->h), ZEL_RC_SUCCESS);
    // Once bob is out, the calls themselves report it, so no pumping is needed to learn the
    // result.
    EXPECT_EQ(Z(zel_leave, bob->h), ZEL_RC_NOT_IN_WORLD);
    EXPECT_EQ(Z(zel_say, bob->h, "gone"), ZEL_RC_NOT_IN_WORLD);
    ASSERT_TRUE(
        pumpUntil({alice.get()}, [&] { return alice->lastEvent(ZEL_EVENT_AVATAR_DELETE); }));
    // The session is read after bob has left, so the client must still report the number he had in
    // the world.
    EXPECT_EQ(alice->lastEvent(ZEL_EVENT_AVATAR_DELETE)->i(ZEL_AVATAR_SESSION), bob->session());
    EXPECT_EQ(alice->lastEvent(ZEL_EVENT_AVATAR_DELETE)->s(ZEL_AVATAR_NAME), "bob-av");
  }
}

TEST_F(WorldTest, EnteringAnotherWorldReplacesTheFirst) {
  auto alice = inWorld("alice", kTlsWorld);
  auto bob = inWorld("bob", kTlsWorld);
  ASSERT_TRUE(
      pumpUntil({alice.get(), bob.get()}, [&] { return alice->lastEvent(ZEL_EVENT_AVATAR_ADD); }));
  // An unknown world is refused in the result of the call itself, while bob is still connected and
  // able to try another.
  EXPECT_EQ(Z(zel_enter, bob->h, "Atlantis"), ZEL_RC_ENTER_REFUSED);
  ASSERT_EQ(Z(zel_enter, bob->h, "meadow"), ZEL_RC_SUCCESS) << "world names are not case-sensitive";
  ASSERT_TRUE(pumpUntil({alice.get(), bob.get()},
                        [&] { return alice->lastEvent(ZEL_EVENT_AVATAR_DELETE); }));
  // The old session number comes from alice's record of bob's arrival, because bob's own session
  // now belongs to the other world.
  const int firstSession = alice->lastEvent(ZEL_EVENT_AVATAR_ADD)->i(ZEL_AVATAR_SESSION);
  EXPECT_EQ(alice->lastEvent(ZEL_EVENT_AVATAR_DELETE)->i(ZEL_AVATAR_SESSION), firstSession);

  // Leaving and coming back makes a new session that speaks as before.
  ASSERT_EQ(Z(zel_leave, bob->h), ZEL_RC_SUCCESS);
  // With the earlier events gone, an add event found below can stem only from bob's return.
  alice->clear();
  ASSERT_EQ(Z(zel_enter, bob->h, kTlsWorld), ZEL_RC_SUCCESS);
  EXPECT_NE(bob->session(), firstSession);
  ASSERT_EQ(Z(zel_say, bob->h, "back again"), ZEL_RC_SUCCESS);
  // Waiting for the chat line also covers the add event checked next: an avatar must be announced
  // before it speaks, so the add has to be there by now.
  ASSERT_TRUE(pumpUntil({alice.get(), bob.get()}, [&] { return hasChat(*alice, "back again"); }));
  ASSERT_NE(alice->lastEvent(ZEL_EVENT_AVATAR_ADD), nullptr);
  EXPECT_EQ(alice->lastEvent(ZEL_EVENT_AVATAR_ADD)->i(ZEL_AVATAR_SESSION), bob->session());
  EXPECT_EQ(alice->lastEvent(ZEL_EVENT_CHAT)->i(ZEL_AVATAR_SESSION), bob->session());
}

// Connecting again drops the world as well, and the instance can then be
// someone else entirely.
TEST_F(WorldTest, ConnectingAgainReplacesBothConnections) {
  auto alice = inWorld("alice", kTlsWorld);
  auto bob = inWorld("bob", kTlsWorld);
  ASSERT_TRUE(
      pumpUntil({alice.get(), bob.get()}, [&] { return alice->lastEvent(ZEL_EVENT_AVATAR_ADD); }));
  // Kept in a local because connecting again replaces the state from which the client reports its
  // session.
  const int bobSession = bob->session();

  // Connects on the same handle without leaving the world or logging out first. Bob's place in the
  // world goes with the old connection, so the next chat call fails at once.
  ASSERT_EQ(bob->connect(server), ZEL_RC_SUCCESS);
  EXPECT_EQ(Z(zel_say, bob->h, "still here?"), ZEL_RC_NOT_IN_WORLD);
  ASSERT_TRUE(pumpUntil({alice.get(), bob.get()},
                        [&] { return alice->lastEvent(ZEL_EVENT_AVATAR_DELETE); }));
  EXPECT_EQ(alice->lastEvent(ZEL_EVENT_AVATAR_DELETE)->i(ZEL_AVATAR_SESSION), bobSession);
  EXPECT_EQ(bob->lastEvent(ZEL_EVENT_WORLD_DISCONNECT), nullptr)
      << "a replaced connection is not a loss";

  ASSERT_EQ(bob->login("carol"), ZEL_RC_SUCCESS);
  // The instance's own attributes must follow the new login instead of keeping bob's name.
  EXPECT_STREQ(Z(zel_string, bob->h, ZEL_MY_NAME), "carol-av");
  ASSERT_EQ(Z(zel_enter, bob->h, kTlsWorld), ZEL_RC_SUCCESS);
  ASSERT_TRUE(pumpUntil({alice.get(), bob.get()}, [&] {
    // Alice was not cleared, so her last add event is bob's at first. Waiting for any add event
    // would end too early, hence the comparison of the name.
    auto* e = alice->lastEvent(ZEL_EVENT_AVATAR_ADD);
    return e && e->s(ZEL_AVATAR_NAME) == "carol-av";
  }));
}

TEST_F(WorldTest, ChatConsoleUrlsClicksAndTeleportsReachTheirTarget) {
  // Meadow: bob owns it and everyone may use the console.
  auto alice = inWorld("alice", kPlainWorld);
  auto bob = inWorld("bob", kPlainWorld);
  // Plain pointers borrowed from the clients above, which must outlive every pump that uses this
  // list.
  const std::vector<Client*> both = {alice.get(), bob.get()};

  ASSERT_EQ(Z(zel_say, alice->h, "hello there"), ZEL_RC_SUCCESS);
  // Alice must receive her own line too, so both clients are awaited before either one's event is
  // read.
  ASSERT_TRUE(pumpUntil(
      both, [&] { return hasChat(*alice, "hello there") && hasChat(*bob, "hello there"); }));
  for (Client* c : both) {
    const Snapshot& e = *c->lastEvent(ZEL_EVENT_CHAT);
    EXPECT_EQ(e.s(ZEL_AVATAR_NAME), "alice-av") << c->label;
    EXPECT_EQ(e.i(ZEL_AVATAR_SESSION), alice->session()) << c->label;
    EXPECT_EQ(e.i(ZEL_CHAT_TYPE), 0) << c->label;
  }
  EXPECT_EQ(Z(zel_string, alice->h, ZEL_CHAT_MESSAGE), std::string()) << "emptied after the event";
  // One byte over the limit. The call refuses the text itself, so nothing has to be pumped.
  EXPECT_EQ(Z(zel_say, alice->h, std::string(256, 'x').c_str()), ZEL_RC_STRING_TOO_LONG);
  // The longest line and bytes outside ASCII arrive unchanged.
  const std::string longest = "h\xc3\xa9llo \xe2\x9c\x93 " + std::string(255 - 11, 'y');
  // The start takes 11 bytes though it is 8 characters: h, two bytes for the accented e, llo, a
  // space, three bytes for the tick and a space. With 244 times y that makes 255 bytes, which
  // shows that the limit counts bytes.
  ASSERT_EQ(longest.size(), 255u);
  ASSERT_EQ(Z(zel_say, alice->h, longest.c_str()), ZEL_RC_SUCCESS);
  ASSERT_TRUE(pumpUntil(both, [&] { return hasChat(*bob, longest); }));

  // Session 0 names no single receiver, and alice gets the line. The given name stands where a
  // speaker's avatar name would, and the chat type is 1 instead of the 0 of an ordinary line.
  ASSERT_EQ(Z(zel_console_message, bob->h, 0, "Herald", "the gates close", 2, 10, 200, 0x130),
            ZEL_RC_SUCCESS);
  ASSERT_TRUE(pumpUntil(both, [&] { return hasChat(*alice, "the gates close"); }));
  const Snapshot& console = *alice->lastEvent(ZEL_EVENT_CHAT);
  EXPECT_EQ(console.i(ZEL_CHAT_TYPE), 1);
  EXPECT_EQ(console.s(ZEL_AVATAR_NAME), "Herald");
  EXPECT_EQ(console.i(ZEL_CHAT_EFFECTS), 2);
  EXPECT_EQ(console.i(ZEL_CHAT_COLOR_RED), 10);
  EXPECT_EQ(console.i(ZEL_CHAT_COLOR_GREEN), 200);
  // 0x130 is 304, and 304 - 256 leaves 48, which is 0x30.
  EXPECT_EQ(console.i(ZEL_CHAT_COLOR_BLUE), 0x30) << "colours travel as their low byte";

  const std::string url =
      "https://example.invalid/" + std::string(1500, 'u');  // beyond one short string
  // The address is 24 + 1500 = 1524 bytes, far beyond the 255 of a chat line, and must arrive
  // uncut. The 2049 bytes tried further down are refused by the call.
  ASSERT_EQ(Z(zel_url_send, alice->h, bob->session(), url.c_str(), 2), ZEL_RC_SUCCESS);
  ASSERT_TRUE(pumpUntil(both, [&] { return bob->lastEvent(ZEL_EVENT_URL); }));
  EXPECT_EQ(bob->lastEvent(ZEL_EVENT_URL)->s(ZEL_URL), url);
  EXPECT_EQ(bob->lastEvent(ZEL_EVENT_URL)->i(ZEL_URL_TARGET), 2);
  EXPECT_EQ(bob->lastEvent(ZEL_EVENT_URL)->i(ZEL_AVATAR_SESSION), alice->session());
  EXPECT_EQ(Z(zel_url_send, alice->h, 0, std::string(2049, 'u').c_str(), 0),
            ZEL_RC_STRING_TOO_LONG);

  // The click call takes only a session, so the point that was hit travels through these
  // attributes and has to be set beforehand.
  Z(zel_float_set, alice->h, ZEL_CLICK_HIT_X, 1.5f);
  Z(zel_float_set, alice->h, ZEL_CLICK_HIT_Y, 2.5f);
  Z(zel_float_set, alice->h, ZEL_CLICK_HIT_Z, -3.5f);
  ASSERT_EQ(Z(zel_avatar_click, alice->h, bob->session()), ZEL_RC_SUCCESS);
  ASSERT_TRUE(pumpUntil(both, [&] { return bob->lastEvent(ZEL_EVENT_AVATAR_CLICK); }));
  const Snapshot& click = *bob->lastEvent(ZEL_EVENT_AVATAR_CLICK);
  // The event names both sides: the avatar session is the one who clicked and the clicked session
  // is the one who was hit.
  EXPECT_EQ(click.i(ZEL_AVATAR_SESSION), alice->session());
  EXPECT_EQ(click.i(ZEL_CLICKED_SESSION), bob->session());
  EXPECT_DOUBLE_EQ(click.f(ZEL_CLICK_HIT_X), 1.5);
  EXPECT_DOUBLE_EQ(click.f(ZEL_CLICK_HIT_Y), 2.5);
  EXPECT_DOUBLE_EQ(click.f(ZEL_CLICK_HIT_Z), -3.5);

  // The owner may move others; alice may not.
  ASSERT_EQ(
      Z(zel_teleport_avatar, bob->h, alice->session(), kTlsWorld, 5.0f, 6.0f, 7.0f, 30.0f, 15.0f),
      0);
  // The target is told through an event that holds the destination and the angles. The avatar
  // session in it is the sender's, not that of the one being moved.
  ASSERT_TRUE(pumpUntil(both, [&] { return alice->lastEvent(ZEL_EVENT_TELEPORT); }));
  const Snapshot& tp = *alice->lastEvent(ZEL_EVENT_TELEPORT);
  EXPECT_EQ(tp.i(ZEL_AVATAR_SESSION), bob->session());
  EXPECT_EQ(tp.s(ZEL_TELEPORT_WORLD), kTlsWorld);
  EXPECT_DOUBLE_EQ(tp.f(ZEL_TELEPORT_X), 5.0);
  EXPECT_DOUBLE_EQ(tp.f(ZEL_TELEPORT_Y), 6.0);
  EXPECT_DOUBLE_EQ(tp.f(ZEL_TELEPORT_Z), 7.0);
  EXPECT_DOUBLE_EQ(tp.f(ZEL_TELEPORT_YAW), 30.0);
  EXPECT_DOUBLE_EQ(tp.f(ZEL_TELEPORT_PITCH), 15.0);

  // The call returns 0 although the request will be refused, since its result says only that it
  // was sent. The refusal brings no answer either, so the barrier is what shows that bob was left
  // alone. Alice speaks it herself to put it behind her own request.
  ASSERT_EQ(Z(zel_teleport_avatar, alice->h, bob->session(), kPlainWorld, 1, 1, 1, 0, 0), 0);
  barrier(*alice, both, "after the refused teleport");
  EXPECT_EQ(bob->lastEvent(ZEL_EVENT_TELEPORT), nullptr);
}

TEST_F(WorldTest, ConsoleNeedsItsPermission) {
  // Harbour grants the console to nobody but its owner alice.
  auto alice = inWorld("alice", kTlsWorld);
  auto bob = inWorld("bob", kTlsWorld);
  const std::vector<Client*> both = {alice.get(), bob.get()};
  // Bob's call returns 0 as well, without the right. Whether a console line was let through can be
  // seen only by who receives it.
  ASSERT_EQ(Z(zel_console_message, bob->h, alice->session(), nullptr, "from bob", 0, 1, 2, 3), 0);
  ASSERT_EQ(
      Z(zel_console_message, alice->h, bob->session(), "Harbourmaster", "from alice", 1, 4, 5, 6),
      0);
  barrier(*alice, both, "after the consoles");
  EXPECT_FALSE(hasChat(*alice, "from bob"));
  // Alice sent this line before her barrier line, so it must already have reached bob when the
  // barrier returned.
  EXPECT_TRUE(hasChat(*bob, "from alice"));
  EXPECT_FALSE(hasChat(*alice, "from alice"))
      << "a console line for one session reaches only that one";
}

// Object attributes for one request.
struct ObjectFields {
  // The data is arbitrary bytes in a std::string, which keeps its own length and may therefore
  // contain zero bytes.
  std::string model, description, action, data;
  double x, y, z;
  int type;
};

// Fills the attributes of the client instance, which the add, change and load calls then take
// their values from. Object id, owner, time and reference number are not touched, so a test that
// needs them sets them after this call.
void setObject(Client& c, const ObjectFields& o) {
  Z(zel_string_set, c.h, ZEL_OBJECT_MODEL, o.model.c_str());
  Z(zel_string_set, c.h, ZEL_OBJECT_DESCRIPTION, o.description.c_str());
  Z(zel_string_set, c.h, ZEL_OBJECT_ACTION, o.action.c_str());
  // The size goes along with the pointer, because the data may contain zero bytes and has no end
  // mark as the texts have.
  Z(zel_data_set, c.h, ZEL_OBJECT_DATA, static_cast<int>(o.data.size()), o.data.data());
  Z(zel_double_set, c.h, ZEL_OBJECT_X, o.x);
  Z(zel_double_set, c.h, ZEL_OBJECT_Y, o.y);
  Z(zel_double_set, c.h, ZEL_OBJECT_Z, o.z);
  // The rotation is the same for every object, 90 about the y axis, and expectObject checks it
  // against these constants. Change both places together.
  Z(zel_float_set, c.h, ZEL_OBJECT_ROTATION_X, 0.0f);
  Z(zel_float_set, c.h, ZEL_OBJECT_ROTATION_Y, 1.0f);
  Z(zel_float_set, c.h, ZEL_OBJECT_ROTATION_Z, 0.0f);
  Z(zel_float_set, c.h, ZEL_OBJECT_ROTATION_ANGLE, 90.0f);
  Z(zel_int_set, c.h, ZEL_OBJECT_TYPE, o.type);
}

// Compares an event or callback with the fields given to setObject. The checks are not fatal, so
// one run reports every field that differs.
void expectObject(const Snapshot& e, const ObjectFields& o) {
  EXPECT_EQ(e.s(ZEL_OBJECT_MODEL), o.model);
  EXPECT_EQ(e.s(ZEL_OBJECT_DESCRIPTION), o.description);
  EXPECT_EQ(e.s(ZEL_OBJECT_ACTION), o.action);
  EXPECT_EQ(e.data[ZEL_OBJECT_DATA], o.data);
  EXPECT_DOUBLE_EQ(e.f(ZEL_OBJECT_X), o.x);
  EXPECT_DOUBLE_EQ(e.f(ZEL_OBJECT_Y), o.y);
  EXPECT_DOUBLE_EQ(e.f(ZEL_OBJECT_Z), o.z);
  EXPECT_DOUBLE_EQ(e.f(ZEL_OBJECT_ROTATION_Y), 1.0);
  EXPECT_DOUBLE_EQ(e.f(ZEL_OBJECT_ROTATION_ANGLE), 90.0);
  EXPECT_EQ(e.i(ZEL_OBJECT_TYPE), o.type);
}

// Sends one object request and returns its callback.
Snapshot objectRequest(Client& c, const std::vector<Client*>& all, zel_callback_t cb,
                       const std::function<int()>& send) {
  // Removes older callbacks, so an answer to an earlier request of the same kind cannot be taken
  // for this one. Recorded events are kept, and callers can still look there for what the request
  // caused.
  c.callbacks.clear();
  // The result of the call says that the request went out. The server's verdict is in the result
  // of the returned snapshot. EXPECT is used because ASSERT cannot stand in a function that
  // returns a value.
  EXPECT_EQ(send(), ZEL_RC_SUCCESS);
  EXPECT_TRUE(pumpUntil(all, [&] { return c.hasCallback(cb); }));
  // Without an answer an empty snapshot is returned, and the failure has already been recorded by
  // the wait above.
  return c.hasCallback(cb) ? *c.lastCallback(cb) : Snapshot{};
}

TEST_F(WorldTest, ObjectsAreBuiltChangedAndDeletedForEveryone) {
  auto alice = inWorld("alice", kTlsWorld);
  auto bob = inWorld("bob", kTlsWorld);
  const std::vector<Client*> both = {alice.get(), bob.get()};
  // Taken before the object is built, as the base for checking its time stamp.
  const time_t now = time(nullptr);

  // The length 4 is given explicitly, because a string made from the literal alone would stop at
  // the zero byte and hold just one byte. The 0xff checks that high bytes pass unchanged.
  const ObjectFields boat{
      "boat.rwx", "a boat", "create color red", std::string("\x01\x00\xff\x7f", 4), 12.25, 1.5,
      4.75,       2};
  setObject(*alice, boat);
  // The reference number is the caller's own mark. It comes back in the callback, which lets an
  // answer be matched to its request.
  Z(zel_int_set, alice->h, ZEL_REFERENCE_NUMBER, 501);
  Snapshot r = objectRequest(*alice, both, ZEL_CALLBACK_OBJECT_ADD,
                             [&] { return Z(zel_object_add, alice->h); });
  ASSERT_EQ(r.result, ZEL_RC_SUCCESS);
  EXPECT_EQ(r.reference, 501);
  const int id = r.i(ZEL_OBJECT_ID);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(pumpUntil(both, [&] { return bob->lastEvent(ZEL_EVENT_OBJECT); }));
  const Snapshot seen = *bob->lastEvent(ZEL_EVENT_OBJECT);
  EXPECT_EQ(seen.i(ZEL_OBJECT_ID), id);
  expectObject(seen, boat);
  EXPECT_EQ(seen.i(ZEL_OBJECT_OWNER), alice->userId());
  // Leaves room for clocks that differ a little and for a slow run. With now at 1000, any time
  // from 995 to 1060 would pass.
  EXPECT_GE(seen.i(ZEL_OBJECT_TIME), now - 5);
  EXPECT_LE(seen.i(ZEL_OBJECT_TIME), now + 60);
  EXPECT_EQ(Z(zel_string, bob->h, ZEL_OBJECT_MODEL), std::string())
      << "texts are emptied after the event";

  // Differs from the first object in every field. Action and data are now empty, so a change that
  // took empty to mean keep the old value would fail in expectObject.
  const ObjectFields moved{"boat2.rwx", "a bigger boat", "", "", 22.5, 0, -8.0, 3};
  setObject(*alice, moved);
  // A change finds its object through the id attribute, whereas get and delete take the id as an
  // argument.
  Z(zel_int_set, alice->h, ZEL_OBJECT_ID, id);
  r = objectRequest(*alice, both, ZEL_CALLBACK_OBJECT_CHANGE,
                    [&] { return Z(zel_object_change, alice->h); });
  EXPECT_EQ(r.result, ZEL_RC_SUCCESS);
  EXPECT_EQ(r.i(ZEL_OBJECT_ID), id);
  ASSERT_TRUE(pumpUntil(both, [&] { return bob->lastEvent(ZEL_EVENT_OBJECT_CHANGE); }));
  EXPECT_EQ(bob->lastEvent(ZEL_EVENT_OBJECT_CHANGE)->i(ZEL_OBJECT_ID), id);
  expectObject(*bob->lastEvent(ZEL_EVENT_OBJECT_CHANGE), moved);
  EXPECT_EQ(bob->lastEvent(ZEL_EVENT_OBJECT_CHANGE)->i(ZEL_OBJECT_OWNER), alice->userId())
      << "a change keeps the owner";

  // Bob may build but not touch alice's work.
  r = objectRequest(*bob, both, ZEL_CALLBACK_OBJECT_GET,
                    [&] { return Z(zel_object_get, bob->h, id); });
  EXPECT_EQ(r.result, ZEL_RC_SUCCESS);
  EXPECT_EQ(r.i(ZEL_OBJECT_ID), id);
  expectObject(r, moved);
  EXPECT_EQ(r.i(ZEL_OBJECT_OWNER), alice->userId());
  // Bob sends a complete and valid object, the same one that could be added before, so the refusal
  // must come from the missing right.
  setObject(*bob, boat);
  Z(zel_int_set, bob->h, ZEL_OBJECT_ID, id);
  r = objectRequest(*bob, both, ZEL_CALLBACK_OBJECT_CHANGE,
                    [&] { return Z(zel_object_change, bob->h); });
  EXPECT_EQ(r.result, ZEL_RC_NOT_ALLOWED);
  r = objectRequest(*bob, both, ZEL_CALLBACK_OBJECT_DELETE,
                    [&] { return Z(zel_object_delete, bob->h, id); });
  EXPECT_EQ(r.result, ZEL_RC_NOT_ALLOWED);
  // The same attributes that were refused as a change are accepted as an add. The new object gets
  // an id of its own.
  r = objectRequest(*bob, both, ZEL_CALLBACK_OBJECT_ADD, [&] { return Z(zel_object_add, bob->h); });
  EXPECT_EQ(r.result, ZEL_RC_SUCCESS);
  EXPECT_NE(r.i(ZEL_OBJECT_ID), id);

  // The client sends even an infinite coordinate, as objectRequest expects the call to succeed.
  // The refusal arrives in the callback.
  Z(zel_double_set, alice->h, ZEL_OBJECT_X, std::numeric_limits<double>::infinity());
  r = objectRequest(*alice, both, ZEL_CALLBACK_OBJECT_ADD,
                    [&] { return Z(zel_object_add, alice->h); });
  EXPECT_EQ(r.result, ZEL_RC_OBJECT_REFUSED);

  r = objectRequest(*alice, both, ZEL_CALLBACK_OBJECT_DELETE,
                    [&] { return Z(zel_object_delete, alice->h, id); });
  EXPECT_EQ(r.result, ZEL_RC_SUCCESS);
  EXPECT_EQ(r.i(ZEL_OBJECT_ID), id);
  ASSERT_TRUE(pumpUntil(both, [&] { return bob->lastEvent(ZEL_EVENT_OBJECT_DELETE); }));
  EXPECT_EQ(bob->lastEvent(ZEL_EVENT_OBJECT_DELETE)->i(ZEL_OBJECT_ID), id);
  // The delete event carries the session of the one who deleted the object, here alice.
  EXPECT_EQ(bob->lastEvent(ZEL_EVENT_OBJECT_DELETE)->i(ZEL_AVATAR_SESSION), alice->session());
  // Deleting the same id again, and reading it, must both report that it is gone, which shows that
  // the object was really removed and not merely announced as such.
  r = objectRequest(*alice, both, ZEL_CALLBACK_OBJECT_DELETE,
                    [&] { return Z(zel_object_delete, alice->h, id); });
  EXPECT_EQ(r.result, ZEL_RC_NOT_FOUND);
  r = objectRequest(*bob, both, ZEL_CALLBACK_OBJECT_GET,
                    [&] { return Z(zel_object_get, bob->h, id); });
  EXPECT_EQ(r.result, ZEL_RC_NOT_FOUND);
}

TEST_F(WorldTest, LoadedObjectsKeepTheirOwnerAndTime) {
  auto alice = inWorld("alice", kTlsWorld);
  auto bob = inWorld("bob", kTlsWorld);
  const std::vector<Client*> both = {alice.get(), bob.get()};
  const ObjectFields statue{"statue.rwx", "loaded", "", "xyz", -15.5, 2, 33.25, 0};

  setObject(*alice, statue);
  // Unlike an add, which makes the caller the owner and stamps the current time, a load takes both
  // from the attributes. Alice may name bob as the owner here.
  Z(zel_int_set, alice->h, ZEL_OBJECT_OWNER, bob->userId());
  // Counted in seconds from 1970 this is less than twelve days, so it cannot be confused with the
  // present time if the server were to put in its own.
  Z(zel_int_set, alice->h, ZEL_OBJECT_TIME, 1000000);
  Snapshot r = objectRequest(*alice, both, ZEL_CALLBACK_OBJECT_LOAD,
                             [&] { return Z(zel_object_load, alice->h); });
  ASSERT_EQ(r.result, ZEL_RC_SUCCESS);
  const int id = r.i(ZEL_OBJECT_ID);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(pumpUntil(both, [&] { return bob->lastEvent(ZEL_EVENT_OBJECT); }));
  const Snapshot& e = *bob->lastEvent(ZEL_EVENT_OBJECT);
  EXPECT_EQ(e.i(ZEL_OBJECT_ID), id);
  expectObject(e, statue);
  EXPECT_EQ(e.i(ZEL_OBJECT_OWNER), bob->userId());
  EXPECT_EQ(e.i(ZEL_OBJECT_TIME), 1000000);

  // Loading for someone else needs edit_all, which bob lacks here.
  setObject(*bob, statue);
  // The object is otherwise the one that alice loaded, so what differs is who asks and for whom.
  Z(zel_int_set, bob->h, ZEL_OBJECT_OWNER, alice->userId());
  r = objectRequest(*bob, both, ZEL_CALLBACK_OBJECT_LOAD,
                    [&] { return Z(zel_object_load, bob->h); });
  EXPECT_EQ(r.result, ZEL_RC_NOT_ALLOWED);
}

TEST_F(WorldTest, ObjectClicksAndBumpsReachTheGivenSession) {
  auto alice = inWorld("alice", kPlainWorld);
  auto bob = inWorld("bob", kPlainWorld);
  auto carol = inWorld("carol", kPlainWorld);
  const std::vector<Client*> all = {alice.get(), bob.get(), carol.get()};
  setObject(*alice, {"bell.rwx", "", "", "", 3, 0, 3, 0});
  Snapshot r = objectRequest(*alice, all, ZEL_CALLBACK_OBJECT_ADD,
                             [&] { return Z(zel_object_add, alice->h); });
  ASSERT_EQ(r.result, ZEL_RC_SUCCESS);
  const int id = r.i(ZEL_OBJECT_ID);
  ASSERT_TRUE(pumpUntil(
      all, [&] { return carol->lastEvent(ZEL_EVENT_OBJECT) && bob->lastEvent(ZEL_EVENT_OBJECT); }));
  // Removes the events from entering and building, so the counts below cover just the clicks and
  // bumps.
  for (Client* c : all) c->clear();

  // Three ways to address an event: bob's session for this click and the bump begin, 0 for the
  // bump end, and then a click on an id that does not exist. The call accepts that last one too.
  ASSERT_EQ(Z(zel_object_click, alice->h, id, bob->session(), 0.5f, 1.5f, 2.5f), ZEL_RC_SUCCESS);
  ASSERT_EQ(Z(zel_object_bump_begin, alice->h, id, bob->session()), ZEL_RC_SUCCESS);
  ASSERT_EQ(Z(zel_object_bump_end, alice->h, id, 0), ZEL_RC_SUCCESS);  // 0: everyone else
  ASSERT_EQ(Z(zel_object_click, alice->h, id + 1000, 0, 0, 0, 0),
            ZEL_RC_SUCCESS);  // no such object
  // Alice sent all the clicks, so her line comes behind them. What has not arrived by now was not
  // passed on.
  barrier(*alice, all, "after the clicks");
  auto clicks = bob->eventsOf(ZEL_EVENT_OBJECT_CLICK);
  // Exactly one click also proves that the one on the missing object, sent to everyone, was
  // dropped. The check is fatal because the element is read next.
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].i(ZEL_OBJECT_ID), id);
  EXPECT_EQ(clicks[0].i(ZEL_AVATAR_SESSION), alice->session());
  EXPECT_EQ(clicks[0].s(ZEL_AVATAR_NAME), "alice-av");
  EXPECT_DOUBLE_EQ(clicks[0].f(ZEL_CLICK_HIT_X), 0.5);
  EXPECT_DOUBLE_EQ(clicks[0].f(ZEL_CLICK_HIT_Y), 1.5);
  EXPECT_DOUBLE_EQ(clicks[0].f(ZEL_CLICK_HIT_Z), 2.5);
  ASSERT_NE(bob->lastEvent(ZEL_EVENT_OBJECT_BUMP_BEGIN), nullptr);
  EXPECT_EQ(bob->lastEvent(ZEL_EVENT_OBJECT_BUMP_BEGIN)->i(ZEL_OBJECT_ID), id);
  EXPECT_EQ(bob->lastEvent(ZEL_EVENT_OBJECT_BUMP_BEGIN)->i(ZEL_AVATAR_SESSION), alice->session());
  for (Client* c : {bob.get(), carol.get()}) {
    ASSERT_NE(c->lastEvent(ZEL_EVENT_OBJECT_BUMP_END), nullptr) << c->label;
    EXPECT_EQ(c->lastEvent(ZEL_EVENT_OBJECT_BUMP_END)->i(ZEL_OBJECT_ID), id) << c->label;
  }
  // Carol must have neither the click meant for bob nor the one on the missing object.
  EXPECT_TRUE(carol->eventsOf(ZEL_EVENT_OBJECT_CLICK).empty());
  EXPECT_EQ(carol->lastEvent(ZEL_EVENT_OBJECT_BUMP_BEGIN), nullptr);
  // Session 0 leaves out the sender, so alice does not get her own bump back.
  EXPECT_EQ(alice->lastEvent(ZEL_EVENT_OBJECT_BUMP_END), nullptr);
}

struct CellAnswer {
  // A set, so neither the order in which objects arrive nor repeated models matter.
  std::set<std::string> models;
  // The starting values mark an answer that never came. Cells can have negative coordinates, and
  // -1 is even queried below, so the coordinates start at -999.
  int x = -999, z = -999, revision = -1, status = -1;
};

// Asks for one cell and collects the answer, a run of object events closed by a cell end event. A
// negative revision chooses the plain query; any other is sent as the revision the caller already
// holds.
CellAnswer queryCell(Client& c, int x, int z, int revision) {
  // Old object events have to go, as every object event recorded by the time of the cell end is
  // counted as part of this cell.
  c.clear();
  EXPECT_EQ(
      revision < 0 ? Z(zel_query_cell, c.h, x, z) : Z(zel_query_cell_revision, c.h, x, z, revision),
      ZEL_RC_SUCCESS);
  CellAnswer a;
  // If the end never comes, the failure is recorded and the starting values are returned. They
  // match no real cell, so the caller's checks fail as well.
  if (!pumpUntil({&c}, [&] { return c.lastEvent(ZEL_EVENT_CELL_END); })) {
    ADD_FAILURE() << "no cell end for " << x << "," << z;
    return a;
  }
  for (auto& e : c.eventsOf(ZEL_EVENT_OBJECT)) {
    a.models.insert(e.s(ZEL_OBJECT_MODEL));
    // Objects listed by a query carry session 0, as they are not the result of something a user
    // has just done.
    EXPECT_EQ(e.i(ZEL_AVATAR_SESSION), 0);
  }
  const Snapshot& end = *c.lastEvent(ZEL_EVENT_CELL_END);
  a.x = end.i(ZEL_CELL_X);
  a.z = end.i(ZEL_CELL_Z);
  a.revision = end.i(ZEL_CELL_REVISION);
  a.status = end.i(ZEL_CELL_STATUS);
  return a;
}

TEST_F(WorldTest, CellQueriesReturnTheObjectsOfACellOnlyWhenChanged) {
  auto carol = inWorld("carol", kTlsWorld);
  using Models = std::set<std::string>;
  struct Case {
    int x, z;
    Models models;
    int status;  // a cell never built in is at revision 0, as the query assumes
  };
  // The positions fit cells ten units wide and rounded down, not towards zero: x 31 gives 3, and z
  // -12 gives -2 where truncation would give -1. Status 0 comes with objects, and 1 means nothing
  // new since the revision asked about.
  const Case cases[] = {
      {0, 0, {"pier.rwx", "crate.rwx"}, 0},
      {3, -2, {"lighthouse.rwx"}, 0},  // x 31, z -12
      {-1, -1, {}, 1},
      {50, 50, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.z));
    CellAnswer a = queryCell(*carol, c.x, c.z, -1);
    EXPECT_EQ(a.models, c.models);
    EXPECT_EQ(a.x, c.x);
    EXPECT_EQ(a.z, c.z);
    EXPECT_EQ(a.status, c.status);
  }

  CellAnswer first = queryCell(*carol, 0, 0, -1);
  // Asks again with the revision just received. The cell still has its objects, but none may be
  // sent, and the status says so.
  CellAnswer same = queryCell(*carol, 0, 0, first.revision);
  EXPECT_TRUE(same.models.empty());
  EXPECT_EQ(same.status, 1) << "unchanged";
  EXPECT_EQ(same.revision, first.revision);

  // At 9.5 on both axes the object lies just inside cell 0,0, which ends at 10.
  setObject(*carol, {"buoy.rwx", "", "", "", 9.5, 0, 9.5, 0});
  Snapshot r = objectRequest(*carol, {carol.get()}, ZEL_CALLBACK_OBJECT_ADD,
                             [&] { return Z(zel_object_add, carol->h); });
  ASSERT_EQ(r.result, ZEL_RC_SUCCESS);
  // An outdated revision brings the whole cell again, the old objects along with the new one. A
  // single add raises the revision by exactly one, say from 4 to 5.
  CellAnswer after = queryCell(*carol, 0, 0, first.revision);
  EXPECT_EQ(after.models, (Models{"pier.rwx", "crate.rwx", "buoy.rwx"}));
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.revision, first.revision + 1);
}

struct Node {
  // Node coordinates count within a tile and run from 0 to 3 on both axes.
  int nodeX, nodeZ, revision;
  std::vector<zel_terrain_cell_t> cells;
};

// Sends the revisions held for the 16 nodes of a tile and returns the nodes that came back. The
// verdict goes out through result, which is -1 if no callback arrived.
std::vector<Node> queryTerrain(Client& c, int tileX, int tileZ, const int revision[4][4],
                               int* result) {
  c.clear();
  EXPECT_EQ(Z(zel_terrain_query, c.h, tileX, tileZ, revision), ZEL_RC_SUCCESS);
  EXPECT_TRUE(pumpUntil({&c}, [&] { return c.hasCallback(ZEL_CALLBACK_TERRAIN_QUERY); }));
  *result = c.hasCallback(ZEL_CALLBACK_TERRAIN_QUERY)
                ? c.lastCallback(ZEL_CALLBACK_TERRAIN_QUERY)->result
                : -1;
  std::vector<Node> nodes;
  // The callback closes the answer, so all its node events have been recorded by now. They are
  // kept in the order of arrival, which the tests check too.
  for (auto& e : c.eventsOf(ZEL_EVENT_TERRAIN_NODE)) {
    EXPECT_EQ(e.i(ZEL_TERRAIN_TILE_X), tileX);
    EXPECT_EQ(e.i(ZEL_TERRAIN_TILE_Z), tileZ);
    const std::string& block = e.data[ZEL_TERRAIN_NODE_DATA];
    // A node is 64 cells of 8 bytes each, which makes 512.
    EXPECT_EQ(block.size(), 512u);
    Node n{e.i(ZEL_TERRAIN_NODE_X), e.i(ZEL_TERRAIN_NODE_Z), e.i(ZEL_TERRAIN_NODE_REVISION), {}};
    // The cells must exist before bytes are copied into them. The copy is capped at 512 bytes, so
    // a longer block cannot run over the end, and after a shorter one the remaining cells stay
    // zero. The block has to have the memory layout of zel_terrain_cell_t.
    n.cells.resize(64);
    std::memcpy(n.cells.data(), block.data(), std::min<size_t>(block.size(), 512));
    nodes.push_back(n);
  }
  return nodes;
}

TEST_F(WorldTest, TerrainIsQueriedAndShapedByThoseAllowed) {
  auto alice = inWorld("alice", kTlsWorld);
  auto bob = inWorld("bob", kTlsWorld);      // granted terrain
  auto carol = inWorld("carol", kTlsWorld);  // not
  const std::vector<Client*> all = {alice.get(), bob.get(), carol.get()};

  // Revision 0 stands for a node that is not held, as stored nodes start at 1. All zeros therefore
  // asks for everything there is.
  const int none[4][4] = {};
  int result = -1;
  std::vector<Node> nodes = queryTerrain(*alice, 0, 0, none, &result);
  EXPECT_EQ(result, ZEL_RC_SUCCESS);
  // A tile has 16 nodes, but those that were never shaped are not sent. A tile without any, as
  // queried further down, still succeeds and comes back empty.
  ASSERT_EQ(nodes.size(), 2u);
  const struct {
    int nodeX;
    float height;
    unsigned short texture;
  } seeded[] = {{0, 0.5f, 2}, {1, 1.5f, 3}};
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(nodes[k].nodeX, seeded[k].nodeX);
    EXPECT_EQ(nodes[k].nodeZ, 0);
    EXPECT_GE(nodes[k].revision, 1);
    for (auto& cell : nodes[k].cells) {
      EXPECT_EQ(cell.height, seeded[k].height);
      EXPECT_EQ(cell.texture, seeded[k].texture);
      EXPECT_EQ(cell.reserved, 0);
    }
  }
  EXPECT_TRUE(queryTerrain(*alice, 7, -3, none, &result).empty());
  EXPECT_EQ(result, ZEL_RC_SUCCESS);

  zel_terrain_cell_t cells[64];
  // Gives each cell its own height and texture, so that swapped or shifted cells show. Heights run
  // from -4 at k = 0 to 11.75 at k = 63. The reserved field is filled with 0xffff to check that
  // the server does not pass it on.
  for (int k = 0; k < 64; ++k)
    cells[k] = {0.25f * static_cast<float>(k) - 4.0f, static_cast<unsigned short>(k * 3), 0xffff};
  // Sends the cells above for one node of tile 0,0 and returns the server's verdict, or -1 without
  // an answer. Only callbacks are cleared, so change events stay for the check that follows.
  auto nodeSet = [&](Client& c, int nodeX, int nodeZ) {
    c.callbacks.clear();
    EXPECT_EQ(Z(zel_terrain_node_set, c.h, 0, 0, nodeX, nodeZ, cells), ZEL_RC_SUCCESS);
    EXPECT_TRUE(pumpUntil(all, [&] { return c.hasCallback(ZEL_CALLBACK_TERRAIN_NODE_SET); }));
    return c.hasCallback(ZEL_CALLBACK_TERRAIN_NODE_SET)
               ? c.lastCallback(ZEL_CALLBACK_TERRAIN_NODE_SET)->result
               : -1;
  };
  EXPECT_EQ(nodeSet(*carol, 2, 1), ZEL_RC_NOT_ALLOWED);
  // Nodes run from 0 to 3, so z = 4 is one too far. The call still succeeds, and the failure comes
  // with the callback.
  EXPECT_EQ(nodeSet(*bob, 2, 4), ZEL_RC_FAILED) << "node outside the tile";
  // Makes sure that the change event found next belongs to the one successful set.
  alice->clear();
  EXPECT_EQ(nodeSet(*bob, 2, 1), ZEL_RC_SUCCESS);
  ASSERT_TRUE(pumpUntil(all, [&] { return alice->lastEvent(ZEL_EVENT_TERRAIN_NODE_CHANGED); }));
  const Snapshot& changed = *alice->lastEvent(ZEL_EVENT_TERRAIN_NODE_CHANGED);
  EXPECT_EQ(changed.i(ZEL_TERRAIN_TILE_X), 0);
  EXPECT_EQ(changed.i(ZEL_TERRAIN_TILE_Z), 0);
  EXPECT_EQ(changed.i(ZEL_TERRAIN_NODE_X), 2);
  EXPECT_EQ(changed.i(ZEL_TERRAIN_NODE_Z), 1);

  // With the revisions already held, only the new node comes back.
  int held[4][4] = {};
  // The array is indexed by z first and then x: the node at x 1, z 0 goes to held[0][1]. Swapped
  // indices would offer its revision for a different node.
  for (auto& n : nodes) held[n.nodeZ][n.nodeX] = n.revision;
  std::vector<Node> fresh = queryTerrain(*alice, 0, 0, held, &result);
  EXPECT_EQ(result, ZEL_RC_SUCCESS);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].nodeX, 2);
  EXPECT_EQ(fresh[0].nodeZ, 1);
  // The first successful set gives revision 1, so the refused attempts before it left no trace.
  EXPECT_EQ(fresh[0].revision, 1);
  for (int k = 0; k < 64; ++k) {
    EXPECT_EQ(fresh[0].cells[k].height, cells[k].height) << k;
    EXPECT_EQ(fresh[0].cells[k].texture, cells[k].texture) << k;
    EXPECT_EQ(fresh[0].cells[k].reserved, 0) << k;
  }
}

// Sends one settings or permissions request and returns its callback.
Snapshot worldRequest(Client& c, const std::vector<Client*>& all, zel_callback_t cb,
                      const std::function<int()>& send) {
  // Settings and permissions answer like object requests, with one callback for each request, so
  // the same clearing and waiting applies.
  return objectRequest(c, all, cb, send);
}

// Returns pairs of id and permission name. The id may be a user, a session, or 0 for a grant to
// everyone, depending on the list requested. The verdict goes out through result.
std::set<std::pair<int, std::string>> permissions(Client& c, const std::vector<Client*>& all,
                                                  zel_callback_t cb,
                                                  const std::function<int()>& send, int* result) {
  // The list arrives as events, which worldRequest does not clear, so entries of an earlier list
  // would otherwise be mixed in.
  c.clear();
  Snapshot r = worldRequest(c, all, cb, send);
  *result = r.result;
  std::set<std::pair<int, std::string>> out;
  for (auto& e : c.eventsOf(ZEL_EVENT_WORLD_PERMISSION))
    out.insert({e.i(ZEL_PERMISSION_ID), e.s(ZEL_PERMISSION_NAME)});
  return out;
}

TEST_F(WorldTest, SettingsChangeOnlyForThoseAllowed) {
  auto alice = inWorld("alice", kTlsWorld);  // owner
  auto bob = inWorld("bob", kTlsWorld);
  const std::vector<Client*> both = {alice.get(), bob.get()};
  // Returns the server's verdict. Both clients are pumped, so bob also takes in what alice's
  // change causes.
  auto set = [&](Client& c, const char* name, const char* value) {
    return worldRequest(c, both, ZEL_CALLBACK_WORLD_SETTING_SET,
                        [&] { return Z(zel_world_setting_set, c.h, name, value, 0); })
        .result;
  };
  struct Case {
    Client* who;
    const char* name;
    const char* value;
    int result;
  };
  // The refusals cover a missing right, a text where a number is needed, a negative limit and an
  // empty name. The accepted changes come last, and the newcomer below must find their values.
  const Case cases[] = {
      {bob.get(), "welcome", "bob was here", ZEL_RC_NOT_ALLOWED},
      {alice.get(), "entry_x", "east", ZEL_RC_SETTING_REFUSED},
      {alice.get(), "cell_object_limit", "-3", ZEL_RC_SETTING_REFUSED},
      {alice.get(), "", "nameless", ZEL_RC_NOT_FOUND},
      {alice.get(), "welcome", "Mind the gap", ZEL_RC_SUCCESS},
      {alice.get(), "entry_x", "12.5", ZEL_RC_SUCCESS},
      {alice.get(), "tide", "high", ZEL_RC_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who->label + " " + c.name + "=" + c.value);
    // Cleared for each case, so the setting seen afterwards is the one changed here and not one
    // from the previous case.
    bob->clear();
    EXPECT_EQ(set(*c.who, c.name, c.value), c.result);
    if (c.result != ZEL_RC_SUCCESS) continue;
    // The settings-changed event closes the group, so once it is there the setting itself must
    // have been recorded before it.
    ASSERT_TRUE(pumpUntil(both, [&] { return bob->lastEvent(ZEL_EVENT_WORLD_SETTINGS_CHANGED); }));
    const Snapshot* s = bob->lastEvent(ZEL_EVENT_WORLD_SETTING);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->s(ZEL_WORLD_SETTING_KEY), c.name);
    EXPECT_EQ(s->s(ZEL_WORLD_SETTING_VALUE), c.value);
  }

  // A newcomer gets the world as it is now.
  auto carol = inWorld("carol", kTlsWorld);
  ASSERT_TRUE(
      pumpUntil({carol.get()}, [&] { return carol->lastEvent(ZEL_EVENT_WORLD_SETTINGS_CHANGED); }));
  std::map<std::string, std::string> settings;
  for (auto& e : carol->eventsOf(ZEL_EVENT_WORLD_SETTING))
    settings[e.s(ZEL_WORLD_SETTING_KEY)] = e.s(ZEL_WORLD_SETTING_VALUE);
  EXPECT_EQ(settings["welcome"], "Mind the gap");
  EXPECT_EQ(settings["tide"], "high");
  EXPECT_EQ(settings["entry_x"], "12.5");
  // ... and appears where the world now says.
  ASSERT_TRUE(pumpUntil({bob.get(), carol.get()}, [&] {
    auto* e = bob->lastEvent(ZEL_EVENT_AVATAR_ADD);
    return e && e->s(ZEL_AVATAR_NAME) == "carol-av";
  }));
  // Carol set no position, so this number comes from the text 12.5 stored as entry_x.
  EXPECT_DOUBLE_EQ(bob->lastEvent(ZEL_EVENT_AVATAR_ADD)->f(ZEL_AVATAR_X), 12.5);
}

TEST_F(WorldTest, PermissionsAreGrantedListedAndRevoked) {
  auto alice = inWorld("alice", kTlsWorld);  // owner
  auto bob = inWorld("bob", kTlsWorld);      // terrain by configuration
  auto carol = inWorld("carol", kTlsWorld);
  const std::vector<Client*> all = {alice.get(), bob.get(), carol.get()};
  const int bobId = bob->userId();
  // Grants with enable 1 and revokes with 0, for a user id. The next helper does the same for a
  // single session.
  auto userSet = [&](Client& c, const char* permission, int user, int enable) {
    return worldRequest(
               c, all, ZEL_CALLBACK_WORLD_PERMISSION_USER_SET,
               [&] { return Z(zel_world_permission_user_set, c.h, permission, user, enable); })
        .result;
  };
  auto sessionSet = [&](Client& c, const char* permission, int session, int enable) {
    return worldRequest(c, all, ZEL_CALLBACK_WORLD_PERMISSION_SESSION_SET,
                        [&] {
                          return Z(zel_world_permission_session_set, c.h, permission, session,
                                   enable);
                        })
        .result;
  };
  // Tries a change that needs the settings right, so a grant or a revocation is tested by its
  // effect and not just by the lists.
  auto bobSets = [&] {
    return worldRequest(*bob, all, ZEL_CALLBACK_WORLD_SETTING_SET,
                        [&] { return Z(zel_world_setting_set, bob->h, "welcome", "by bob", 0); })
        .result;
  };
  int result = -1;
  // The verdict lands in the shared result above, so it has to be checked before the next listing
  // overwrites it.
  auto mine = [&](Client& c) {
    return permissions(
        c, all, ZEL_CALLBACK_WORLD_PERMISSIONS_GET_MY,
        [&] { return Z(zel_world_permissions_get_my, c.h); }, &result);
  };
  using Set = std::set<std::pair<int, std::string>>;

  // Bob's build right comes from a grant to everyone, yet his own list shows it under his id. It
  // gives what he may do, not how he came by it.
  EXPECT_EQ(mine(*bob), (Set{{bobId, "build"}, {bobId, "terrain"}}));
  EXPECT_EQ(result, ZEL_RC_SUCCESS);
  EXPECT_EQ(bobSets(), ZEL_RC_NOT_ALLOWED);

  EXPECT_EQ(userSet(*bob, "settings", bobId, 1), ZEL_RC_NOT_ALLOWED)
      << "granting needs the permissions right";
  // An unknown permission and an unknown user give the same result, and alice holds the right to
  // grant, so neither can be a matter of permission.
  EXPECT_EQ(userSet(*alice, "fly", bobId, 1), ZEL_RC_NOT_FOUND);
  EXPECT_EQ(userSet(*alice, "settings", 424242, 1), ZEL_RC_NOT_FOUND);
  EXPECT_EQ(userSet(*alice, "settings", bobId, 1), ZEL_RC_SUCCESS);
  // The new right works at once, without bob having to enter again.
  EXPECT_EQ(bobSets(), ZEL_RC_SUCCESS);
  EXPECT_EQ(mine(*bob), (Set{{bobId, "build"}, {bobId, "settings"}, {bobId, "terrain"}}));

  Set byUser = permissions(
      *alice, all, ZEL_CALLBACK_WORLD_PERMISSIONS_GET_BY_USER,
      [&] { return Z(zel_world_permissions_get_by_user, alice->h, bobId); }, &result);
  EXPECT_EQ(result, ZEL_RC_SUCCESS);
  EXPECT_EQ(byUser, (Set{{bobId, "build"}, {bobId, "settings"}, {bobId, "terrain"}}));

  EXPECT_EQ(sessionSet(*alice, "eject", carol->session(), 1), ZEL_RC_SUCCESS);
  EXPECT_EQ(sessionSet(*alice, "eject", 999999, 1), ZEL_RC_NOT_FOUND);
  // The full list shows the grants as they were made: under 0 for everyone, under a user id or
  // under a session. Single entries are looked up, so further grants do not disturb the checks.
  Set everything = permissions(
      *alice, all, ZEL_CALLBACK_WORLD_PERMISSIONS_GET_ALL,
      [&] { return Z(zel_world_permissions_get_all, alice->h); }, &result);
  EXPECT_EQ(result, ZEL_RC_SUCCESS);
  EXPECT_EQ(everything.count({0, "build"}), 1u) << "granted to everyone";
  EXPECT_EQ(everything.count({bobId, "settings"}), 1u);
  EXPECT_EQ(everything.count({bobId, "terrain"}), 1u);
  EXPECT_EQ(everything.count({carol->session(), "eject"}), 1u);
  // Only the verdict matters here, so the returned set is dropped. Carol's eject right does not
  // let her read the full list.
  permissions(
      *carol, all, ZEL_CALLBACK_WORLD_PERMISSIONS_GET_ALL,
      [&] { return Z(zel_world_permissions_get_all, carol->h); }, &result);
  EXPECT_EQ(result, ZEL_RC_NOT_ALLOWED);

  // The session grant works: carol may now move bob.
  ASSERT_EQ(Z(zel_teleport_avatar, carol->h, bob->session(), kTlsWorld, 3, 4, 5, 0, 0),
            ZEL_RC_SUCCESS);
  ASSERT_TRUE(pumpUntil(all, [&] { return bob->lastEvent(ZEL_EVENT_TELEPORT); }));
  EXPECT_EQ(bob->lastEvent(ZEL_EVENT_TELEPORT)->i(ZEL_AVATAR_SESSION), carol->session());

  // Both grants are taken back in turn. Bob's change fails again, and carol is left with just the
  // build right that everyone has.
  EXPECT_EQ(userSet(*alice, "settings", bobId, 0), ZEL_RC_SUCCESS);
  EXPECT_EQ(bobSets(), ZEL_RC_NOT_ALLOWED);
  EXPECT_EQ(sessionSet(*alice, "eject", carol->session(), 0), ZEL_RC_SUCCESS);
  EXPECT_EQ(mine(*carol), (Set{{carol->userId(), "build"}}));
}

TEST_F(WorldTest, EffectivePermissionsFollowOwnershipAndGrants) {
  using Names = std::set<std::string>;
  const Names all = {"build", "console", "edit_all", "eject", "permissions", "settings", "terrain"};
  struct Case {
    const char* user;
    const char* world;
    Names expected;
  };
  // Covers ownership, administration, a grant to one user and grants to everyone. The same two
  // users appear in both worlds with different rights, so these must depend on the world and not
  // on the user alone.
  const Case cases[] = {
      {"alice", kTlsWorld, all},  // owner
      {"admin", kTlsWorld, all},  // administrator
      {"bob", kTlsWorld, {"build", "terrain"}},
      {"carol", kTlsWorld, {"build"}},
      {"bob", kPlainWorld, all},
      {"alice", kPlainWorld, {"build", "console"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " in " + c.world);
    auto client = inWorld(c.user, c.world);
    int result = -1;
    auto entries = permissions(
        *client, {client.get()}, ZEL_CALLBACK_WORLD_PERMISSIONS_GET_MY,
        [&] { return Z(zel_world_permissions_get_my, client->h); }, &result);
    EXPECT_EQ(result, ZEL_RC_SUCCESS);
    Names names;
    for (auto& [id, name] : entries) {
      // Every entry carries the client's own user id, even when the right comes from ownership or
      // from a grant to everyone. The ids are then dropped and just the names compared.
      EXPECT_EQ(id, client->userId()) << name;
      names.insert(name);
    }
    EXPECT_EQ(names, c.expected);
  }
}

TEST_F(WorldTest, WorldRequestsNeedAWorld) {
  // Logged in but in no world, so a missing login cannot be the reason for a refusal.
  auto carol = loggedIn("carol");
  // Valid arguments for the terrain calls, so that the missing world is all they can object to.
  // Each refusal is the result of the call itself and needs no pumping.
  const int none[4][4] = {};
  zel_terrain_cell_t cells[64] = {};
  EXPECT_EQ(Z(zel_say, carol->h, "anyone?"), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(Z(zel_state_change, carol->h), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(Z(zel_object_add, carol->h), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(Z(zel_query_cell, carol->h, 0, 0), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(Z(zel_terrain_query, carol->h, 0, 0, none), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(Z(zel_terrain_node_set, carol->h, 0, 0, 0, 0, cells), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(Z(zel_world_setting_set, carol->h, "welcome", "x", 0), ZEL_RC_NOT_IN_WORLD);
  EXPECT_EQ(Z(zel_leave, carol->h), ZEL_RC_NOT_IN_WORLD);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Frames far larger than one read or one TLS record, and many frames in a
// row, arrive whole and in order on both kinds of world.
TEST_F(WorldTest, LargeObjectsAndBurstsArriveWhole) {
  for (const char* world : {kTlsWorld, kPlainWorld}) {
    SCOPED_TRACE(world);
    auto alice = inWorld("alice", world);
    auto bob = inWorld("bob", world);
    const std::vector<Client*> both = {alice.get(), bob.get()};

    std::string data(60000, '\0');
    // Keeps the low byte of k * 7919 / 8: 0 for k = 0, 221 for k = 1 (989 - 768) and 187 for k = 2
    // (1979 - 1792). Neighbouring bytes differ, so a lost or shifted piece shows up, which uniform
    // filling would hide.
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 7919) >> 3);
    setObject(*alice, {"big.rwx", "heavy", "", data, 1, 2, 3, 1});
    Snapshot r = objectRequest(*alice, both, ZEL_CALLBACK_OBJECT_ADD,
                               [&] { return Z(zel_object_add, alice->h); });
    ASSERT_EQ(r.result, ZEL_RC_SUCCESS);
    ASSERT_TRUE(pumpUntil(both, [&] { return bob->lastEvent(ZEL_EVENT_OBJECT); }));
    EXPECT_EQ(bob->lastEvent(ZEL_EVENT_OBJECT)->i(ZEL_OBJECT_ID), r.i(ZEL_OBJECT_ID));
    // Compares inside EXPECT_TRUE, as EXPECT_EQ would print both 60000-byte strings on a mismatch.
    EXPECT_TRUE(bob->lastEvent(ZEL_EVENT_OBJECT)->data[ZEL_OBJECT_DATA] == data) << "data differs";
    // The lambda reads the id from r while r is being assigned. That works because the request is
    // sent and answered before the result replaces the old value.
    r = objectRequest(*bob, both, ZEL_CALLBACK_OBJECT_GET,
                      [&] { return Z(zel_object_get, bob->h, r.i(ZEL_OBJECT_ID)); });
    EXPECT_EQ(r.result, ZEL_RC_SUCCESS);
    EXPECT_TRUE(r.data[ZEL_OBJECT_DATA] == data) << "data differs";

    // Too big for one frame with the other fields: refused before sending.
    Z(zel_data_set, alice->h, ZEL_OBJECT_DATA, 65535, std::string(65535, 'd').data());
    // The call itself reports the size, so no callback is awaited. The data is emptied afterwards
    // and does not stay in the attributes.
    EXPECT_EQ(Z(zel_object_add, alice->h), ZEL_RC_INVALID_SIZE);
    Z(zel_data_set, alice->h, ZEL_OBJECT_DATA, 0, nullptr);

    const int lines = 300;
    // All lines are sent without a wait in between, so that many frames queue up on the
    // connection.
    for (int k = 0; k < lines; ++k)
      ASSERT_EQ(Z(zel_say, alice->h, ("line " + std::to_string(k)).c_str()), 0);
    ASSERT_TRUE(
        pumpUntil(both, [&] { return hasChat(*bob, "line " + std::to_string(lines - 1)); }));
    int next = 0;
    for (auto& e : bob->eventsOf(ZEL_EVENT_CHAT))
      if (e.s(ZEL_CHAT_MESSAGE) == "line " + std::to_string(next)) ++next;
    EXPECT_EQ(next, lines) << "lines lost or out of order";
  }
}

TEST_F(WorldTest, AWholeTileOfTerrainComesInOneAnswer) {
  auto alice = inWorld("alice", kTlsWorld);
  zel_terrain_cell_t cells[64];
  for (int nz = 0; nz < 4; ++nz)
    for (int nx = 0; nx < 4; ++nx) {
      // The whole part of the height tells the node and the fraction tells the cell. Node x 2, z 1
      // has heights from 6 to 6.984375 and texture 2 * 10 + 1 = 21.
      for (int k = 0; k < 64; ++k)
        cells[k] = {static_cast<float>(nz * 4 + nx) + static_cast<float>(k) / 64.0f,
                    static_cast<unsigned short>(nx * 10 + nz), 0};
      // Sent without waiting for an answer, so up to 16 requests are under way at once. The buffer
      // is refilled for the next node straight away, so the call must be done with it when it
      // returns.
      ASSERT_EQ(Z(zel_terrain_node_set, alice->h, 5, 5, nx, nz, cells), ZEL_RC_SUCCESS);
    }
  ASSERT_TRUE(pumpUntil({alice.get()}, [&] {
    // All 16 answers are needed before the query, which could otherwise overtake the last sets in
    // the eyes of the test.
    return alice->callbacksOf(ZEL_CALLBACK_TERRAIN_NODE_SET).size() == 16;
  }));
  for (auto& c : alice->callbacksOf(ZEL_CALLBACK_TERRAIN_NODE_SET))
    EXPECT_EQ(c.result, ZEL_RC_SUCCESS);

  const int none[4][4] = {};
  int result = -1;
  std::vector<Node> nodes = queryTerrain(*alice, 5, 5, none, &result);
  EXPECT_EQ(result, ZEL_RC_SUCCESS);
  // Sixteen nodes of 512 bytes make 8192 bytes of cells in one answer.
  ASSERT_EQ(nodes.size(), 16u);
  for (size_t n = 0; n < nodes.size(); ++n) {
    // Node z outer, node x inner.
    EXPECT_EQ(nodes[n].nodeX, static_cast<int>(n % 4));
    EXPECT_EQ(nodes[n].nodeZ, static_cast<int>(n / 4));
    // The last cell of node n is n + 0.984375, which a float holds exactly, so plain equality
    // works. Checking the last cell also shows that the block is complete.
    EXPECT_EQ(nodes[n].cells[63].height, static_cast<float>(n) + 63.0f / 64.0f);
    EXPECT_EQ(nodes[n].cells[0].texture, nodes[n].nodeX * 10 + nodes[n].nodeZ);
  }
}

}  // namespace
}  // namespace e2e
