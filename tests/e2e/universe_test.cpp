// SPDX-License-Identifier: Apache-2.0
// Universe features against the development server: connecting, logging in,
// the world list, user attributes, friends, join and invite, and loss of the
// server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

using UniverseTest = ServerTest;

TEST_F(UniverseTest, LoginOutcomesFollowTheAccount) {
  struct Case {
    const char* user;
    const char* password;
    int result;
    const char* detail;
  };
  // A wrong password, an unknown user and a blocked account each have their own result code. The
  // detail text is compared whole, so a successful login must leave it empty.
  const Case cases[] = {
      {"alice", "alice-pw", ZEL_RC_SUCCESS, ""},
      {"alice", "not-alice-pw", ZEL_RC_INVALID_LOGIN,
       "the universe refused the login: wrong user name or password"},
      {"nobody", "nobody-pw", ZEL_RC_NOT_FOUND, "the universe refused the login: no such user"},
      {"blocked", "blocked-pw", ZEL_RC_LOGIN_REFUSED,
       "the universe refused the login (account not allowed to log in)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    Client client(c.user);
    // ASSERT rather than EXPECT, since without a connection the login would give
    // ZEL_RC_NOT_IN_UNIVERSE and hide the account's own result.
    ASSERT_EQ(client.connect(server), ZEL_RC_SUCCESS);
    EXPECT_EQ(client.login(c.user, c.password), c.result);
    EXPECT_STREQ(Z(zel_error_detail, client.h), c.detail);
    if (c.result == ZEL_RC_SUCCESS) {
      EXPECT_GT(client.userId(), 0);
      // The name after the login is the avatar name, not the account name. The literal fits
      // because alice is the only account here that gets in.
      EXPECT_STREQ(Z(zel_string, client.h, ZEL_MY_NAME), "alice-av");
    } else {
      EXPECT_EQ(client.userId(), 0);
    }
  }
}

// Provokes two refusals before a valid login, one for the missing connection and one for a name
// too long, and then logs in with the same client.
TEST_F(UniverseTest, LoginNeedsAUniverseAndShortNames) {
  Client client("early");
  EXPECT_EQ(client.login("alice"), ZEL_RC_NOT_IN_UNIVERSE);
  ASSERT_EQ(client.connect(server), ZEL_RC_SUCCESS);
  // 256 characters are over the limit for a login name; "x" and "y" are short so that only the
  // name can be the cause.
  std::string longName(256, 'a');
  EXPECT_EQ(Z(zel_login, client.h, longName.c_str(), "x", "y"), ZEL_RC_STRING_TOO_LONG);
  // The refused calls left the connection usable.
  EXPECT_EQ(client.login("alice"), ZEL_RC_SUCCESS);
}

// A wire trace of a real login and enter shows every message, and neither the
// password nor the session key.
TEST_F(UniverseTest, WireTraceOfALoginMasksItsSecrets) {
  // Collects the log lines with their levels. zel_log_set takes a plain function and a context
  // pointer, so add is static and casts context back to the Lines it was given.
  struct Lines {
    std::vector<std::pair<int, std::string>> all;
    static void add(void* context, int level, const char* line) {
      static_cast<Lines*>(context)->all.emplace_back(level, line);
    }
    std::string joined() const {
      std::string out;
      for (const auto& l : all) out += l.second + "\n";
      return out;
    }
  } lines;
  // Declared after lines so that it is destroyed first: the log function still points at lines
  // when the test ends.
  Client client("tracer");
  ASSERT_EQ(Z(zel_log_set, client.h, Lines::add, &lines, ZEL_LOG_TRACE), ZEL_RC_SUCCESS);
  ASSERT_EQ(client.connect(server), ZEL_RC_SUCCESS);
  ASSERT_EQ(client.login("alice"), ZEL_RC_SUCCESS);
  ASSERT_EQ(Z(zel_enter, client.h, kTlsWorld), ZEL_RC_SUCCESS);
  const std::string trace = lines.joined();
  EXPECT_NE(trace.find("universe connected to 127.0.0.1"), std::string::npos) << trace;
  EXPECT_NE(trace.find("universe out login (1) "), std::string::npos) << trace;
  EXPECT_NE(trace.find("\"alice\" password=*** \"alice-av\""), std::string::npos) << trace;
  EXPECT_NE(trace.find("universe in login (1) "), std::string::npos) << trace;
  EXPECT_NE(trace.find("universe in enter (2) "), std::string::npos) << trace;
  const std::size_t worldLogin = trace.find("world out login (1) ");
  ASSERT_NE(worldLogin, std::string::npos) << trace;
  // The search is confined to the one line of the world login, so a masked key in another message
  // cannot satisfy it.
  EXPECT_NE(trace.substr(worldLogin, trace.find('\n', worldLogin) - worldLogin).find(" key=***"),
            std::string::npos);
  EXPECT_NE(trace.find("universe in enter (2) "), std::string::npos) << trace;
  EXPECT_EQ(trace.find("alice-pw"), std::string::npos) << trace;
  for (const auto& l : lines.all) EXPECT_GE(l.first, ZEL_LOG_INFO) << l.second;
  // Below the trace level the messages are left out.
  lines.all.clear();
  ASSERT_EQ(Z(zel_log_set, client.h, Lines::add, &lines, ZEL_LOG_INFO), ZEL_RC_SUCCESS);
  // A second login on the same connection still succeeds, so the empty list shows the level at
  // work and not an idle client.
  ASSERT_EQ(client.login("alice"), ZEL_RC_SUCCESS);
  EXPECT_TRUE(lines.all.empty()) << lines.joined();
}

// A bot's own recording: every message both ways as JSON lines, no secret
// in the file, created for its owner alone, never over an existing file or
// through a symlink; written out when it ends and when the instance goes.
TEST_F(UniverseTest, RecordsItsOwnSessionWithoutSecrets) {
  // mkdtemp replaces the XXXXXX in place, so the name needs a writable array. The new directory is
  // empty, as zel_record refuses a path that exists.
  char dir[] = "/tmp/zel-record-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/bot.rec", other = std::string(dir) + "/gone.rec";
  // Gives an empty string for a file that cannot be opened, so a recording that was never written
  // fails the checks for expected text below.
  auto slurp = [](const std::string& p) {
    std::string text;
    if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
      char b[4096];
      for (std::size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) text.append(b, n);
      std::fclose(f);
    }
    return text;
  };
  {
    Client client("recorder");
    // Recording starts before the connection so that the login, with its password, goes through
    // the masking being tested.
    ASSERT_EQ(Z(zel_record, client.h, path.c_str()), ZEL_RC_SUCCESS);
    ASSERT_EQ(client.connect(server), ZEL_RC_SUCCESS);
    ASSERT_EQ(client.login("alice"), ZEL_RC_SUCCESS);
    ASSERT_EQ(Z(zel_enter, client.h, kTlsWorld), ZEL_RC_SUCCESS);
    ASSERT_EQ(Z(zel_say, client.h, "on the record"), ZEL_RC_SUCCESS);
    // The chat sent back by the server has to arrive while the recording is on, or the "out" chat
    // line checked below would be missing.
    pumpFor({&client}, 200);
    ASSERT_EQ(Z(zel_record, client.h, nullptr), ZEL_RC_SUCCESS);
    ASSERT_EQ(Z(zel_say, client.h, "off the record"), ZEL_RC_SUCCESS);
    // The path exists now: refused, the file as it was; likewise a symlink.
    const std::string before = slurp(path);
    EXPECT_EQ(Z(zel_record, client.h, path.c_str()), ZEL_RC_FAILED);
    EXPECT_NE(std::string(zel_error_detail(client.h)).find("never replaces a file"),
              std::string::npos)
        << zel_error_detail(client.h);
    const std::string link = std::string(dir) + "/link.rec";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(Z(zel_record, client.h, link.c_str()), ZEL_RC_FAILED);
    EXPECT_EQ(slurp(path), before);
    EXPECT_EQ(Z(zel_record, nullptr, path.c_str()), ZEL_RC_INVALID_INDEX);
    // Ended by destroying the instance: the buffered lines still arrive.
    ASSERT_EQ(Z(zel_record, client.h, other.c_str()), ZEL_RC_SUCCESS);
    // The client is destroyed at the end of this block without ending the recording itself, and
    // the line must be in the file afterwards.
    ASSERT_EQ(Z(zel_say, client.h, "last words"), ZEL_RC_SUCCESS);
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = slurp(path);
  // rfind with position 0 can match only at the start, so this tests that the file begins with the
  // header.
  EXPECT_EQ(text.rfind("{\"format\":\"zel-recording\",\"source\":\"client\",", 0), 0u) << text;
  EXPECT_NE(text.find("\"version\":1}"), std::string::npos);
  EXPECT_EQ(text.find("alice-pw"), std::string::npos) << text;
  // The universe login, its password masked and left out of the bytes.
  EXPECT_NE(text.find("\"on\":\"universe\",\"dir\":\"in\",\"kind\":\"login\",\"type\":1,"
                      "\"fields\":{\"format\":"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"name\":\"alice\",\"password\":\"***\",\"avatar\":\"alice-av\"}"),
            std::string::npos)
      << text;
  // The key of the enter answer and of the world login: masked and zeroed.
  const std::string zeros(64, '0');
  // Directions are as the server sees them: the client's own login is "in", and the enter answer
  // it receives is "out".
  for (const char* kind : {"\"on\":\"universe\",\"dir\":\"out\",\"kind\":\"enter\"",
                           "\"on\":\"world\",\"dir\":\"in\",\"kind\":\"login\""}) {
    const std::size_t at = text.find(kind);
    ASSERT_NE(at, std::string::npos) << kind << "\n" << text;
    // Cut to the single JSON line, so that the masked key and the zeros must stand in the same
    // message.
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find("\"key\":\"***\""), std::string::npos) << line;
    EXPECT_NE(line.find(zeros), std::string::npos) << line;
  }
  EXPECT_NE(text.find("\"dir\":\"in\",\"kind\":\"chat\",\"type\":9,\"fields\":{\"text\":\"on the "
                      "record\"}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"dir\":\"out\",\"kind\":\"chat\""), std::string::npos) << text;
  EXPECT_EQ(text.find("off the record"), std::string::npos);
  EXPECT_NE(slurp(other).find("last words"), std::string::npos) << slurp(other);
  // rmdir removes only an empty directory, so each name made above must be listed. unlink takes
  // away the link itself, not its target.
  for (const char* f : {"/bot.rec", "/gone.rec", "/link.rec"})
    unlink((std::string(dir) + f).c_str());
  rmdir(dir);
}

