// SPDX-License-Identifier: Apache-2.0
// The web view without a browser: its JSON, its event stream, the token and
// host checks, and the bounded feed behind each page.
#include "web.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "server.hpp"
#include "support.hpp"

namespace zeldev::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Checks the web view as a browser meets it, from JSON, pages and event streams to access checks
// and behaviour under load, and tests the feed and the address parser directly. WebServer runs the
// game server and the view on one io_context thread, while the tests act from their own threads
// through game clients and HTTP. A game message takes effect some time after it is sent, so tests
// poll with waitFor() or wait for an event on a Stream. Raw sockets are used where exact bytes,
// source addresses or timing matter.
json seedWithThings() {
  json j = standardSeed();
  // worlds[1] is Open. The tests rely on this order and content: the pier first, owned by alice
  // and with four bytes of data, then a crate with nothing but a model and a position.
  j["worlds"][1]["objects"] = json::array({{{"model", "pier.rwx"},
                                            {"description", "old"},
                                            {"x", 2},
                                            {"z", 3},
                                            {"owner", "alice"},
                                            {"data", "abcd"}},
                                           {{"model", "crate.rwx"}, {"x", -15}, {"z", 7}}});
  j["worlds"][1]["terrain"] = json::array({{{"tile_x", 0},
                                            {"tile_z", 0},
                                            {"node_x", 1},
                                            {"node_z", 0},
                                            {"height", 2.5},
                                            {"texture", 4}}});
  return j;
}

// A server and its web view on ephemeral loopback ports, on their own thread.
class WebServer {
 public:
  // prepare, if given, writes to the seeded store before the server starts.
  explicit WebServer(const std::string& webHost = "127.0.0.1",
                     const std::function<void(Store&)>& prepare = nullptr) {
    seed(store_, seedWithThings(), kFastIterations, [](const std::string&) {});
    // Runs after seeding, so it finds the accounts and worlds in place, and before the server
    // exists, so nothing else uses the store.
    if (prepare) prepare(store_);
    Options o;
    o.pkiDir = pki().dir;
    // Port 0 lets the system choose a free one; the real number can be read only after start().
    o.universePort = 0;
    o.quiet = true;
    server_ = std::make_unique<Server>(io_, store_, o, clock_);
    server_->start();
    universePort = server_->universePort();
    web = std::make_unique<WebView>(io_, *server_, WebAddress{webHost, 0}, log_);
    web->start();
    // Started last: all the set-up above happens before any other thread can touch these objects.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WebServer() {
    // Joins the thread first, so that nothing runs on either object while it is destroyed. The
    // view then goes before the server it refers to.
    stop();
    web.reset();
    server_.reset();
  }
  // Stops both the way the signal handler does; returns once the io_context
  // has run out of work, which needs every HTTP thread to have ended.
  void stop() {
    // Makes a second call do nothing, which is needed because the destructor calls stop() even
    // after a test has done so.
    if (!thread_.joinable()) return;
    // Posted so that both stops run on the io_context's thread and not alongside its handlers.
    asio::post(io_, [this] {
      server_->stop();
      web->stop();
    });
    thread_.join();
  }
  httplib::Client client() const { return httplib::Client("127.0.0.1", web->port()); }

  uint16_t universePort = 0;
  // Declared ahead of io_, log_ and server_, so by member order alone it would be destroyed after
  // them. The reset in the destructor is what keeps it from outliving the things it refers to.
  std::unique_ptr<WebView> web;

 private:
  TestClock clock_;
  Log log_{true};
  asio::io_context io_;
  Store store_{":memory:"};
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// Holds both of a visitor's connections. Destroying it is how the tests make an avatar leave.
struct InWorld {
  Client universe, world;
  int32_t session = 0;
};

// Logs in and enters a world, relying on the seeded passwords being the user name plus "-pw".
// Returns null if connecting, logging in or entering fails, so callers check the pointer.
std::unique_ptr<InWorld> enter(uint16_t port, const std::string& user, const std::string& world) {
  auto a = std::make_unique<InWorld>();
  if (!a->universe.universe(port) || a->universe.login(user, user + "-pw", "") != 0) return nullptr;
  EnterReply e = a->universe.requestEnter(world);
  if (!a->world.world(e)) return nullptr;
  a->session = e.session;
  return a;
}

// Parses the body whatever the status, which is how callers read the "error" text of a 404 or 503.
// No answer at all is recorded as a failure and gives a null value.
json getJson(httplib::Client& c, const std::string& path, int expectStatus = 200) {
  auto r = c.Get(path.c_str());
  if (!r) ADD_FAILURE() << path << ": no answer";
  if (!r) return json();
  EXPECT_EQ(r->status, expectStatus) << path << ": " << r->body;
  return json::parse(r->body);
}

// Polls the JSON until it satisfies the condition: the server applies a
// request after the client has sent it.
template <class Pred>
json waitFor(httplib::Client& c, const std::string& path, Pred pred) {
  json j;
  // Asks about every 20 ms for up to 5 seconds. If nothing matches, the last answer is returned
  // along with the failure, so the caller's own checks still have something to compare.
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    j = getJson(c, path);
    if (pred(j)) return j;
  }
  ADD_FAILURE() << path << " never matched: " << j.dump();
  return j;
}

