// SPDX-License-Identifier: Apache-2.0
// The world side: entry, avatars, chat, objects, cells, terrain, settings
// and permissions, with two or three raw clients in one world.
#include <gtest/gtest.h>

#include "support.hpp"

using namespace zeldev;
using namespace zeldev::test;

namespace {

// Parsed kResult body. The default byte of 255 stands for "no answer came", so a timed-out wait
// fails the checks for success and for the expected refusal codes.
struct Result {
  uint8_t byte = 255;
  std::string rest;  // fields after the result byte
  // Starts a fresh reader at the first field after the result byte, so the payload can be read
  // again from the beginning by a second call.
  Reader reader() const { return Reader(rest.data(), rest.size()); }
};

// Loops over kResult messages until one carries the wanted transaction id. Results that are too
// short or belong to another request are dropped, so wait for replies in the order the requests
// were sent. If expect() gives nothing, the default Result with byte 255 comes back.
Result waitResult(Client& c, int32_t tid) {
  for (;;) {
    auto b = c.expect(kResult);
    if (!b) return {};
    Reader r = b->reader();
    int32_t id = 0;
    uint8_t byte = 0;
    if (!r.i32(id) || !r.u8(byte) || id != tid) continue;
    // Skips the 4-byte transaction id and the 1-byte result code; what follows depends on the
    // request, for example the object id after an add.
    return {byte, b->bytes.substr(5)};
  }
}

// Client-side description of an object, with defaults that make a valid add at the origin. Tests
// override just the fields they care about.
struct Obj {
  uint8_t type = 1;
  float x = 0, y = 0, z = 0;
  std::string model = "box.rwx", description = "a box", action = "create color red",
              data = "\x01\x02";
};

// Builds a complete add request. The field order is the wire order: description goes before action
// here, while the records sent back by the server carry action first. The position travels twice,
// as floats near the start and as doubles at the end, both from the same Obj.
Writer objectAdd(int32_t tid, const Obj& o) {
  Writer w(kObjectAdd);
  w.i32(tid)
      .u8(o.type)
      .f32(o.x)
      .f32(o.y)
      .f32(o.z)
      .f32(0)
      .f32(1)
      .f32(0)
      .str(o.model)
      .str(o.description)
      .str(o.action)
      .lstr(o.data)
      .f32(90)
      .f64(o.x)
      .f64(o.y)
      .f64(o.z);
  return w;
}

// Same layout as objectAdd with the object id inserted after the transaction id. The whole object
// is sent, so to change one property start from the Obj used for the add and modify that.
Writer objectChange(int32_t tid, int32_t id, const Obj& o) {
  Writer w(kObjectChange);
  w.i32(tid)
      .i32(id)
      .u8(o.type)
      .f32(o.x)
      .f32(o.y)
      .f32(o.z)
      .f32(0)
      .f32(1)
      .f32(0)
      .str(o.model)
      .str(o.description)
      .str(o.action)
      .lstr(o.data)
      .f32(90)
      .f64(o.x)
      .f64(o.y)
      .f64(o.z);
  return w;
}

// Decoded body of kObject and kObjectChange. The session starts at -1 so that a received 0, which
// cell queries deliver, differs from a field that was never read.
struct Record {
  int32_t id = 0, time = 0, owner = 0, session = -1;
  std::string model, action, description, data;
  float fx = 0, fy = 0, fz = 0, rx = 0, ry = 0, rz = 0, angle = 0;
  uint8_t type = 0;
  double x = 0, y = 0, z = 0;
};

// Decodes a broadcast or queried object. The && chain runs left to right, so its order is the wire
// order, and it stops at the first field that cannot be read, leaving the later ones at their
// defaults.
Record readRecord(const Body& b) {
  Record o;
  Reader r = b.reader();
  bool ok = r.i32(o.id) && r.str(o.model) && r.str(o.action) && r.str(o.description) &&
            r.f32(o.fx) && r.f32(o.fy) && r.f32(o.fz) && r.f32(o.rx) && r.f32(o.ry) &&
            r.f32(o.rz) && r.i32(o.time) && r.i32(o.owner) && r.u8(o.type) && r.lstr(o.data) &&
            r.f32(o.angle) && r.i32(o.session) && r.f64(o.x) && r.f64(o.y) && r.f64(o.z);
  // Non-fatal checks are needed here: the ASSERT macros return without a value and so do not
  // compile in a function that returns one.
  EXPECT_TRUE(ok) << "short object record";
  // Left-over bytes mean the server's layout has grown or shifted, even if the known fields could
  // be read.
  EXPECT_EQ(r.remaining(), 0u);
  return o;
}

class WorldTest : public ::testing::Test {
 protected:
  // Google Test constructs a new fixture for each test, so each one gets its own DevServer built
  // from the standard seed. Tests may change permissions, settings and terrain without undoing it.
  DevServer server{standardSeed()};

