// SPDX-License-Identifier: Apache-2.0
#include "harness.h"

#include <chrono>
#include <filesystem>
#include <fstream>

namespace e2e {
namespace {

// Turns the library's event and callback handlers into recorded snapshots that a test can query,
// and gives each fixture a server process of its own. A Client stores itself as its instance's
// user data; the two thunks find it there and append to its lists, which the conditions given to
// pumpUntil then read between calls of zel_wait. The names noted by Z gather in one process-wide
// set, which the listener empties when a test starts and writes to a file when it ends.
std::set<std::string>& calls() {
  static std::set<std::string> names;
  return names;
}

void onEventThunk(zel_instance instance, zel_event_t event) {
  auto* c = static_cast<Client*>(Z(zel_user_data, instance));
  if (c == nullptr) return;
  Snapshot s = c->snapshot(event);
  EXPECT_EQ(Z(zel_int, instance, ZEL_CURRENT_EVENT), static_cast<int>(event)) << c->label;
  // Recorded before onEvent runs, so the hook already finds this event with lastEvent. The hook
  // gets the local snapshot, not the list's element, so it may clear or grow the list.
  c->events.push_back(s);
  if (c->onEvent) c->onEvent(*c, s);
}

void onCallbackThunk(zel_instance instance, int result, int reference) {
  auto* c = static_cast<Client*>(Z(zel_user_data, instance));
  if (c == nullptr) return;
  // The handler is not told which callback it serves, so the number is read from the instance;
  // result and reference arrive only as arguments.
  Snapshot s = c->snapshot(Z(zel_int, instance, ZEL_CURRENT_CALLBACK));
  s.result = result;
  s.reference = reference;
  c->callbacks.push_back(s);
}

// Writes the names each test called where the coverage test can read them,
// since CTest runs every test in a process of its own.
class CallLog : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { calls().clear(); }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (std::string(info.test_suite_name()) == "EveryExport") return;
    std::filesystem::create_directories(ZEL_E2E_CALLS_DIR);
    std::ofstream out(std::string(ZEL_E2E_CALLS_DIR) + "/" +
                      callsFileName(std::string(info.test_suite_name()) + "." + info.name()));
    for (auto& n : calls()) out << n << "\n";
  }
};

}  // namespace

void noteCall(const char* name) { calls().insert(name); }

// Works on its own copy: "Suite/Case.Name/0" becomes "Suite_Case.Name_0.calls". A slash left in
// would name a directory that was not created.
std::string callsFileName(std::string test) {
  // Parameterised tests have slashes in their names.
  for (char& c : test)
    if (c == '/') c = '_';
  return test + ".calls";
}
std::set<std::string> calledHere() { return calls(); }

Client::Client(std::string name, const zel_net_config* backEnd) : label(std::move(name)) {
  h = Z(zel_create, backEnd);
  if (h == nullptr) return;
  // Set before any handler is registered, since both thunks record nothing when the user data is
  // null.
  Z(zel_user_data_set, h, this);
  for (int e = ZEL_EVENT_CHAT; e <= ZEL_EVENT_WORLD_PERMISSION; ++e)
    Z(zel_event_set, h, static_cast<zel_event_t>(e), onEventThunk);
  for (int c = ZEL_CALLBACK_OBJECT_ADD; c <= ZEL_CALLBACK_WORLD_PERMISSIONS_GET_ALL; ++c) {
    // These three stay without a callback, so lastCallback finds nothing for them until a test
    // calls recordOutcome.
    if (c == ZEL_CALLBACK_LOGIN || c == ZEL_CALLBACK_ENTER || c == ZEL_CALLBACK_CONNECT_UNIVERSE)
      continue;
    Z(zel_callback_set, h, static_cast<zel_callback_t>(c), onCallbackThunk);
  }
  Z(zel_string_set, h, ZEL_APPLICATION_NAME, "zel-e2e");
  Z(zel_string_set, h, ZEL_APPLICATION_VERSION, label.c_str());
}

void Client::recordOutcome(zel_callback_t c) { Z(zel_callback_set, h, c, onCallbackThunk); }

Client::~Client() { Z(zel_destroy, h); }

int Client::connect(const ServerProcess& server) {
  return Z(zel_connect_universe, h, "127.0.0.1", server.universePort());
}