TEST(WebView, ApiShowsTheWorldsAvatarsObjectsTerrainAndChat) {
  WebServer s;
  auto http = s.client();
  auto bob = enter(s.universePort, "bob", "Open");
  ASSERT_TRUE(bob);
  bob->world.send(Writer(kAvatarChange).f32(12.5f).f32(1).f32(-4).f32(90).f32(-10).i32(3));
  // A text that is not UTF-8 must not break the JSON.
  bob->world.send(Writer(kChat).str("hello \xff there"));

  // Waits for the new position and not just for the avatar, which can be listed before its move
  // has been applied. The size is tested first so that j[0] is not read from an empty list.
  json avatars = waitFor(http, "/api/worlds/Open/avatars",
                         [](const json& j) { return j.size() == 1 && j[0]["x"] == 12.5; });
  EXPECT_EQ(avatars[0]["name"], "bob");
  EXPECT_EQ(avatars[0]["session"], bob->session);
  EXPECT_EQ(avatars[0]["application"], "tests");
  EXPECT_EQ(avatars[0]["version"], "1.0");
  EXPECT_EQ(avatars[0]["z"], -4);
  EXPECT_EQ(avatars[0]["yaw"], 90);
  EXPECT_EQ(avatars[0]["pitch"], -10);

  json chat = waitFor(http, "/api/worlds/open/chat", [](const json& j) { return j.size() == 1; });
  EXPECT_EQ(chat[0]["name"], "bob");
  // The lone byte FF is replaced by U+FFFD, the replacement character, which is EF BF BD in UTF-8.
  EXPECT_EQ(chat[0]["text"], "hello \xEF\xBF\xBD there");
  EXPECT_EQ(chat[0]["console"], false);

  json worlds = getJson(http, "/api/worlds");
  ASSERT_EQ(worlds.size(), 2u);
  EXPECT_EQ(worlds[0]["name"], "Secure");
  EXPECT_EQ(worlds[0]["users"], 0);
  EXPECT_EQ(worlds[1]["name"], "Open");
  EXPECT_EQ(worlds[1]["users"], 1);
  EXPECT_EQ(worlds[1]["objects"], 2);
  EXPECT_EQ(worlds[1]["owner"], "alice");

  json sessions = getJson(http, "/api/sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["user"], "bob");
  EXPECT_EQ(sessions[0]["world"], "Open");

  json objects = getJson(http, "/api/worlds/Open/objects")["objects"];
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["model"], "pier.rwx");
  EXPECT_EQ(objects[0]["owner_name"], "alice");
  EXPECT_EQ(objects[0]["data_length"], 4);
  EXPECT_EQ(objects[1]["x"], -15);

  json terrain = getJson(http, "/api/worlds/Open/terrain");
  ASSERT_EQ(terrain.size(), 1u);
  EXPECT_EQ(terrain[0]["node_x"], 1);
  // The seed gives one height and one texture for the node, and the answer spreads them over 64
  // cells, so the last height and the first texture both show the seeded value.
  ASSERT_EQ(terrain[0]["heights"].size(), 64u);
  EXPECT_EQ(terrain[0]["heights"][63], 2.5);
  EXPECT_EQ(terrain[0]["textures"][0], 4);

  for (const char* path : {"/api/worlds/Nowhere/avatars", "/api/worlds/Nowhere/events"})
    EXPECT_EQ(getJson(http, path, 404)["error"], "no such world");

  // Read-only: nothing but GET is served.
  auto post = http.Post("/api/worlds/Open/chat", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_GE(post->status, 400);
}

TEST(WebView, ObjectsComeInPagesWithTheirTotal) {
  WebServer s;
  auto http = s.client();
  struct Case {
    const char* query;
    // What the answer should hold. An offset past the end is repeated as given, with no objects;
    // an offset of -1 or a limit of "x" falls back to the default, so that query returns both
    // objects.
    size_t offset, count;
  } cases[] = {
      {"", 0, 2},          {"?limit=1", 0, 1},          {"?offset=1", 1, 1},
      {"?offset=2", 2, 0}, {"?offset=9&limit=5", 9, 0}, {"?offset=-1&limit=x", 0, 2},
  };
  json all = getJson(http, "/api/worlds/Open/objects")["objects"];
  for (auto& c : cases) {
    json j = getJson(http, std::string("/api/worlds/Open/objects") + c.query);
    EXPECT_EQ(j["total"], 2) << c.query;
    EXPECT_EQ(j["offset"], c.offset) << c.query;
    ASSERT_EQ(j["objects"].size(), c.count) << c.query;
    // Past the end there is no first object, and all[c.offset] would be out of range.
    if (c.count) {
      EXPECT_EQ(j["objects"][0]["id"], all[c.offset]["id"]) << c.query;
    }
  }
}

// A name is a world's only whole: a NUL or bytes that are not UTF-8 make it
// no world's, and a page for no world says so.
TEST(WebView, NamesThatAreNoWorldsAreRefused) {
  WebServer s;
  auto http = s.client();
  // The percent codes are decoded before the name is looked up, so "Open%00x" becomes "Open", a
  // NUL and an x. A comparison that stopped at the NUL would take it for Open and answer 200.
  for (const char* path : {"/api/worlds/Open%00x/avatars", "/api/worlds/Open%00/objects",
                           "/api/worlds/Op%FFen/chat", "/api/worlds/Open%C0%80/terrain",
                           "/api/worlds/Open%00x/events", "/api/worlds/Nowhere/chat"})
    EXPECT_EQ(getJson(http, path, 404)["error"], "no such world") << path;
  for (const char* path : {"/world/Nowhere", "/world/Open%00x", "/world/Op%FFen"}) {
    auto r = http.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_NE(r->get_header_value("Content-Type").find("text/html"), std::string::npos) << path;
    EXPECT_NE(r->body.find("No such world"), std::string::npos) << path;
    // The error page must not load the world script, which would go on to ask for a world that
    // does not exist.
    EXPECT_EQ(r->body.find("/assets/world.js"), std::string::npos) << path;
  }
  auto open = http.Get("/world/oPEN");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 200);
}