  // Adds an object through the avatar's world connection and returns the id from the reply. A
  // refusal for missing rights yields id 0, so callers check for an id above 0 or pass byte to see
  // the result code.
  int32_t addObject(Avatar& a, const Obj& o, uint8_t* byte = nullptr) {
    // The counter belongs to the connection; taking a new number per request is what lets
    // waitResult tell the replies apart.
    int32_t tid = a.world.tid++;
    a.world.send(objectAdd(tid, o));
    Result res = waitResult(a.world, tid);
    int32_t id = -1;
    res.reader().i32(id);
    if (byte) *byte = res.byte;
    return id;
  }
  // Everything a cell query brings: the objects, then the end.
  std::pair<std::vector<Record>, std::array<int32_t, 4>> queryCell(Client& c, int32_t cx,
                                                                   int32_t cz, int32_t rev) {
    // The last field is the revision the caller already holds; 0 means it has nothing yet.
    c.send(Writer(kCell).i32(cx).i32(cz).i32(rev));
    std::vector<Record> objects;
    while (auto b = c.next()) {
      // A kObject carries no mark that ties it to the query, so a broadcast still waiting on this
      // connection would be counted as part of the answer. Receive pending broadcasts before
      // calling this.
      if (b->type == kObject) objects.push_back(readRecord(*b));
      if (b->type != kCell) continue;
      Reader r = b->reader();
      int32_t x = 0, z = 0, revision = 0;
      uint8_t status = 0;
      EXPECT_TRUE(r.i32(x) && r.i32(z) && r.i32(revision) && r.u8(status));
      // The array is cell x, cell z, current revision and status. Status 0 follows a list of
      // objects, 1 says the caller's revision is still current and no objects were sent.
      return {objects, {x, z, revision, status}};
    }
    ADD_FAILURE() << "no cell end";
    return {};
  }
};

// Alice's entry is done by hand instead of through enterAs, so that the exact sequence after the
// world login can be inspected message by message.
TEST_F(WorldTest, EntrySendsSettingsThenChangedThenThePresentAvatars) {
  auto bob = enterAs(server, "bob", "Secure");
  ASSERT_TRUE(bob);
  // Move bob so that the newcomer sees where he stands.
  bob->world.send(Writer(kAvatarChange).f32(1).f32(2).f32(3).f32(90).f32(-45).i32(7));

  Client u;
  ASSERT_TRUE(u.universe(server.universePort));
  int32_t aliceId = 0;
  ASSERT_EQ(u.login("alice", "alice-pw", "Alice", &aliceId), 0);
  // The universe answers with the world's port, a session number and a 32-byte key. The key is
  // presented in the world login below, which ties the new connection to the account logged in
  // here.
  EnterReply e = u.requestEnter("Secure");
  Client w;
  ASSERT_TRUE(w.connect(e.port));
  // The switch to TLS is negotiated first: the request and its answer must both have passed before
  // the handshake starts.
  w.send(Writer(kStartTls));
  ASSERT_TRUE(w.expect(kStartTls));
  ASSERT_TRUE(w.startTls(pki().worldCert()));
  // Answered in order, so bob's move has arrived once this is.
  bob->world.send(Writer(kObjectGet).i32(1).i32(0));
  ASSERT_TRUE(bob->world.expect(kResult));
  w.send(Writer(kLogin).raw(e.key.data(), 32).str("app").str("2.0"));
  auto login = w.next();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->type, kLogin);
  std::map<std::string, std::string> settings;
  // Settings come as one message per key and kSettingsChanged closes the batch. Anything else in
  // between fails the test, which is why next() is used rather than expect().
  for (;;) {
    auto b = w.next();
    ASSERT_TRUE(b);
    if (b->type == kSettingsChanged) break;
    ASSERT_EQ(b->type, kWorldSetting);
    Reader r = b->reader();
    std::string k, v;
    ASSERT_TRUE(r.str(k) && r.str(v));
    settings[k] = v;
  }
  EXPECT_EQ(settings["welcome"], "Welcome to Secure");
  EXPECT_EQ(settings["cell_object_limit"], "1000");
  // Using next() again proves that the avatars already present follow directly after the settings
  // batch.
  auto add = w.next();
  ASSERT_TRUE(add);
  ASSERT_EQ(add->type, kAvatarAdd);
  Reader r = add->reader();
  int32_t session = 0, type = 0, userId = 0;
  float x = 0, y = 0, z = 0, first = 0, second = 0;
  std::string name, app, version;
  ASSERT_TRUE(r.i32(session) && r.f32(x) && r.f32(y) && r.f32(z) && r.f32(first) && r.f32(second) &&
              r.i32(type) && r.str(name) && r.i32(userId) && r.str(app) && r.str(version));
  EXPECT_EQ(session, bob->session);
  EXPECT_EQ(std::make_tuple(x, y, z), std::make_tuple(1.f, 2.f, 3.f));
  // Pitch travels before yaw in avatar messages.
  EXPECT_EQ(first, -45.f);
  EXPECT_EQ(second, 90.f);
  EXPECT_EQ(type, 7);
  EXPECT_EQ(name, "bob");
  EXPECT_EQ(userId, bob->userId);
  EXPECT_EQ(app, "tests");

  // Bob sees Alice arrive with her application.
  auto seen = bob->world.expect(kAvatarAdd);
  ASSERT_TRUE(seen);
  r = seen->reader();
  ASSERT_TRUE(r.i32(session) && r.f32(x) && r.f32(y) && r.f32(z) && r.f32(first) && r.f32(second) &&
              r.i32(type) && r.str(name) && r.i32(userId) && r.str(app) && r.str(version));
  EXPECT_EQ(session, e.session);
  // The name shown to others is the third login argument, "Alice", not the account name "alice".
  EXPECT_EQ(name, "Alice");
  EXPECT_EQ(userId, aliceId);
  EXPECT_EQ(app, "app");
  EXPECT_EQ(version, "2.0");
}