// Configured at run time: the trust bundle read from a file, time limits.
TEST_F(UniverseTest, RunTimeTrustAndTimeLimits) {
  Client client("configured");
  std::FILE* f = std::fopen(ZEL_E2E_PKI_DIR "/universe-bundle.pem", "rb");
  ASSERT_NE(f, nullptr);
  std::string pem;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) pem.append(buffer, n);
  std::fclose(f);
  // The file's contents are passed, not its name. The trust and the limits are set before connect
  // so that the connection and the later steps run under them.
  ASSERT_EQ(Z(zel_trust_set, client.h, ZEL_TRUST_UNIVERSE, pem.c_str()), ZEL_RC_SUCCESS);
  ASSERT_EQ(Z(zel_timeout_set, client.h, ZEL_TIMEOUT_CONNECT, 5000), ZEL_RC_SUCCESS);
  ASSERT_EQ(Z(zel_timeout_set, client.h, ZEL_TIMEOUT_LOGIN, 5000), ZEL_RC_SUCCESS);
  ASSERT_EQ(Z(zel_timeout_set, client.h, ZEL_TIMEOUT_ENTER, 5000), ZEL_RC_SUCCESS);
  ASSERT_EQ(client.connect(server), ZEL_RC_SUCCESS);
  ASSERT_EQ(client.login("alice"), ZEL_RC_SUCCESS);
  EXPECT_EQ(Z(zel_enter, client.h, kTlsWorld), ZEL_RC_SUCCESS);
  // The call is noted by hand, and the comma operator then yields the version text, which must
  // name the TLS library.
  EXPECT_NE(std::string((::e2e::noteCall("zel_version_text"), zel_version_text())).find("Mbed TLS"),
            std::string::npos);
}