// One account in two worlds at once: each session is shown where it is.
TEST(WebView, SessionsAreShownInTheWorldTheirOwnSessionEntered) {
  WebServer s;
  auto http = s.client();
  auto inOpen = enter(s.universePort, "bob", "Open");
  auto inSecure = enter(s.universePort, "bob", "Secure");
  ASSERT_TRUE(inOpen && inSecure);
  json sessions = waitFor(http, "/api/sessions", [](const json& j) { return j.size() == 2; });
  // A multiset, because the order of the sessions does not matter but two entries for the same
  // world must not merge into one.
  std::multiset<std::string> worlds;
  for (auto& e : sessions) worlds.insert(e["world"].get<std::string>());
  EXPECT_EQ(worlds, (std::multiset<std::string>{"Open", "Secure"}));
  // Whichever connection entered last is not the one in both.
  inSecure.reset();
  sessions = waitFor(http, "/api/sessions", [](const json& j) { return j.size() == 1; });
  // Bob entered Secure last and has left it again. A view that kept one world per account could
  // not tell that his remaining session is in Open.
  EXPECT_EQ(sessions[0]["world"], "Open");
}

TEST(WebView, PagesAndTheirFilesComeFromTheBinary) {
  WebServer s;
  auto http = s.client();
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* contains;
  } cases[] = {
      {"/", 200, "text/html", "/assets/front.js"},
      {"/world/Open", 200, "text/html", "/assets/world.js"},
      {"/assets/world.js", 200, "text/javascript", "zelView"},
      {"/assets/common.js", 200, "text/javascript", "X-Zel-Token"},
      {"/assets/style.css", 200, "text/css", "#map"},
      {"/assets/missing.js", 404, "application/json", "no such file"},
      {"/assets/../web.cpp", 404, "", ""},
  };
  // An empty `type` or `contains` is found in any string, so for the last path only the status and
  // the security policy are really checked.
  for (auto& c : cases) {
    auto r = http.Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_NE(r->get_header_value("Content-Type").find(c.type), std::string::npos) << c.path;
    EXPECT_NE(r->body.find(c.contains), std::string::npos) << c.path;
    // Position 0 means that the policy begins with this rule. It is required on the 404 answers
    // too.
    EXPECT_EQ(r->get_header_value("Content-Security-Policy").find("default-src 'none'"), 0u)
        << c.path << ": nothing may load from elsewhere";
  }
}