TEST_F(WorldTest, AvatarsMoveAndLeaveVisiblyToOthersOnly) {
  auto alice = enterAs(server, "alice", "Open");
  auto bob = enterAs(server, "bob", "Open");
  ASSERT_TRUE(alice && bob);
  // Bob's arrival must have reached alice before his move is looked for.
  ASSERT_TRUE(alice->world.expect(kAvatarAdd));
  bob->world.send(Writer(kAvatarChange).f32(10).f32(0).f32(-5).f32(180).f32(15).i32(2));
  auto ch = alice->world.expect(kAvatarChange);
  ASSERT_TRUE(ch);
  Reader r = ch->reader();
  int32_t session = 0, type = 0;
  float x = 0, y = 0, z = 0, pitch = 0, yaw = 0;
  std::string name;
  ASSERT_TRUE(r.i32(session) && r.f32(x) && r.f32(y) && r.f32(z) && r.f32(pitch) && r.f32(yaw) &&
              r.i32(type) && r.str(name));
  EXPECT_EQ(session, bob->session);
  EXPECT_EQ(x, 10.f);
  EXPECT_EQ(z, -5.f);
  EXPECT_EQ(pitch, 15.f);
  EXPECT_EQ(yaw, 180.f);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(name, "bob");
  EXPECT_FALSE(bob->world.expect(kAvatarChange, 300)) << "the mover is not told of its own move";

  // Destroying the Avatar closes bob's connections, and that alone must produce the kAvatarDelete;
  // the test sends no leave message of its own. The pointer is null from here on.
  bob.reset();
  auto gone = alice->world.expect(kAvatarDelete);
  ASSERT_TRUE(gone);
  r = gone->reader();
  ASSERT_TRUE(r.i32(session) && r.str(name));
  EXPECT_EQ(name, "bob");
}

TEST_F(WorldTest, ChatReachesEveryoneConsoleNeedsPermissionUrlsAndClicksAreRelayed) {
  auto alice = enterAs(server, "alice", "Open");  // owner
  auto bob = enterAs(server, "bob", "Open");
  ASSERT_TRUE(alice && bob);
  bob->world.send(Writer(kChat).str("hello"));
  // Unlike avatar moves, chat is echoed to its sender, so bob is checked as well.
  for (Client* c : {&alice->world, &bob->world}) {
    auto b = c->expect(kChat);
    ASSERT_TRUE(b);
    Reader r = b->reader();
    std::string name, text;
    int32_t session = 0;
    uint8_t type = 0;
    ASSERT_TRUE(r.str(name) && r.str(text) && r.i32(session) && r.u8(type));
    EXPECT_EQ(name, "bob");
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(session, bob->session);
    EXPECT_EQ(type, 0);
  }

  // Bob has no right to the console. Were this line relayed to him ahead of the notice, the text
  // check below would read "refused".
  bob->world.send(Writer(kConsole).i32(0).str("bob").str("refused").u8(1).u8(2).u8(3).u8(4));
  alice->world.send(
      Writer(kConsole).i32(bob->session).str("System").str("notice").u8(1).u8(255).u8(0).u8(7));
  // Console lines arrive as kChat too. Type 1 sets them apart from plain chat with type 0, and
  // four more bytes follow: the effect and the red, green and blue values, in the order they were
  // sent.
  auto con = bob->world.expect(kChat);
  ASSERT_TRUE(con);
  Reader r = con->reader();
  std::string name, text;
  int32_t session = 0;
  uint8_t type = 0, fx = 0, red = 0, green = 0, blue = 0;
  ASSERT_TRUE(r.str(name) && r.str(text) && r.i32(session) && r.u8(type) && r.u8(fx) && r.u8(red) &&
              r.u8(green) && r.u8(blue));
  EXPECT_EQ(text, "notice");  // bob's own console line was dropped
  EXPECT_EQ(name, "System");
  EXPECT_EQ(type, 1);
  EXPECT_EQ(std::make_tuple(fx, red, green, blue), std::make_tuple(1, 255, 0, 7));

  // The long text checks that a 2048-character address passes through the relay without being cut.
  alice->world.send(Writer(kUrl).i32(bob->session).u8(2).lstr(std::string(2048, 'u')));
  auto url = bob->world.expect(kUrl);
  ASSERT_TRUE(url);
  r = url->reader();
  uint8_t target = 0;
  std::string u;
  ASSERT_TRUE(r.i32(session) && r.u8(target) && r.lstr(u));
  // The session field changes meaning on the way: the request names the receiver, the relayed
  // message names the sender.
  EXPECT_EQ(session, alice->session);
  EXPECT_EQ(target, 2);
  EXPECT_EQ(u.size(), 2048u);

  alice->world.send(Writer(kAvatarClick).i32(bob->session).f32(1).f32(2).f32(3));
  auto click = bob->world.expect(kAvatarClick);
  ASSERT_TRUE(click);
  r = click->reader();
  int32_t clicker = 0, clicked = 0;
  float hx = 0, hy = 0, hz = 0;
  ASSERT_TRUE(r.i32(clicker) && r.i32(clicked) && r.f32(hx) && r.f32(hy) && r.f32(hz));
  // A click carries both parties, first the one who clicked and then the avatar that was hit.
  EXPECT_EQ(clicker, alice->session);
  EXPECT_EQ(clicked, bob->session);
  EXPECT_EQ(hz, 3.f);
}