TEST_F(UniverseTest, ConnectToAClosedPortFails) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  // Port 0 was bound, so the system chose the number; it is read back here in network order, hence
  // the ntohs below.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Bound but not listening: refused, and no other test can take the port.
  Client client("closed");
  EXPECT_EQ(Z(zel_connect_universe, client.h, "127.0.0.1", ntohs(a.sin_port)),
            ZEL_RC_CONNECTION_ERROR);
  // Refused at once the reason is errno; refused later, -1.
  const int reason = Z(zel_int, client.h, ZEL_DISCONNECT_ERROR_CODE);
  EXPECT_TRUE(reason == ECONNREFUSED || reason == -1) << reason;
  EXPECT_STREQ(Z(zel_result_text, ZEL_RC_CONNECTION_ERROR), "connection error");
  EXPECT_EQ(std::string(Z(zel_error_detail, client.h)), "connection to 127.0.0.1 port " +
                                                            std::to_string(ntohs(a.sin_port)) +
                                                            " failed: Connection refused");
  EXPECT_EQ(client.login("alice"), ZEL_RC_NOT_IN_UNIVERSE);
  close(fd);
}

// With their callbacks set, connect, login and enter return at once and
// report through the callback, in the same order as the blocking calls.
TEST_F(UniverseTest, ConnectLoginAndEnterReportThroughCallbacks) {
  Client c("async");
  // Setting the callbacks first is what makes the calls below return at once: their ZEL_RC_SUCCESS
  // then does not yet tell the outcome.
  c.recordOutcome(ZEL_CALLBACK_CONNECT_UNIVERSE);
  c.recordOutcome(ZEL_CALLBACK_LOGIN);
  c.recordOutcome(ZEL_CALLBACK_ENTER);

  ASSERT_EQ(c.connect(server), ZEL_RC_SUCCESS);
  ASSERT_TRUE(pumpUntil({&c}, [&] { return c.hasCallback(ZEL_CALLBACK_CONNECT_UNIVERSE); }));
  EXPECT_EQ(c.lastCallback(ZEL_CALLBACK_CONNECT_UNIVERSE)->result, ZEL_RC_SUCCESS);

  ASSERT_EQ(c.login("carol"), ZEL_RC_SUCCESS);
  ASSERT_TRUE(pumpUntil({&c}, [&] { return c.hasCallback(ZEL_CALLBACK_LOGIN); }));
  const Snapshot* login = c.lastCallback(ZEL_CALLBACK_LOGIN);
  EXPECT_EQ(login->result, ZEL_RC_SUCCESS);
  EXPECT_EQ(login->reference, 0);
  EXPECT_EQ(login->s(ZEL_MY_NAME), "carol-av");
  EXPECT_GT(login->i(ZEL_MY_USER_ID), 0);

  ASSERT_EQ(Z(zel_enter, c.h, kTlsWorld), ZEL_RC_SUCCESS);
  ASSERT_TRUE(pumpUntil({&c}, [&] { return c.hasCallback(ZEL_CALLBACK_ENTER); }));
  EXPECT_EQ(c.lastCallback(ZEL_CALLBACK_ENTER)->result, ZEL_RC_SUCCESS);
  EXPECT_GT(c.session(), 0);

  // Without this the success of the first enter would still be recorded, and the wait below would
  // end on it at once.
  c.clear();
  // The server refuses this world, yet the call itself still returns success; the refusal comes
  // only with the callback.
  ASSERT_EQ(Z(zel_enter, c.h, "Atlantis"), ZEL_RC_SUCCESS);
  ASSERT_TRUE(pumpUntil({&c}, [&] { return c.hasCallback(ZEL_CALLBACK_ENTER); }));
  EXPECT_EQ(c.lastCallback(ZEL_CALLBACK_ENTER)->result, ZEL_RC_ENTER_REFUSED);
}