TEST(WebView, OffLoopbackEveryRequestNeedsTheToken) {
  WebServer s("0.0.0.0");
  const std::string& token = s.web->token();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(s.web->url().find("?token=" + token), std::string::npos);
  std::string wrong = token;
  // Changes just the first character, and always to a different one, so the wrong token has the
  // right length. The list also tries a token that is one character short.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string path, header;
    int status;
  } cases[] = {
      {"/api/worlds", "", 401},
      {"/", "", 401},
      {"/assets/world.js", "", 401},
      {"/api/worlds/Open/events", "", 401},
      {"/api/worlds?token=" + wrong, "", 401},
      {"/api/worlds?token=" + token.substr(1), "", 401},
      {"/api/worlds", wrong, 401},
      {"/api/worlds?token=" + token, "", 200},
      {"/api/worlds", token, 200},
      {"/?token=" + token, "", 200},
  };
  auto http = s.client();
  for (auto& c : cases) {
    httplib::Headers h;
    if (!c.header.empty()) h.emplace("X-Zel-Token", c.header);
    auto r = http.Get(c.path.c_str(), h);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " with header '" << c.header << "'";
  }
  // The page's own files are asked for with the token it was given.
  auto page = http.Get(("/world/Open?token=" + token).c_str());
  ASSERT_TRUE(page);
  // A browser does not add the X-Zel-Token header when it loads a page's scripts and styles, so
  // their links must carry the token. Without it they would get the 401 shown for /assets/world.js
  // above.
  for (const char* file : {"common.js", "world.js", "style.css"})
    EXPECT_NE(page->body.find(std::string("\"/assets/") + file + "?token=" + token + "\""),
              std::string::npos)
        << file;
}

TEST(WebView, OnLoopbackOnlyLoopbackHostNamesAreServed) {
  WebServer s;
  EXPECT_TRUE(s.web->token().empty());
  std::string port = std::to_string(s.web->port());
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},    {"localhost:" + port, 200}, {"[::1]:" + port, 200},
      {"evil.example:" + port, 403}, {"evil.example", 403},      {"10.0.0.1:" + port, 403},
  };
  auto http = s.client();
  auto page = http.Get("/world/Open");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find("?token="), std::string::npos);
  for (auto& c : cases) {
    auto r = http.Get("/api/worlds", {{"Host", c.host}});
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(r->status, c.status) << c.host;
  }
}

// Reads a world's event stream on a thread of its own.
class Stream {
 public:
  Stream(uint16_t port, const std::string& path) : http_("127.0.0.1", port) {
    // Longer than the 5 seconds that next() waits by default, so a quiet stream is not cut off by
    // the client while a test is still waiting for an event.
    http_.set_read_timeout(10, 0);
    thread_ = std::thread([this, path] {
      // Blocks for the whole life of the stream. The callback runs for each piece of data and ends
      // the request by returning false once stop_ is set.
      http_.Get(path.c_str(), [this](const char* data, size_t n) {
        std::lock_guard<std::mutex> lock(m_);
        text_.append(data, n);
        cv_.notify_all();
        return !stop_;
      });
      std::lock_guard<std::mutex> lock(m_);
      // Set however the request ended, so that next() and ended() wake at once and need not wait
      // out their limit.
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Stream() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    // The callback sees stop_ only when data arrives, so the connection has to be stopped as well;
    // otherwise the join could last until the read timeout.
    http_.stop();
    thread_.join();
  }
  // The data of the next event of that name after those already taken.
  std::optional<json> next(const std::string& name, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(m_);
    std::string head = "event: " + name + "\ndata: ";
    std::optional<json> found;
    // An event counts only once its closing blank line has arrived; until then the wait goes on.
    // Taking one moves pos_ past it, so events with other names that came earlier are skipped for
    // good: asking for "chat" drops any "moves" before it.
    cv_.wait_for(lock, limit, [&] {
      auto at = text_.find(head, pos_);
      if (at == std::string::npos) return ended_;
      auto end = text_.find("\n\n", at);
      if (end == std::string::npos) return ended_;
      found = json::parse(text_.substr(at + head.size(), end - at - head.size()));
      pos_ = end + 2;
      return true;
    });
    return found;
  }
  bool ended(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }

 private:
  httplib::Client http_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string text_;
  size_t pos_ = 0;
  bool stop_ = false, ended_ = false;
  std::thread thread_;
};

TEST(WebView, EventStreamSendsASnapshotThenEachChange) {
  WebServer s;
  auto alice = enter(s.universePort, "alice", "Open");
  ASSERT_TRUE(alice);
  Stream stream(s.web->port(), "/api/worlds/Open/events");
  auto snapshot = stream.next("snapshot");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["world"], "Open");
  ASSERT_EQ((*snapshot)["avatars"].size(), 1u);
  EXPECT_EQ((*snapshot)["objects"].size(), 2u);
  EXPECT_EQ((*snapshot)["terrain"].size(), 1u);
  int pier = (*snapshot)["objects"][0]["id"];

  // Bob enters only after the snapshot has been read, so he has to arrive as an "enter" event and
  // cannot already be part of the snapshot.
  auto bob = enter(s.universePort, "bob", "Open");
  ASSERT_TRUE(bob);
  auto entered = stream.next("enter");
  ASSERT_TRUE(entered);
  EXPECT_EQ((*entered)["name"], "bob");

  // Many moves make few batches, each with where the avatar is now.
  for (int i = 1; i <= 20; ++i)
    bob->world.send(Writer(kAvatarChange).f32(float(i)).f32(0).f32(5).f32(45).f32(0).i32(0));
  json last = json::object();
  // Positions in between may be merged, so batches are read until x reaches 20, at most 20 of
  // them. In each entry, index 0 is the session, 1 is x, 3 is z and 4 is yaw.
  for (int batches = 0; batches < 20 && last.value("x", 0.0) != 20; ++batches) {
    auto moves = stream.next("moves");
    ASSERT_TRUE(moves) << "the last move never arrived";
    for (auto& m : *moves)
      if (m[0] == bob->session) last = {{"x", m[1]}, {"z", m[3]}, {"yaw", m[4]}};
  }
  EXPECT_EQ(last["x"], 20);
  EXPECT_EQ(last["z"], 5);
  EXPECT_EQ(last["yaw"], 45);

  alice->world.send(Writer(kChat).str("hi bob"));
  auto chat = stream.next("chat");
  ASSERT_TRUE(chat);
  EXPECT_EQ((*chat)["text"], "hi bob");
  EXPECT_EQ((*chat)["session"], alice->session);

  // alice owns the pier; she deletes it.
  alice->world.send(Writer(kObjectDelete).i32(7).i32(pier));
  auto gone = stream.next("delete");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["id"], pier);