TEST_F(WorldTest, ObjectClicksAndBumpsAreRelayed) {
  auto alice = enterAs(server, "alice", "Open");
  auto bob = enterAs(server, "bob", "Open");
  auto carol = enterAs(server, "carol", "Open");
  ASSERT_TRUE(alice && bob && carol);
  int32_t id = addObject(*bob, Obj{});
  ASSERT_GT(id, 0);
  ASSERT_TRUE(alice->world.expect(kObject));
  ASSERT_TRUE(carol->world.expect(kObject));

  // Session 0: everyone else in the world.
  alice->world.send(Writer(kObjectClick).i32(id).f32(1).f32(2).f32(3).i32(0));
  for (Client* c : {&bob->world, &carol->world}) {
    auto b = c->expect(kObjectClick);
    ASSERT_TRUE(b);
    Reader r = b->reader();
    int32_t session = 0, oid = 0;
    std::string name;
    float hx = 0, hy = 0, hz = 0;
    ASSERT_TRUE(r.i32(session) && r.str(name) && r.i32(oid) && r.f32(hx) && r.f32(hy) && r.f32(hz));
    EXPECT_EQ(session, alice->session);
    EXPECT_EQ(name, "alice");
    EXPECT_EQ(oid, id);
    EXPECT_EQ(std::make_tuple(hx, hy, hz), std::make_tuple(1.f, 2.f, 3.f));
  }
  // A bump for one session only; the reply carries the session first.
  for (uint8_t type : {uint8_t(kBumpBegin), uint8_t(kBumpEnd)}) {
    alice->world.send(Writer(type).i32(id).i32(bob->session));
    auto b = bob->world.expect(type);
    ASSERT_TRUE(b);
    Reader r = b->reader();
    int32_t session = 0, oid = 0;
    ASSERT_TRUE(r.i32(session) && r.i32(oid));
    EXPECT_EQ(session, alice->session);
    EXPECT_EQ(oid, id);
  }
  EXPECT_FALSE(carol->world.expect(kBumpBegin, 300));
  // Clicks on objects that do not exist go nowhere.
  alice->world.send(Writer(kObjectClick).i32(id + 1000).f32(0).f32(0).f32(0).i32(0));
  EXPECT_FALSE(bob->world.expect(kObjectClick, 300));
}

TEST_F(WorldTest, TeleportingOthersNeedsEject) {
  auto alice = enterAs(server, "alice", "Open");  // owner
  auto bob = enterAs(server, "bob", "Open");
  ASSERT_TRUE(alice && bob);
  bob->world.send(
      Writer(kTeleport).i32(alice->session).str("Open").f32(1).f32(2).f32(3).f32(4).f32(5));
  // Bob is a visitor, so his request must vanish without reaching alice. The same request from the
  // owner goes through below.
  EXPECT_FALSE(alice->world.expect(kTeleport, 300));
  alice->world.send(
      Writer(kTeleport).i32(bob->session).str("Secure").f32(1).f32(2).f32(3).f32(4).f32(5));
  auto t = bob->world.expect(kTeleport);
  ASSERT_TRUE(t);
  Reader r = t->reader();
  int32_t session = 0;
  std::string world;
  float v[5] = {};
  ASSERT_TRUE(r.i32(session) && r.str(world) && r.f32(v[0]) && r.f32(v[1]) && r.f32(v[2]) &&
              r.f32(v[3]) && r.f32(v[4]));
  EXPECT_EQ(session, alice->session);
  EXPECT_EQ(world, "Secure");
  EXPECT_EQ(v[4], 5.f);
}