// Bob and carol stand in the plain world and alice only logs in, so the counts must be 2 and 0 and
// leave her out.
TEST_F(UniverseTest, WorldListCountsTheAvatarsInside) {
  auto bob = inWorld("bob", kPlainWorld);
  auto carol = inWorld("carol", kPlainWorld);
  auto alice = loggedIn("alice");

  Z(zel_int_set, alice->h, ZEL_REFERENCE_NUMBER, 77);
  ASSERT_EQ(Z(zel_world_list, alice->h, 0), ZEL_RC_SUCCESS);
  ASSERT_TRUE(
      pumpUntil({alice.get()}, [&] { return alice->hasCallback(ZEL_CALLBACK_WORLD_LIST); }));
  EXPECT_EQ(alice->lastCallback(ZEL_CALLBACK_WORLD_LIST)->result, ZEL_RC_SUCCESS);
  EXPECT_EQ(alice->lastCallback(ZEL_CALLBACK_WORLD_LIST)->reference, 77);

  // Turns the list events into a map from world name to user count. Comparing whole maps also
  // catches a world too many or too few.
  auto counts = [&] {
    std::map<std::string, int> users;
    for (auto& e : alice->eventsOf(ZEL_EVENT_WORLD_LIST))
      users[e.s(ZEL_WORLD_NAME)] = e.i(ZEL_WORLD_USERS);
    return users;
  };
  EXPECT_EQ(counts(), (std::map<std::string, int>{{kTlsWorld, 0}, {kPlainWorld, 2}}));

  // An instance destroyed without leaving is gone from the count too.
  carol.reset();
  const std::map<std::string, int> expected{{kTlsWorld, 0}, {kPlainWorld, 1}};
  // The server may notice the lost connection a little late, so the list is asked for again up to
  // 50 times. The first check still sees the old counts, 0 and 2, so at least one new request is
  // made.
  for (int attempt = 0; attempt < 50 && counts() != expected; ++attempt) {
    alice->clear();
    ASSERT_EQ(Z(zel_world_list, alice->h, 0), ZEL_RC_SUCCESS);
    ASSERT_TRUE(
        pumpUntil({alice.get()}, [&] { return alice->hasCallback(ZEL_CALLBACK_WORLD_LIST); }));
  }
  EXPECT_EQ(counts(), expected);
}