int Client::login(const std::string& user, const std::string& password) {
  // An empty password means the default, so "alice" logs in with "alice-pw"; an empty one cannot
  // be sent this way.
  std::string pw = password.empty() ? user + "-pw" : password;
  return Z(zel_login, h, user.c_str(), pw.c_str(), (user + "-av").c_str());
}

Snapshot Client::snapshot(int number) const {
  Snapshot s;
  s.number = number;
  for (int a = 0; a < static_cast<int>(s.ints.size()); ++a) s.ints[a] = Z(zel_int, h, a);
  for (int a = 0; a < static_cast<int>(s.floats.size()); ++a) s.floats[a] = Z(zel_double, h, a);
  for (int a = 0; a < static_cast<int>(s.strings.size()); ++a) s.strings[a] = Z(zel_string, h, a);
  for (int a = 0; a < 2; ++a) {
    int length = 0;
    // The length is kept because the data may hold zero bytes; null or no data leaves an empty
    // string.
    const char* p = Z(zel_data, h, a, &length);
    if (p != nullptr && length > 0) s.data[a].assign(p, static_cast<size_t>(length));
  }
  return s;
}

std::vector<Snapshot> Client::eventsOf(zel_event_t e) const {
  std::vector<Snapshot> out;
  for (auto& s : events)
    if (s.number == e) out.push_back(s);
  return out;
}

std::vector<Snapshot> Client::callbacksOf(zel_callback_t c) const {
  std::vector<Snapshot> out;
  for (auto& s : callbacks)
    if (s.number == c) out.push_back(s);
  return out;
}

// Searches from the newest back. The pointer goes into events, so it must not be kept across
// another pump or clear.
const Snapshot* Client::lastEvent(zel_event_t e) const {
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (it->number == e) return &*it;
  return nullptr;
}

const Snapshot* Client::lastCallback(zel_callback_t c) const {
  for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it)
    if (it->number == c) return &*it;
  return nullptr;
}

bool pumpUntil(const std::vector<Client*>& clients, const std::function<bool()>& cond, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The condition is tested before the clock, so one met during the last round still counts when
  // the time is up.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (auto* c : clients)
      EXPECT_EQ(Z(zel_wait, c->h, clients.size() > 1 ? 5 : 20), ZEL_RC_SUCCESS);
  }
  return true;
}

void pumpFor(const std::vector<Client*>& clients, int ms) {
  pumpUntil(
      clients, [] { return false; }, ms);
}

void ServerTest::SetUp() {
  ASSERT_EQ(Z(zel_init, ZEL_VERSION), ZEL_RC_SUCCESS);
  std::string error = server.start(dataDir());
  ASSERT_EQ(error, "");
}

void ServerTest::TearDown() {
  // A crash, a sanitizer report or a hang on the way out fails the test.
  if (server.running()) {
    EXPECT_EQ(server.stop(), 0) << "the server did not stop cleanly";
  }
  if (HasFailure()) std::cerr << "-- server log\n" << server.logTail() << std::flush;
}

void ServerWithDataTest::SetUp() {
  char tmpl[] = "/tmp/zel-e2e-data-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  // dir_ must be set by now: the base starts the server with it through the virtual dataDir.
  ServerTest::SetUp();
}

void ServerWithDataTest::TearDown() {
  // The server stops before its directory goes, and the error code keeps a failed removal from
  // throwing.
  ServerTest::TearDown();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::unique_ptr<Client> ServerTest::loggedIn(const std::string& user) {
  auto c = std::make_unique<Client>(user);
  // EXPECT, since a function that returns a value cannot use ASSERT; the client is returned even
  // after a failure.
  EXPECT_EQ(c->connect(server), ZEL_RC_SUCCESS) << user;
  EXPECT_EQ(c->login(user), ZEL_RC_SUCCESS) << user;
  EXPECT_GT(c->userId(), 0) << user;
  return c;
}

std::unique_ptr<Client> ServerTest::inWorld(const std::string& user, const std::string& world) {
  auto c = loggedIn(user);
  EXPECT_EQ(Z(zel_enter, c->h, world.c_str()), ZEL_RC_SUCCESS) << user << " entering " << world;
  return c;
}

}  // namespace e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new e2e::CallLog);
  return RUN_ALL_TESTS();
}