TEST_F(WorldTest, ObjectLifecycleIsBroadcastWithServerAssignedFields) {
  auto alice = enterAs(server, "alice", "Open");
  auto bob = enterAs(server, "bob", "Open");
  ASSERT_TRUE(alice && bob);
  Obj o;
  o.x = 12.5f;
  o.z = -3.f;
  // Lower bound for the server's timestamp in whole seconds. Server and test read the same clock,
  // so a time taken before the add can be equal to the stamp but not later.
  int32_t before = int32_t(std::time(nullptr));
  uint8_t byte = 255;
  int32_t id = addObject(*bob, o, &byte);
  ASSERT_EQ(byte, 0);
  ASSERT_GT(id, 0);
  auto seen = alice->world.expect(kObject);
  ASSERT_TRUE(seen);
  Record rec = readRecord(*seen);
  EXPECT_EQ(rec.id, id);
  EXPECT_EQ(rec.owner, bob->userId);
  EXPECT_GE(rec.time, before);
  EXPECT_EQ(rec.session, bob->session);
  EXPECT_EQ(rec.model, o.model);
  EXPECT_EQ(rec.action, o.action);  // the second text is the action
  EXPECT_EQ(rec.description, o.description);
  EXPECT_EQ(rec.data, o.data);
  // 12.5 has an exact binary form, so the float in Obj and the double on the wire compare equal
  // without a tolerance.
  EXPECT_EQ(rec.x, 12.5);
  EXPECT_EQ(rec.angle, 90.f);
  EXPECT_EQ(rec.type, 1);

  // Get: the record in its own order.
  int32_t tid = bob->world.tid++;
  bob->world.send(Writer(kObjectGet).i32(tid).i32(id));
  Result got = waitResult(bob->world, tid);
  ASSERT_EQ(got.byte, 0);
  Reader r = got.reader();
  int32_t gid = 0, time = 0, owner = 0;
  uint8_t type = 0;
  float f[7] = {};
  std::string model, action, description, data;
  double d[3] = {};
  // This layout differs from readRecord: the type follows the id, the angle comes right after the
  // rotation axis as f[6], time and owner precede the texts, and there is no session.
  ASSERT_TRUE(r.i32(gid) && r.u8(type) && r.f32(f[0]) && r.f32(f[1]) && r.f32(f[2]) &&
              r.f32(f[3]) && r.f32(f[4]) && r.f32(f[5]) && r.f32(f[6]) && r.i32(time) &&
              r.i32(owner) && r.str(model) && r.str(action) && r.str(description) && r.lstr(data) &&
              r.f64(d[0]) && r.f64(d[1]) && r.f64(d[2]));
  EXPECT_EQ(gid, id);
  EXPECT_EQ(owner, bob->userId);
  EXPECT_EQ(action, o.action);
  EXPECT_EQ(d[2], -3.0);
  EXPECT_EQ(f[6], 90.f);

  // Change by its owner, seen by the other.
  o.model = "ball.rwx";
  tid = bob->world.tid++;
  bob->world.send(objectChange(tid, id, o));
  EXPECT_EQ(waitResult(bob->world, tid).byte, 0);
  auto changed = alice->world.expect(kObjectChange);
  ASSERT_TRUE(changed);
  EXPECT_EQ(readRecord(*changed).model, "ball.rwx");

  // Delete, seen by the other; then it is gone.
  tid = bob->world.tid++;
  bob->world.send(Writer(kObjectDelete).i32(tid).i32(id));
  EXPECT_EQ(waitResult(bob->world, tid).byte, 0);
  auto del = alice->world.expect(kObjectDelete);
  ASSERT_TRUE(del);
  r = del->reader();
  int32_t did = 0, session = 0;
  ASSERT_TRUE(r.i32(did) && r.i32(session));
  EXPECT_EQ(did, id);
  EXPECT_EQ(session, bob->session);
  tid = bob->world.tid++;
  bob->world.send(Writer(kObjectGet).i32(tid).i32(id));
  // A get on a missing object answers 2, whereas change and delete of a missing object answer 1.
  EXPECT_EQ(waitResult(bob->world, tid).byte, 2);
}

TEST_F(WorldTest, ObjectRightsAndRefusals) {
  auto alice = enterAs(server, "alice", "Secure");  // owner
  auto bob = enterAs(server, "bob", "Secure");
  auto carol = enterAs(server, "carol", "Secure");
  ASSERT_TRUE(alice && bob && carol);
  int32_t bobs = addObject(*bob, Obj{});
  ASSERT_GT(bobs, 0);

  // One attempt on an object; change selects between a change request and a delete request.
  struct Case {
    const char* what;
    Avatar* who;
    bool change;
    int32_t id = 0;
    uint8_t byte = 0;
  };
  // The order matters, since the cases share bob's object: carol's delete has to be refused for
  // the owner's change at the end to find it still there.
  const Case cases[] = {
      {"carol changes bob's object", carol.get(), true, bobs, 2},
      {"carol deletes bob's object", carol.get(), false, bobs, 2},
      {"change of a missing object", carol.get(), true, 99999, 1},
      {"delete of a missing object", carol.get(), false, 99999, 1},
      {"the world owner changes it", alice.get(), true, bobs, 0},
  };
  for (const Case& k : cases) {
    int32_t tid = k.who->world.tid++;
    k.who->world.send(k.change ? objectChange(tid, k.id, Obj{})
                               : Writer(kObjectDelete).i32(tid).i32(k.id));
    EXPECT_EQ(waitResult(k.who->world, tid).byte, k.byte) << k.what;
  }

  // Non-finite coordinates are refused as an object, not as a right.
  Obj bad;
  bad.x = std::numeric_limits<float>::infinity();
  Writer w(kObjectAdd);
  w.i32(500)
      .u8(0)
      .f32(bad.x)
      .f32(0)
      .f32(0)
      .f32(0)
      .f32(0)
      .f32(0)
      .str("")
      .str("")
      .str("")
      .lstr("")
      .f32(0);
  carol->world.send(w);
  Result res = waitResult(carol->world, 500);
  EXPECT_EQ(res.byte, 3);

  // Without the public build right nobody but owner and admins may build.
  int32_t tid = alice->world.tid++;
  // A 0 before the name withdraws the permission and a 1 grants it. User 0 stands for everybody,
  // so this removes the public build right.
  alice->world.send(Writer(kPermUserSet).i32(tid).u8(0).str("build").i32(0));
  ASSERT_EQ(waitResult(alice->world, tid).byte, 0);
  uint8_t byte = 0;
  // Carol could send adds to the server before this point; now the reply carries id 0 and result
  // 2.
  EXPECT_EQ(addObject(*carol, Obj{}, &byte), 0);
  EXPECT_EQ(byte, 2);
  EXPECT_GT(addObject(*alice, Obj{}, &byte), 0);
  EXPECT_EQ(byte, 0);
  // A grant for one session only.
  tid = alice->world.tid++;
  // Grants by session number instead of user id, so carol can build again although the public
  // right stays withdrawn.
  alice->world.send(Writer(kPermSessionSet).i32(tid).u8(1).str("build").i32(carol->session));
  ASSERT_EQ(waitResult(alice->world, tid).byte, 0);
  EXPECT_GT(addObject(*carol, Obj{}, &byte), 0);
  EXPECT_EQ(byte, 0);
}