TEST_F(UniverseTest, UserAttributesDescribeTheAccount) {
  auto bob = inWorld("bob", kPlainWorld);
  auto admin = loggedIn("admin");
  auto alice = loggedIn("alice");
  const time_t now = time(nullptr);

  struct Case {
    int id;
    const char* name;
    int online;
    int flags;
    const char* world;
  };
  // Only bob is in a world, so he alone has a world name; the flags are 1 for admin and 0 for the
  // others.
  const Case cases[] = {
      {bob->userId(), "bob", 1, 0, kPlainWorld},
      {admin->userId(), "admin", 1, 1, ""},
      {alice->userId(), "alice", 1, 0, ""},
      {987654, "", 0, 0, ""},  // no such user
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Drops the previous answer, or the wait would end on it and compare the wrong user.
    alice->clear();
    ASSERT_EQ(Z(zel_user_attributes_by_id, alice->h, c.id), ZEL_RC_SUCCESS);
    ASSERT_TRUE(pumpUntil({alice.get()},
                          [&] { return alice->lastEvent(ZEL_EVENT_USER_ATTRIBUTES) != nullptr; }));
    const Snapshot& e = *alice->lastEvent(ZEL_EVENT_USER_ATTRIBUTES);
    EXPECT_EQ(e.i(ZEL_USER_ID), c.id);
    EXPECT_EQ(e.s(ZEL_USER_NAME), c.name);
    EXPECT_EQ(e.i(ZEL_USER_VALUE_2), c.online);
    EXPECT_EQ(e.i(ZEL_USER_VALUE_4), c.flags);
    EXPECT_EQ(e.s(ZEL_USER_TEXT_2), c.world);
    // An unknown id still gets an event, with an empty name, and has no time to check.
    if (*c.name) {
      // The value is a time in seconds close to the test's own: at most 5 s after now and less
      // than an hour before it.
      EXPECT_LE(e.i(ZEL_USER_VALUE_3), now + 5);
      EXPECT_GT(e.i(ZEL_USER_VALUE_3), now - 3600);
    }
  }
  EXPECT_EQ(Z(zel_user_attributes_by_name, alice->h, "bob"), ZEL_RC_NOT_IMPLEMENTED);
}

TEST_F(UniverseTest, FriendsAreAddedListedAndDeleted) {
  auto alice = loggedIn("alice");
  auto bob = loggedIn("bob");
  // Asks for the whole list and maps it by name. The callback marks the end of the list, so the
  // events are read only after it.
  auto friends = [&](Client& c) {
    c.clear();
    EXPECT_EQ(Z(zel_friends_get, c.h), ZEL_RC_SUCCESS);
    EXPECT_TRUE(pumpUntil({&c}, [&] { return c.hasCallback(ZEL_CALLBACK_FRIENDS_GET); }));
    EXPECT_EQ(c.lastCallback(ZEL_CALLBACK_FRIENDS_GET)->result, ZEL_RC_SUCCESS);
    std::map<std::string, std::pair<int, int>> out;  // name -> (id, online)
    for (auto& e : c.eventsOf(ZEL_EVENT_FRIEND)) {
      // A friend's id is the user's id, which is why zel_friend_delete below can be given
      // bob->userId().
      EXPECT_EQ(e.i(ZEL_FRIEND_ID), e.i(ZEL_FRIEND_USER_ID));
      out[e.s(ZEL_FRIEND_NAME)] = {e.i(ZEL_FRIEND_ID), e.i(ZEL_FRIEND_ONLINE)};
    }
    return out;
  };
  // Returns the result from the callback. The call itself succeeds even for a name that cannot be
  // added, since the refusal comes with the answer.
  auto add = [&](const char* name) {
    alice->clear();
    EXPECT_EQ(Z(zel_friend_add_by_name, alice->h, name), ZEL_RC_SUCCESS);
    EXPECT_TRUE(
        pumpUntil({alice.get()}, [&] { return alice->hasCallback(ZEL_CALLBACK_FRIEND_ADD); }));
    return alice->lastCallback(ZEL_CALLBACK_FRIEND_ADD)->result;
  };

  EXPECT_TRUE(friends(*alice).empty());
  EXPECT_EQ(add("bob"), ZEL_RC_SUCCESS);
  EXPECT_EQ(add("carol"), ZEL_RC_SUCCESS);
  EXPECT_EQ(add("nobody"), ZEL_RC_FAILED);
  EXPECT_EQ(add("alice"), ZEL_RC_FAILED);  // oneself
  EXPECT_EQ(add("bob"), ZEL_RC_SUCCESS);   // again: still one entry

  auto list = friends(*alice);
  // Checked first because operator[] on a map adds a missing name, and the lines below would then
  // compare invented zeros.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list["bob"], std::make_pair(bob->userId(), 1));
  EXPECT_EQ(list["carol"].second, 0);  // not logged in
  EXPECT_TRUE(friends(*bob).empty()) << "friendship is one-sided";

  alice->clear();
  ASSERT_EQ(Z(zel_friend_delete, alice->h, bob->userId()), ZEL_RC_SUCCESS);
  ASSERT_TRUE(
      pumpUntil({alice.get()}, [&] { return alice->hasCallback(ZEL_CALLBACK_FRIEND_DELETE); }));
  EXPECT_EQ(alice->lastCallback(ZEL_CALLBACK_FRIEND_DELETE)->result, ZEL_RC_SUCCESS);
  EXPECT_EQ(alice->lastCallback(ZEL_CALLBACK_FRIEND_DELETE)->i(ZEL_FRIEND_ID), bob->userId());
  list = friends(*alice);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.count("carol"), 1u);

  alice->clear();
  ASSERT_EQ(Z(zel_friend_delete, alice->h, bob->userId()), ZEL_RC_SUCCESS);
  ASSERT_TRUE(
      pumpUntil({alice.get()}, [&] { return alice->hasCallback(ZEL_CALLBACK_FRIEND_DELETE); }));
  EXPECT_EQ(alice->lastCallback(ZEL_CALLBACK_FRIEND_DELETE)->result, ZEL_RC_FAILED);
}

