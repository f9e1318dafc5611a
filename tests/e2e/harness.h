// SPDX-License-Identifier: Apache-2.0
// Clients driven against a development server: recorded events and
// callbacks, a pump over several instances, and a record of which exported
// functions the tests called.
#pragma once

#include <gtest/gtest.h>
#include <zel.h>

#include <array>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server_process.h"

namespace e2e {

// Every library call in these tests goes through Z, so that one test can
// check that none of the exported functions was left out.
void noteCall(const char* name);
std::set<std::string> calledHere();
// Where a test's record of calls is kept, in ZEL_E2E_CALLS_DIR.
std::string callsFileName(std::string test);
#define Z(fn, ...) (::e2e::noteCall(#fn), fn(__VA_ARGS__))

// Every attribute as it was inside one event handler or callback.
struct Snapshot {
  int number = -1;  // event or callback number
  int result = 0;
  int reference = 0;
  std::array<int, 45> ints{};
  std::array<double, 35> floats{};
  std::array<std::string, 24> strings{};
  std::array<std::string, 2> data{};

  int i(int a) const { return ints.at(a); }
  double f(int a) const { return floats.at(a); }
  const std::string& s(int a) const { return strings.at(a); }
};

class Client {
 public:
  // Creates an instance on the default back end (or the given table) with
  // every event and every outcome callback recorded; connect, login and
  // enter block unless a test sets their callbacks.
  explicit Client(std::string label, const zel_net_config* backEnd = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  zel_instance h = nullptr;
  std::string label;
  std::vector<Snapshot> events;
  std::vector<Snapshot> callbacks;
  // Runs inside the event handler after recording, to answer from there.
  std::function<void(Client&, const Snapshot&)> onEvent;

  // Records the outcome of connect, login or enter as a callback, which
  // also makes that call return at once.
  void recordOutcome(zel_callback_t c);

  int connect(const ServerProcess& server);
  // Logs in as user with password "<user>-pw" and avatar name "<user>-av".
  int login(const std::string& user, const std::string& password = "");
  int userId() const { return zel_int(h, ZEL_MY_USER_ID); }
  int session() const { return zel_int(h, ZEL_MY_SESSION); }

  std::vector<Snapshot> eventsOf(zel_event_t e) const;
  std::vector<Snapshot> callbacksOf(zel_callback_t c) const;
  const Snapshot* lastEvent(zel_event_t e) const;
  const Snapshot* lastCallback(zel_callback_t c) const;
  bool hasCallback(zel_callback_t c) const { return lastCallback(c) != nullptr; }
  void clear() { events.clear(), callbacks.clear(); }

  Snapshot snapshot(int number) const;
};

// Waits on every client in turn until cond holds or ms pass; true if it held.
bool pumpUntil(const std::vector<Client*>& clients, const std::function<bool()>& cond,
               int ms = 8000);
void pumpFor(const std::vector<Client*>& clients, int ms);

// A server per test, with helpers for logged-in clients.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Connected and logged in as user (blocking calls); fails the test if not.
  std::unique_ptr<Client> loggedIn(const std::string& user);
  // Logged in and inside world (blocking enter).
  std::unique_ptr<Client> inWorld(const std::string& user, const std::string& world);
  // Sends one request with send and waits for its callback.
  Snapshot request(Client& c, zel_callback_t cb, const std::function<int()>& send) {
    c.clear();
    EXPECT_EQ(send(), ZEL_RC_SUCCESS);
    EXPECT_TRUE(pumpUntil({&c}, [&] { return c.hasCallback(cb); }));
    return c.hasCallback(cb) ? *c.lastCallback(cb) : Snapshot{};
  }
  virtual std::string dataDir() const { return ""; }

  ServerProcess server;
};

// A server whose store lives in a directory of its own for the test, so
// that a restart on the same data finds what was built before it.
class ServerWithDataTest : public ServerTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dataDir() const override { return dir_; }

 private:
  std::string dir_;
};

// Flags of the test configuration's accounts and worlds (e2e.json).
inline constexpr const char* kTlsWorld = "Harbour";   // owner alice, bob may shape terrain
inline constexpr const char* kPlainWorld = "Meadow";  // owner bob, everyone may use the console

}  // namespace e2e