TEST_F(WorldTest, ObjectLoadKeepsOwnerAndTimeWhenAllowed) {
  auto alice = enterAs(server, "alice", "Open");  // owner: edit_all
  auto bob = enterAs(server, "bob", "Open");
  ASSERT_TRUE(alice && bob);
  // Like an add, but the client supplies owner and timestamp itself, which is why it takes a
  // stronger right than building.
  auto load = [](int32_t tid, int32_t owner, int32_t time) {
    Writer w(kObjectLoad);
    w.i32(tid)
        .u8(3)
        .i32(owner)
        .i32(time)
        .f32(1)
        .f32(2)
        .f32(3)
        .f32(0)
        .f32(0)
        .f32(0)
        .f32(0)
        .str("m")
        .str("d")
        .str("a")
        .lstr("")
        .f64(1)
        .f64(2)
        .f64(3);
    return w;
  };
  alice->world.send(load(1, bob->userId, 123456));
  Result res = waitResult(alice->world, 1);
  ASSERT_EQ(res.byte, 0);
  int32_t id = 0;
  res.reader().i32(id);
  auto seen = bob->world.expect(kObject);
  ASSERT_TRUE(seen);
  Record rec = readRecord(*seen);
  EXPECT_EQ(rec.id, id);
  EXPECT_EQ(rec.owner, bob->userId);
  // The supplied time is kept; a normal add would have been stamped with the current time.
  EXPECT_EQ(rec.time, 123456);
  // Bob may build in this world, as other tests show, yet he may not create objects in another
  // user's name.
  bob->world.send(load(2, alice->userId, 1));
  EXPECT_EQ(waitResult(bob->world, 2).byte, 2);
}

TEST_F(WorldTest, CellQueryAnswersObjectsOrUnchanged) {
  auto alice = enterAs(server, "alice", "Open");
  auto bob = enterAs(server, "bob", "Open");
  ASSERT_TRUE(alice && bob);
  auto [none, end0] = queryCell(bob->world, 1, -1, 0);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(end0, (std::array<int32_t, 4>{1, -1, 0, 1}));  // never changed: revision 0, unchanged

  Obj a, b, elsewhere;
  // Cells are 10 units wide and round toward negative infinity: z -0.5 gives floor(-0.05) = -1,
  // and z -10 is still cell -1. Truncating toward zero would put the first object into cell 0.
  a.x = 10;
  a.z = -0.5f;  // cell (1, -1)
  b.x = 19.9f;
  b.z = -10;         // cell (1, -1)
  elsewhere.x = 20;  // cell (2, 0)
  int32_t ida = addObject(*alice, a), idb = addObject(*alice, b);
  addObject(*alice, elsewhere);
  // Bob must take the three add broadcasts off his connection first, otherwise queryCell would
  // count them as query results.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(bob->world.expect(kObject)) << "broadcast of the new objects";
  auto [objects, end] = queryCell(bob->world, 1, -1, 0);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].id, ida);
  EXPECT_EQ(objects[1].id, idb);
  // Queried objects carry session 0, while the broadcast of an add names the session that made it.
  EXPECT_EQ(objects[0].session, 0);
  EXPECT_EQ(end[2], 2);  // one revision per change
  EXPECT_EQ(end[3], 0);

  // Asking again with the revision just received, 2, must give status 1 and no objects.
  auto [again, endAgain] = queryCell(bob->world, 1, -1, end[2]);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(endAgain[3], 1);

  // Moving an object out changes both cells.
  Obj moved = a;
  // x 25 and z 0 fall into cell (2, 0), where the third object already stands.
  moved.x = 25;
  moved.z = 0;
  int32_t tid = alice->world.tid++;
  alice->world.send(objectChange(tid, ida, moved));
  ASSERT_EQ(waitResult(alice->world, tid).byte, 0);
  // Bob holds revision 2 and the move made it 3, so he gets the cell's full remaining content, not
  // a difference. The departed object is recognised by its absence.
  auto [left, endLeft] = queryCell(bob->world, 1, -1, end[2]);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, idb);
  EXPECT_EQ(endLeft[2], 3);
  // Adding the third object brought this cell to revision 1, so asking with 1 returns objects only
  // if the arrival raised it.
  auto [arrived, endArrived] = queryCell(bob->world, 2, 0, 1);
  EXPECT_EQ(arrived.size(), 2u);
}

TEST_F(WorldTest, CellObjectLimitRefusesAndIsASetting) {
  auto alice = enterAs(server, "alice", "Open");
  ASSERT_TRUE(alice);
  int32_t tid = alice->world.tid++;
  alice->world.send(Writer(kWorldSetting).i32(tid).i32(0).str("cell_object_limit").str("1"));
  ASSERT_EQ(waitResult(alice->world, tid).byte, 0);
  uint8_t byte = 255;
  // Both adds use the default position and so land in the same cell. The first fills the limit of
  // 1 and the second is refused with 3.
  addObject(*alice, Obj{}, &byte);
  EXPECT_EQ(byte, 0);
  addObject(*alice, Obj{}, &byte);
  EXPECT_EQ(byte, 3);
}