// One handler plays alice's side, with answer choosing what it does. Carol's requests then run
// through acceptance, refusal, an unknown user and silence.
TEST_F(UniverseTest, JoinIsAnsweredByTheOtherUser) {
  auto alice = inWorld("alice", kTlsWorld);
  auto carol = loggedIn("carol");
  enum { kAccept, kDecline, kIgnore } answer = kAccept;
  alice->onEvent = [&](Client& c, const Snapshot& e) {
    if (e.number != ZEL_EVENT_JOIN || answer == kIgnore) return;
    if (answer == kAccept)
      EXPECT_EQ(
          Z(zel_join_accept, c.h, e.i(ZEL_JOIN_ID), kTlsWorld, 12.5, 1.25, -7.75, 90.0f, -10.0f),
          0);
    else
      EXPECT_EQ(Z(zel_join_decline, c.h, e.i(ZEL_JOIN_ID)), 0);
  };
  // Both clients are pumped, since alice must run her handler before carol can get a result. A
  // copy is returned because the next join clears the records; a wait that ran out gives an empty
  // Snapshot.
  auto join = [&](int userId) {
    carol->clear();
    alice->clear();
    EXPECT_EQ(Z(zel_join, carol->h, userId), ZEL_RC_SUCCESS);
    EXPECT_TRUE(pumpUntil({alice.get(), carol.get()},
                          [&] { return carol->hasCallback(ZEL_CALLBACK_JOIN); }));
    return carol->lastCallback(ZEL_CALLBACK_JOIN) ? *carol->lastCallback(ZEL_CALLBACK_JOIN)
                                                  : Snapshot{};
  };

  Snapshot r = join(alice->userId());
  EXPECT_EQ(r.result, ZEL_RC_SUCCESS);
  ASSERT_NE(alice->lastEvent(ZEL_EVENT_JOIN), nullptr);
  EXPECT_EQ(alice->lastEvent(ZEL_EVENT_JOIN)->i(ZEL_USER_ID), carol->userId());
  // Each side learns a different name: alice sees the avatar name of the one asking, carol gets
  // the account name of the one she asked for.
  EXPECT_EQ(alice->lastEvent(ZEL_EVENT_JOIN)->s(ZEL_JOIN_NAME), "carol-av");
  EXPECT_EQ(r.s(ZEL_JOIN_WORLD), kTlsWorld);
  EXPECT_EQ(r.s(ZEL_JOIN_NAME), "alice");
  // These values are exact in binary and differ from each other, so a swapped or rounded
  // coordinate would show.
  EXPECT_DOUBLE_EQ(r.f(ZEL_JOIN_X), 12.5);
  EXPECT_DOUBLE_EQ(r.f(ZEL_JOIN_Y), 1.25);
  EXPECT_DOUBLE_EQ(r.f(ZEL_JOIN_Z), -7.75);
  EXPECT_DOUBLE_EQ(r.f(ZEL_JOIN_YAW), 90.0);
  EXPECT_DOUBLE_EQ(r.f(ZEL_JOIN_PITCH), -10.0);

  // Carol follows the answer into the world, and alice sees her arrive.
  ASSERT_EQ(Z(zel_enter, carol->h, r.s(ZEL_JOIN_WORLD).c_str()), ZEL_RC_SUCCESS);
  EXPECT_TRUE(pumpUntil({alice.get(), carol.get()}, [&] {
    auto* e = alice->lastEvent(ZEL_EVENT_AVATAR_ADD);
    return e && e->i(ZEL_AVATAR_SESSION) == carol->session();
  }));

  answer = kDecline;
  r = join(alice->userId());
  EXPECT_EQ(r.result, ZEL_RC_JOIN_DECLINED);
  // A refusal tells who declined but not where that user is.
  EXPECT_EQ(r.s(ZEL_JOIN_WORLD), "");
  EXPECT_EQ(r.s(ZEL_JOIN_NAME), "alice");

  EXPECT_EQ(join(424242).result, ZEL_RC_USER_UNAVAILABLE);

  answer = kIgnore;  // the server gives up after its relay time (2 s here)
  EXPECT_EQ(join(alice->userId()).result, ZEL_RC_TIMEOUT);
  // Alice did receive the request, so the timeout came from her silence and not from a lost
  // message.
  EXPECT_NE(alice->lastEvent(ZEL_EVENT_JOIN), nullptr);
}