  bob.reset();
  auto left = stream.next("leave");
  ASSERT_TRUE(left);
  EXPECT_NE((*left)["session"], alice->session);

  // Stopping with a page watching ends its stream and the server's thread.
  auto stopping = std::chrono::steady_clock::now();
  // The stream is still open here, so stop() returns only if the view ends it; the join inside
  // would otherwise keep waiting.
  s.stop();
  EXPECT_TRUE(stream.ended(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
}

// One visitor cannot take every stream: an address holds at most 8 of the
// 32, and is told why it gets no more.
TEST(WebView, OneAddressWatchesWithAtMostEightPages) {
  WebServer s;
  std::vector<std::unique_ptr<Stream>> streams;
  // Streams alternate between the world's events and the front page's, since both kinds count
  // towards the same limit. Waiting for the first event makes sure that each stream has been
  // admitted before the next one opens.
  for (size_t i = 0; i < WebView::kMaxFeedsPerAddress; ++i) {
    streams.push_back(
        std::make_unique<Stream>(s.web->port(), i % 2 ? "/api/events" : "/api/worlds/Open/events"));
    ASSERT_TRUE(streams.back()->next(i % 2 ? "summary" : "snapshot")) << "stream " << i;
  }
  auto http = s.client();
  for (const char* path : {"/api/worlds/Open/events", "/api/events"})
    EXPECT_EQ(getJson(http, path, 503)["error"], "too many pages are watching") << path;
  // Nor can it pass for another address.
  auto forged = http.Get("/api/events", {{"X-Zel-Visitor", std::string(32, '0') + " 10.1.2.3"}});
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 503);
  // The rest of the view still answers that address.
  EXPECT_EQ(getJson(http, "/api/worlds").size(), 2u);
}

TEST(WebView, FrontPageStreamSummarisesWorldsAndSessions) {
  WebServer s;
  Stream stream(s.web->port(), "/api/events");
  auto first = stream.next("summary");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["worlds"][1]["users"], 0);
  auto carol = enter(s.universePort, "carol", "Open");
  ASSERT_TRUE(carol);
  // A summary follows within a second of a change.
  std::optional<json> next;
  // Summaries sent before carol's entry may still show 0 users, so they are read and passed over.
  // The loop also ends when no summary comes in time, which the next check reports.
  while ((next = stream.next("summary")) && (*next)["worlds"][1]["users"] != 1) {
  }
  ASSERT_TRUE(next) << "no summary with carol in Open";
  ASSERT_EQ((*next)["sessions"].size(), 1u);
  EXPECT_EQ((*next)["sessions"][0]["user"], "carol");
}