// Raw content of one terrain node: 64 cells of a 4-byte height and a 2-byte texture, 384 bytes
// together. The heights are not equal but rise by one per cell, so 5 gives 5 to 68, and a wrong
// cell order shows up in a comparison.
std::string flatCells(float height, uint16_t texture) {
  Writer w(0);
  for (int i = 0; i < 64; ++i) w.f32(height + float(i)).u16(texture);
  // Removes the three bytes the frame puts before the body, leaving just the cell data.
  return w.frame().substr(3);
}

TEST_F(WorldTest, TerrainNeedsTheRightAndQueriesAnswerNewerNodes) {
  auto alice = enterAs(server, "alice", "Secure");  // owner
  auto bob = enterAs(server, "bob", "Secure");
  ASSERT_TRUE(alice && bob);
  auto nodeSet = [](int32_t tid, int32_t tx, int32_t tz, uint8_t nx, uint8_t nz,
                    const std::string& cells) {
    return Writer(kTerrainNodeSet)
        .i32(tid)
        .i32(tx)
        .i32(tz)
        .u8(nx)
        .u8(nz)
        .i32(0)
        .raw(cells.data(), cells.size());
  };
  bob->world.send(nodeSet(1, 0, 0, 1, 2, flatCells(5, 3)));
  EXPECT_EQ(waitResult(bob->world, 1).byte, 13);  // passed on unchanged: not allowed
  // Node coordinates run from 0 to 3, so 4 is out of range. Bob also lacks the right, and getting
  // 20 instead of 13 shows that the range error takes precedence.
  bob->world.send(nodeSet(2, 0, 0, 4, 0, flatCells(5, 3)));
  EXPECT_EQ(waitResult(bob->world, 2).byte, 20);

  alice->world.send(nodeSet(3, -1, 2, 1, 2, flatCells(5, 3)));
  EXPECT_EQ(waitResult(alice->world, 3).byte, 0);
  auto changed = bob->world.expect(kTerrainNodeChanged);
  ASSERT_TRUE(changed);
  Reader r = changed->reader();
  int32_t tx = 0, tz = 0;
  uint8_t nx = 0, nz = 0;
  ASSERT_TRUE(r.i32(tx) && r.i32(tz) && r.u8(nx) && r.u8(nz));
  EXPECT_EQ(std::make_tuple(tx, tz, nx, nz), std::make_tuple(-1, 2, 1, 2));
  // A second write to the same node raises its revision to 2 and replaces the content; the query
  // below checks both.
  alice->world.send(nodeSet(4, -1, 2, 1, 2, flatCells(6, 4)));
  EXPECT_EQ(waitResult(alice->world, 4).byte, 0);

  // Sends the 16 node revisions bob claims to hold for tile (-1, 2) and returns the nodes the
  // server considers newer, keyed by their position in the reply.
  auto query = [&](const std::array<int32_t, 16>& have) {
    Writer q(kTerrainQuery);
    q.i32(77).i32(-1).i32(2);
    for (int32_t h : have) q.i32(h);
    bob->world.send(q);
    auto b = bob->world.expect(kTerrainQuery);
    EXPECT_TRUE(b);
    std::map<int, std::pair<int32_t, std::string>> nodes;  // index -> revision, cells
    if (!b) return nodes;
    Reader rd = b->reader();
    int32_t tid = 0, unused = 0, x = 0, z = 0;
    EXPECT_TRUE(rd.i32(tid) && rd.i32(unused) && rd.i32(x) && rd.i32(z));
    EXPECT_EQ(tid, 77);
    EXPECT_EQ(std::make_pair(x, z), std::make_pair(-1, 2));
    for (int i = 0; i < 16; ++i) {
      int32_t rev = 0;
      EXPECT_TRUE(rd.i32(rev));
      // A negative number means nothing newer for this node and no cell data follows. Reading 384
      // bytes here would put the reader out of step for the remaining nodes.
      if (rev < 0) continue;
      std::string cells(384, '\0');
      EXPECT_TRUE(rd.raw(&cells[0], 384));
      nodes[i] = {rev, cells};
    }
    EXPECT_EQ(rd.remaining(), 0u);
    return nodes;
  };
  // Zero means "never received". The 15 nodes that were never written are left out of the answer
  // as well, because they have nothing newer than 0.
  std::array<int32_t, 16> nothing{};
  auto nodes = query(nothing);
  ASSERT_EQ(nodes.size(), 1u);
  // Node x 1, z 2 has index 2 * 4 + 1 = 9.
  ASSERT_EQ(nodes.count(2 * 4 + 1), 1u);  // node z outer, node x inner
  EXPECT_EQ(nodes[9].first, 2);
  EXPECT_EQ(nodes[9].second, flatCells(6, 4));
  std::array<int32_t, 16> current{};
  current[9] = 2;
  EXPECT_TRUE(query(current).empty());
}