TEST_F(UniverseTest, InvitationIsAcceptedOrDeclined) {
  auto alice = inWorld("alice", kPlainWorld);
  auto bob = loggedIn("bob");
  bool accept = true;
  bob->onEvent = [&](Client& c, const Snapshot& e) {
    if (e.number != ZEL_EVENT_INVITE) return;
    if (accept)
      EXPECT_EQ(Z(zel_invite_accept, c.h, e.i(ZEL_INVITE_ID)), ZEL_RC_SUCCESS);
    else
      EXPECT_EQ(Z(zel_invite_decline, c.h, e.i(ZEL_INVITE_ID)), ZEL_RC_SUCCESS);
  };
  auto invite = [&](int userId) {
    alice->clear();
    bob->clear();
    // The reference number is set to the invited user's id, so that the callback can be matched to
    // its invitation in the check below.
    Z(zel_int_set, alice->h, ZEL_REFERENCE_NUMBER, userId);
    EXPECT_EQ(Z(zel_invite, alice->h, userId, kPlainWorld, 4.5, 0.5, -3.0, 45.0f, 5.0f),
              ZEL_RC_SUCCESS);
    EXPECT_TRUE(pumpUntil({alice.get(), bob.get()},
                          [&] { return alice->hasCallback(ZEL_CALLBACK_INVITE); }));
    return alice->lastCallback(ZEL_CALLBACK_INVITE) ? *alice->lastCallback(ZEL_CALLBACK_INVITE)
                                                    : Snapshot{};
  };

  Snapshot r = invite(bob->userId());
  EXPECT_EQ(r.result, ZEL_RC_SUCCESS);
  EXPECT_EQ(r.reference, bob->userId());
  EXPECT_EQ(r.s(ZEL_INVITE_NAME), "bob");
  ASSERT_NE(bob->lastEvent(ZEL_EVENT_INVITE), nullptr);
  const Snapshot inv = *bob->lastEvent(ZEL_EVENT_INVITE);
  EXPECT_EQ(inv.i(ZEL_INVITE_USER_ID), alice->userId());
  EXPECT_EQ(inv.s(ZEL_INVITE_NAME), "alice-av");
  EXPECT_EQ(inv.s(ZEL_INVITE_WORLD), kPlainWorld);
  EXPECT_DOUBLE_EQ(inv.f(ZEL_INVITE_X), 4.5);
  EXPECT_DOUBLE_EQ(inv.f(ZEL_INVITE_Y), 0.5);
  EXPECT_DOUBLE_EQ(inv.f(ZEL_INVITE_Z), -3.0);
  EXPECT_DOUBLE_EQ(inv.f(ZEL_INVITE_YAW), 45.0);
  EXPECT_DOUBLE_EQ(inv.f(ZEL_INVITE_PITCH), 5.0);

  // Bob goes where he was invited; alice sees him arrive and stand there.
  ASSERT_EQ(Z(zel_enter, bob->h, inv.s(ZEL_INVITE_WORLD).c_str()), ZEL_RC_SUCCESS);
  // The position from the invitation is set in bob's own attributes first; zel_state_change then
  // sends it to the world.
  Z(zel_double_set, bob->h, ZEL_MY_X, inv.f(ZEL_INVITE_X));
  Z(zel_double_set, bob->h, ZEL_MY_Y, inv.f(ZEL_INVITE_Y));
  Z(zel_double_set, bob->h, ZEL_MY_Z, inv.f(ZEL_INVITE_Z));
  ASSERT_EQ(Z(zel_state_change, bob->h), ZEL_RC_SUCCESS);
  EXPECT_TRUE(pumpUntil({alice.get(), bob.get()}, [&] {
    // The wait checks session and position together, so another change event does not end it. 4.5
    // and -3.0 are exact in binary, so comparing with == works.
    auto* e = alice->lastEvent(ZEL_EVENT_AVATAR_CHANGE);
    return e && e->i(ZEL_AVATAR_SESSION) == bob->session() && e->f(ZEL_AVATAR_X) == 4.5 &&
           e->f(ZEL_AVATAR_Z) == -3.0;
  }));

  accept = false;
  r = invite(bob->userId());
  EXPECT_EQ(r.result, ZEL_RC_INVITE_DECLINED);
  EXPECT_EQ(r.s(ZEL_INVITE_NAME), "bob");

  EXPECT_EQ(invite(424242).result, ZEL_RC_USER_UNAVAILABLE);
}