// A TCP connection to the web view from a chosen loopback address (all of
// 127/8 is this machine's), so that one test has many visitors; -1 on failure.
int connectFrom(const char* source, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // The steps run from left to right and stop at the first failure, so bind() and connect() never
  // see a bad descriptor. The source port is left at 0 for the system to choose, which allows many
  // connections from one address.
  if (fd < 0 || inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
      inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

struct Fetched {
  int status = 0;  // none: no answer within the limit
  double ms = 0;
  std::string body;
};

// Sends a request as given, from a chosen address, and reads the answer for
// at most limit.
Fetched exchange(const char* source, uint16_t port, const std::string& request,
                 std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  Fetched f;
  int fd = connectFrom(source, port);
  if (fd < 0) return f;
  // recv() gives up after 100 ms with EAGAIN, which lets the loop below look at its limit even
  // when the server sends nothing.
  timeval wait{0, 100 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string text;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buffer[65536];
    for (;;) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) text.append(buffer, size_t(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
      auto head = text.find("\r\n\r\n");
      auto length = text.find("Content-Length: ");
      // A kept-alive connection does not end after the answer, so its length tells when it is
      // complete: 16 skips "Content-Length: " and 4 skips the blank line. With the blank line at
      // 100 and a length of 50, reading stops at 154 bytes.
      if (head != std::string::npos && length != std::string::npos && length < head &&
          text.size() - head - 4 >= std::stoul(text.substr(length + 16)))
        break;
      if (std::chrono::steady_clock::now() - start > limit) break;
    }
  }
  close(fd);
  f.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // rfind() from position 0 tests whether the text begins with "HTTP/1.1 ", whose nine characters
  // are then skipped to reach the status number.
  if (text.rfind("HTTP/1.1 ", 0) == 0) f.status = std::atoi(text.c_str() + 9);
  auto head = text.find("\r\n\r\n");
  if (head != std::string::npos) f.body = text.substr(head + 4);
  return f;
}

// One GET as a browser sends it.
Fetched fetchFrom(const char* source, uint16_t port, const std::string& path,
                  std::chrono::milliseconds limit) {
  return exchange(source, port,
                  "GET " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nConnection: "
                      "keep-alive\r\n\r\n",
                  limit);
}

// Looks without blocking: end of stream or a real error means closed, while nothing to read means
// still open. A waiting byte is consumed and counts as open, so the caller asks repeatedly.
bool closedByPeer(int fd) {
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Hundreds of connections from one address, most trickling a header a byte
// at a time and the rest silent, neither keep an honest page from loading
// within a second, from another address or their own; each is closed once
// its header's time is up.
TEST(WebView, SlowVisitorsDoNotKeepAPageFromLoading) {
  constexpr int kSlow = 300;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // Both ends of each connection live in this process, so 300 connections take 600 descriptors
  // before anything else is opened. The limit is raised to 1200, or to the hard limit if that is
  // lower.
  if (files.rlim_cur < 4 * kSlow) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4 * kSlow);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  WebServer s;
  const uint16_t port = s.web->port();
  const char* slowAddress = "127.0.0.3";
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(connectFrom(slowAddress, port));
    ASSERT_GE(slow.back(), 0) << "connection " << i;
  }
  auto opened = std::chrono::steady_clock::now();
  // Two in three send a byte of a header every 2 s and never finish it.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string header =
        "GET /api/worlds HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n";
    for (size_t at = 0; !stop && at < header.size(); ++at) {
      // Every third connection, from index 0, stays silent: 100 send nothing and 200 trickle. The
      // flags keep a connection that the server has closed from blocking the thread or raising
      // SIGPIPE.
      for (size_t i = 0; i < slow.size(); ++i)
        if (i % 3) send(slow[i], &header[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // The 2 seconds are slept in steps of 100 ms so that the thread notices `stop` soon.
      for (int tick = 0; tick < 20 && !stop; ++tick) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(500ms);

  double worst[2] = {0, 0};
  const char* honest[2] = {"127.0.0.1", slowAddress};
  for (int round = 0; round < 3; ++round) {
    for (int who = 0; who < 2; ++who) {
      auto page = fetchFrom(honest[who], port, "/world/Open", 5s);
      auto api = fetchFrom(honest[who], port, "/api/worlds", 5s);
      worst[who] = std::max({worst[who], page.ms, api.ms});
      EXPECT_EQ(page.status, 200) << "page from " << honest[who] << " in round " << round;
      EXPECT_NE(page.body.find("<!DOCTYPE html>"), std::string::npos);
      EXPECT_EQ(api.status, 200) << "API from " << honest[who] << " in round " << round;
      EXPECT_NE(api.body.find("\"Open\""), std::string::npos);
      EXPECT_LT(page.ms + api.ms, 1000) << "from " << honest[who] << " in round " << round;
    }
    // Leaves after a bad round, since further rounds would only repeat the failure and take
    // longer.
    if (::testing::Test::HasFailure()) break;
    std::this_thread::sleep_for(1s);
  }

  // Every slow connection is closed by its header's deadline.
  size_t closed = 0;
  // Counted from the moment the last connection was opened, so the earlier ones have had longer;
  // the extra 3 seconds allow for delays.
  auto until = opened + WebView::kHeaderDeadline + 3s;
  for (; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    // Counted afresh on each pass, because a closed connection keeps reporting that it is closed
    // and would otherwise be added again.
    closed = 0;
    for (int fd : slow) closed += closedByPeer(fd);
    if (closed == slow.size()) break;
  }
  double closedAfter =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
  stop = true;
  // Has to come before the descriptors are closed: the thread still writes to them, and the system
  // may hand a closed number to another file or socket.
  trickle.join();
  for (int fd : slow) close(fd);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // User and system time of the whole process in seconds, so the test's own threads are included
  // as well as the server's.
  auto cpu = [](const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  std::printf(
      "[ visitors ] %d slow connections from one address: page and API call at worst %.1f ms "
      "from another address, %.1f ms from theirs; %zu of them closed after %.1f s; process CPU "
      "%.2f s, peak RSS %ld KB\n",
      kSlow, worst[0], worst[1], closed, closedAfter, cpu(after) - cpu(before), after.ru_maxrss);
  EXPECT_EQ(closed, slow.size());
}

// The front door hands on only what a page sends: a request without a body,
// with a header of a sensible size, and none of its own header from outside.
TEST(WebView, TheFrontDoorRefusesWhatNoPageSends) {
  WebServer s;
  // Ends after the Host line without the closing blank line, so that each case can add headers of
  // its own and finish the request or leave it unfinished.
  const std::string get = "GET /api/worlds HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* what;
    std::string request;
    // 413 answers a body, whether announced by its length or sent in chunks. 431 answers an
    // oversized header even when its end never comes, so the door must decide by size without
    // waiting for the blank line.
    int status;
  } cases[] = {
      {"a plain request", get + "\r\n", 200},
      {"bare line feeds", "GET /api/worlds HTTP/1.1\nHost: 127.0.0.1\n\n", 200},
      {"an empty body", get + "Content-Length: 0\r\n\r\n", 200},
      {"a visitor's copy of the door's header",
       get + "X-Zel-Visitor: " + std::string(32, '0') + " 10.1.2.3\r\n\r\n", 200},
      {"a body", get + "Content-Length: 5\r\n\r\nhello", 413},
      {"a chunked body", get + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413},
      {"a header too long", get + "X-Long: " + std::string(20000, 'x') + "\r\n\r\n", 431},
      {"a header too long and unfinished", get + "X-Long: " + std::string(20000, 'x'), 431},
  };
  for (auto& c : cases) {
    auto answer = exchange("127.0.0.1", s.web->port(), c.request, 5s);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
  }
}

// Pages watching a large world, and scripts reading its objects, cost the
// game nothing it would notice: the bot in another world keeps its round
// trips short while 8 clients loop on the snapshot and the object list.
TEST(WebView, ALargeWorldsSnapshotsDoNotStallTheGame) {
  auto large = [](Store& store) {
    int world = 0;
    for (auto& w : store.worlds())
      if (w.name == "Open") world = w.id;
    int alice = store.userByName("alice")->id;
    // One atomically() call covers all 20,000 inserts, so they are stored as one unit and not one
    // by one.
    store.atomically([&] {
      for (int i = 0; i < 20000; ++i) {
        Object o;
        o.world = world;
        o.owner = alice;
        // Lays the objects out in rows of 150, 10 apart: number 149 is at x 1495, z 5 and number
        // 150 starts the next row at x 5, z 15.
        o.x = (i % 150) * 10 + 5;
        o.z = (i / 150) * 10 + 5;
        o.model = "crate.rwx";
        // Makes the answers heavy: 20,000 descriptions of 300 bytes come to 6 MB before anything
        // else is counted.
        o.description = std::string(300, 'd');
        store.addObject(o);
      }
    });
  };
  WebServer s("127.0.0.1", large);
  auto bot = enterAs(s.universePort, "carol", "Secure");
  ASSERT_TRUE(bot);
  RoundTrips trips(std::move(bot));
  std::atomic<bool> stop{false};
  std::atomic<int> snapshots{0}, lists{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&, i] {
      httplib::Client http("127.0.0.1", s.web->port());
      http.set_read_timeout(20, 0);
      for (int round = 0; !stop; ++round) {
        // Half of the clients start with the snapshot and half with the list, and each switches
        // every round, so both kinds of load can run at the same time.
        if ((round + i) % 2 == 0) {
          // The snapshot, then hang up.
          std::string head;
          http.Get("/api/worlds/Open/events", [&](const char* data, size_t n) {
            head.append(data, n);
            // Reads on until the first blank line, so a snapshot is counted only when it has
            // arrived in full. Returning false afterwards hangs up.
            if (head.find("\n\n") == std::string::npos) return !stop.load();
            if (head.rfind("event: snapshot", 0) == 0) ++snapshots;
            return false;
          });
          continue;
        }
        // Every object, a page at a time where the answer has pages.
        for (size_t offset = 0; !stop;) {
          auto r = http.Get(("/api/worlds/Open/objects?offset=" + std::to_string(offset)).c_str());
          if (!r || r->status != 200) break;
          json j = json::parse(r->body);
          if (j.is_array()) break;
          // Advances by the number of objects received, so the loop does not depend on the
          // server's page size. An empty page ends it, since the offset would no longer move.
          offset += j["objects"].size();
          if (j["objects"].empty() || offset >= j["total"]) break;
        }
        ++lists;
      }
    });
  std::this_thread::sleep_for(4s);
  stop = true;
  // The clients are joined before the round trips stop, so the measurements cover the whole time
  // of the load.
  for (auto& c : clients) c.join();
  auto ms = trips.stop();
  std::printf(
      "[ latency  ] 8 clients on a 20,000-object world's snapshot and objects: %zu round trips, "
      "median %.1f ms, p99 %.1f ms, max %.1f ms; %d snapshots, %d object lists in 4 s\n",
      ms.size(), percentile(ms, 0.5), percentile(ms, 0.99), ms.empty() ? 0.0 : ms.back(),
      snapshots.load(), lists.load());
  ::testing::Test::RecordProperty("p99_ms", std::to_string(percentile(ms, 0.99)));
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_GT(lists.load(), 0);
  // A 99th percentile drawn from a handful of samples would say little, so the test first requires
  // more than 20.
  ASSERT_GT(ms.size(), 20u);
  EXPECT_LT(percentile(ms, 0.99), 50);
}

TEST(WebFeed, APageThatFallsBehindSkipsToAFreshSnapshot) {
  Feed f;
  f.restart("snapshot 1");
  // Starts as true so that the check below proves take() sets it to false and does not leave it
  // untouched.
  bool resync = true;
  EXPECT_EQ(f.take(0ms, &resync), "snapshot 1");
  EXPECT_FALSE(resync);
  std::string event(1000, 'e');
  // The loop runs on while the total is still equal to the bound, so what is pushed always ends up
  // above it, by at most one event.
  for (size_t sent = 0; sent <= Feed::kMaxQueued; sent += event.size()) f.push(event);
  // The backlog is gone, not kept: a fresh snapshot is asked for once.
  EXPECT_EQ(f.take(0ms, &resync), "");
  EXPECT_TRUE(resync);
  // After an overflow the feed accepts nothing until restart() gives it a new starting point,
  // because a page that missed events could not make sense of later ones.
  f.push("dropped while stale");
  EXPECT_EQ(f.take(0ms, &resync), "");
  EXPECT_FALSE(resync) << "asked for once";
  f.restart("snapshot 2");
  f.push("after");
  EXPECT_EQ(f.take(0ms, &resync), "snapshot 2after");
  // A snapshot larger than the bound is not mistaken for a backlog.
  std::string big(Feed::kMaxQueued * 2, 's');
  // The bound applies to the events waiting behind a snapshot, so one of twice that size still
  // goes out whole, together with the event after it.
  f.restart(big);
  f.push("next");
  EXPECT_EQ(f.take(0ms, &resync), big + "next");
  EXPECT_FALSE(resync);
  // Events that come while a snapshot is made go out after it, none before.
  f.begin();
  f.push("during");
  // Between begin() and restart() the event is held back: the page cannot use it before it has the
  // snapshot the event belongs after.
  EXPECT_EQ(f.take(0ms, &resync), "");
  f.restart("snapshot 3");
  EXPECT_EQ(f.take(0ms, &resync), "snapshot 3during");
  // Too many of them: the snapshot goes out, and a fresh one is asked for.
  f.begin();
  for (size_t sent = 0; sent <= Feed::kMaxQueued; sent += event.size()) f.push(event);
  // The events overflowed while the snapshot was being made. They are dropped but the snapshot is
  // kept, and resync reports that another one is needed to make up for them.
  f.restart("snapshot 4");
  EXPECT_EQ(f.take(0ms, &resync), "snapshot 4");
  EXPECT_TRUE(resync);
  f.close();
  // A closed feed ignores new events, so the take() below finds nothing.
  f.push("closed");
  EXPECT_TRUE(f.closed());
  EXPECT_EQ(f.take(0ms, &resync), "");
}

TEST(WebAddress, ParsesAddressAndPort) {
  struct Case {
    const char* text;
    const char* host;
    int port;  // -1: refused
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"[::1]:65535", "::1", 65535},
      {"localhost:1", "localhost", 1},
      {"127.0.0.1", "", -1},
      {":8080", "", -1},
      {"127.0.0.1:", "", -1},
      {"127.0.0.1:65536", "", -1},
      {"127.0.0.1:-1", "", -1},
      {"127.0.0.1:80x", "", -1},
      {"127.0.0.1:0000080", "", -1},
  };
  for (auto& c : cases) {
    // 65535 is the highest port, so 65536 is refused, as are signs, trailing letters and
    // "0000080", although its value would be 80. An IPv6 address needs brackets in the text, and
    // the parsed host comes without them.
    if (c.port < 0) {
      EXPECT_THROW(parseWebAddress(c.text), std::invalid_argument) << c.text;
      continue;
    }
    WebAddress a = parseWebAddress(c.text);
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
  }
  for (const char* h : {"127.0.0.1", "127.5.6.7", "::1", "localhost"})
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  for (const char* h : {"0.0.0.0", "::", "10.1.2.3", "example.com", "localhost.example", ""})
    EXPECT_FALSE(isLoopbackHost(h)) << h;
}

}  // namespace
}  // namespace zeldev::test