TEST_F(WorldTest, SettingsAndPermissionsWithRealChecks) {
  auto alice = enterAs(server, "alice", "Open");  // owner
  auto bob = enterAs(server, "bob", "Open");
  ASSERT_TRUE(alice && bob);
  auto set = [](Avatar& a, const std::string& k, const std::string& v) {
    int32_t tid = a.world.tid++;
    a.world.send(Writer(kWorldSetting).i32(tid).i32(0).str(k).str(v));
    return waitResult(a.world, tid).byte;
  };
  struct Case {
    const char* what;
    bool owner;
    const char* key;
    const char* value;
    uint8_t byte = 0;
  };
  // Result 1 is a missing right, 2 a bad name and 3 a bad value; "1.5q" checks that a number with
  // trailing characters is refused. The accepted case stands last, and the refused ones must not
  // be broadcast, so the first setting seen afterwards is "welcome".
  const Case cases[] = {
      {"a visitor", false, "welcome", "hi", 1},
      {"an empty name", true, "", "x", 2},
      {"a bad limit", true, "cell_object_limit", "many", 3},
      {"a bad entry point", true, "entry_x", "1.5q", 3},
      {"the owner", true, "welcome", "Hello there", 0},
  };
  for (const Case& k : cases)
    EXPECT_EQ(set(k.owner ? *alice : *bob, k.key, k.value), k.byte) << k.what;
  // Both see the new value and the end of the batch.
  for (Client* c : {&alice->world, &bob->world}) {
    auto s = c->expect(kWorldSetting);
    ASSERT_TRUE(s);
    Reader r = s->reader();
    std::string key, value;
    ASSERT_TRUE(r.str(key) && r.str(value));
    EXPECT_EQ(key, "welcome");
    EXPECT_EQ(value, "Hello there");
    EXPECT_TRUE(c->expect(kSettingsChanged));
  }

  // Sends one of the three list requests and gathers (user id, permission) pairs. The entries may
  // be spread over several kPermList messages; the kResult with this request's id marks the end
  // and sets byte.
  auto perms = [](Avatar& a, uint8_t type, int32_t user, uint8_t* byte) {
    int32_t tid = a.world.tid++;
    Writer w(type);
    w.i32(tid);
    // Only the by-user request has a field after the transaction id.
    if (type == kPermGetByUser) w.i32(user);
    a.world.send(w);
    std::vector<std::pair<int32_t, std::string>> out;
    while (auto b = a.world.next()) {
      Reader r = b->reader();
      if (b->type == kResult) {
        int32_t id = 0;
        r.i32(id);
        r.u8(*byte);
        if (id == tid) break;
        continue;
      }
      if (b->type != kPermList) continue;
      int32_t lead = 0;
      uint8_t count = 0;
      r.i32(lead);
      r.u8(count);
      for (int i = 0; i < count; ++i) {
        int32_t id = 0;
        std::string name;
        EXPECT_TRUE(r.i32(id) && r.str(name));
        out.emplace_back(id, name);
      }
    }
    return out;
  };
  uint8_t byte = 255;
  auto mine = perms(*bob, kPermGetMy, 0, &byte);
  EXPECT_EQ(byte, 0);
  // The public build right is reported under bob's own id, because this request lists what applies
  // to him rather than how it was granted.
  EXPECT_EQ(mine, (std::vector<std::pair<int32_t, std::string>>{{bob->userId, "build"}}));
  perms(*bob, kPermGetAll, 0, &byte);
  EXPECT_EQ(byte, 1);
  perms(*bob, kPermGetByUser, alice->userId, &byte);
  EXPECT_EQ(byte, 1);

  struct Grant {
    bool owner;
    const char* name;
    int32_t user = 0;
    uint8_t byte = 0;
  };
  // The three refused grants come before the accepted one, so the full list below also proves that
  // they left nothing behind.
  const Grant grants[] = {
      {false, "terrain", bob->userId, 1},  // a visitor may not grant
      {true, "flying", bob->userId, 2},    // no such permission
      {true, "terrain", 99999, 2},         // no such user
      {true, "terrain", bob->userId, 0},
  };
  for (const Grant& g : grants) {
    Avatar& a = g.owner ? *alice : *bob;
    int32_t tid = a.world.tid++;
    a.world.send(Writer(kPermUserSet).i32(tid).u8(1).str(g.name).i32(g.user));
    EXPECT_EQ(waitResult(a.world, tid).byte, g.byte) << g.name << " for " << g.user;
  }
  auto all = perms(*alice, kPermGetAll, 0, &byte);
  EXPECT_EQ(byte, 0);
  // The full list shows grants as stored: build for user 0, meaning everybody, and terrain for
  // bob. Alice's rights as owner do not appear.
  EXPECT_EQ(all,
            (std::vector<std::pair<int32_t, std::string>>{{0, "build"}, {bob->userId, "terrain"}}));
  auto bobs = perms(*alice, kPermGetByUser, bob->userId, &byte);
  // Two entries, since the public build right counts for bob alongside his own terrain grant.
  EXPECT_EQ(bobs.size(), 2u);
  auto owner = perms(*alice, kPermGetMy, 0, &byte);
  EXPECT_EQ(owner.size(), 7u);  // the owner holds every permission

  int32_t tid = alice->world.tid++;
  alice->world.send(Writer(kPermSessionSet).i32(tid).u8(1).str("settings").i32(424242));
  EXPECT_EQ(waitResult(alice->world, tid).byte, 2);  // no such session in this world
}

}  // namespace