// A bot that follows an invitation from inside the event cannot block
// there: the enter is sent, returns at once, and still completes.
TEST_F(UniverseTest, EnteringFromInsideAnEventCompletesLater) {
  auto alice = inWorld("alice", kTlsWorld);
  auto bob = loggedIn("bob");
  int entered = -1;
  bob->onEvent = [&](Client& c, const Snapshot& e) {
    if (e.number != ZEL_EVENT_INVITE) return;
    EXPECT_EQ(Z(zel_invite_accept, c.h, e.i(ZEL_INVITE_ID)), ZEL_RC_SUCCESS);
    entered = Z(zel_enter, c.h, e.s(ZEL_INVITE_WORLD).c_str());
  };
  ASSERT_EQ(Z(zel_invite, alice->h, bob->userId(), kTlsWorld, 0, 0, 0, 0, 0), ZEL_RC_SUCCESS);
  // The arrival and the answer to the invitation are reported separately, so the wait needs both
  // before either is checked.
  ASSERT_TRUE(pumpUntil({alice.get(), bob.get()}, [&] {
    auto* e = alice->lastEvent(ZEL_EVENT_AVATAR_ADD);
    return e && e->i(ZEL_USER_ID) == bob->userId() && alice->hasCallback(ZEL_CALLBACK_INVITE);
  }));
  // This code is not a failure here: only the wait for the answer was refused, because the handler
  // already runs inside one.
  EXPECT_EQ(entered, ZEL_RC_RECURSIVE_WAIT);
  // Bob's own session number matches, so his side finished the enter too, not only the server's.
  EXPECT_EQ(alice->lastEvent(ZEL_EVENT_AVATAR_ADD)->i(ZEL_AVATAR_SESSION), bob->session());
  EXPECT_EQ(alice->lastCallback(ZEL_CALLBACK_INVITE)->result, ZEL_RC_SUCCESS);
}

// Stops the server under two clients, one in the TLS world and one in the plain one, so the loss
// is seen on both kinds of connection.
TEST_F(UniverseTest, LosingTheServerIsReportedOnBothConnections) {
  auto alice = inWorld("alice", kTlsWorld);
  auto bob = inWorld("bob", kPlainWorld);
  EXPECT_EQ(server.stop(), 0) << "SIGTERM ends the server cleanly";
  for (Client* c : {alice.get(), bob.get()}) {
    SCOPED_TRACE(c->label);
    EXPECT_TRUE(pumpUntil({c}, [&] {
      return c->lastEvent(ZEL_EVENT_UNIVERSE_DISCONNECT) &&
             c->lastEvent(ZEL_EVENT_WORLD_DISCONNECT);
    }));
    for (zel_event_t e : {ZEL_EVENT_UNIVERSE_DISCONNECT, ZEL_EVENT_WORLD_DISCONNECT}) {
      ASSERT_NE(c->lastEvent(e), nullptr);
      EXPECT_EQ(c->lastEvent(e)->i(ZEL_DISCONNECT_ERROR_CODE), -1) << "the back end saw the loss";
    }
  }
  // Reconnecting uses the same calls; nothing listens any more.
  EXPECT_EQ(alice->connect(server), ZEL_RC_CONNECTION_ERROR);
}

}  // namespace
}  // namespace e2e
