// SPDX-License-Identifier: Apache-2.0
// Seeded faults at every stage of a session against a development server.
// Benign faults (would-block, short writes, split reads) must leave every
// outcome as it is without them; a loss must be reported once, with the
// reason and through the channel that stage gives it, and nothing else may
// change. Every run ends with zel_destroy, after which no handler may run,
// and the back end must have seen every handle it made destroyed once.
//
// ZEL_FAULT_SEEDS=n sets the seeds per test; without it, the build's count
// (ZEL_FAULT_SEEDS_DEFAULT, which CTest sets), else 150. ZEL_FAULT_SEED=s
// replays seed s alone. A failure names its seed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fault_net.h"
#include "server_process.h"
#include "zel.h"

namespace {

using faults::Call;
using faults::CallKind;
using faults::FaultNet;
using faults::Loss;

enum class Step { Idle, Connect, Login, Enter, Issue, Pump };
const char* stepName(Step s) {
  static const char* names[] = {"idle",  "connect",          "login",
                                "enter", "issuing requests", "waiting for replies"};
  return names[static_cast<int>(s)];
}

constexpr int kNone = -1000;  // no outcome arrived

// What the handlers of one run saw. Handlers find it through this pointer,
// never through the instance, so that one called after zel_destroy is
// counted instead of reading freed memory.
struct Record {
  bool destroyed = false;
  int late = 0;
  int callbacks[22] = {};
  int results[22];
  int codeAtCallback[22];
  int objects = 0;
  int terrainNodes = 0;
  int cellEnds = 0;
  std::vector<std::pair<int, int>> losses;  // (event, ZEL_DISCONNECT_ERROR_CODE)
  bool lost[2] = {false, false};            // universe, world
  // The outcome of the current connect, login or enter has arrived: a loss
  // struck after it would belong to no stage.
  bool stepDone = false;
  Record() {
    for (int i = 0; i < 22; ++i) results[i] = codeAtCallback[i] = kNone;
  }
};
Record* current = nullptr;

void onCallback(zel_instance i, int result, int) {
  Record& r = *current;
  if (r.destroyed) {
    r.late++;
    return;
  }
  const int n = zel_int(i, ZEL_CURRENT_CALLBACK);
  r.callbacks[n]++;
  r.results[n] = result;
  r.codeAtCallback[n] = zel_int(i, ZEL_DISCONNECT_ERROR_CODE);
  if (n == ZEL_CALLBACK_CONNECT_UNIVERSE || n == ZEL_CALLBACK_LOGIN || n == ZEL_CALLBACK_ENTER) {
    r.stepDone = true;
  }
}

void onEvent(zel_instance i, zel_event_t e) {
  Record& r = *current;
  if (r.destroyed) {
    r.late++;
    return;
  }
  switch (e) {
    case ZEL_EVENT_OBJECT: r.objects++; break;
    case ZEL_EVENT_TERRAIN_NODE: r.terrainNodes++; break;
    case ZEL_EVENT_CELL_END: r.cellEnds++; break;
    case ZEL_EVENT_UNIVERSE_DISCONNECT:
    case ZEL_EVENT_WORLD_DISCONNECT:
      r.losses.emplace_back(e, zel_int(i, ZEL_DISCONNECT_ERROR_CODE));
      r.lost[e == ZEL_EVENT_WORLD_DISCONNECT ? 1 : 0] = true;
      break;
    default: break;
  }
}

// The world requests and the universe request of the last step.
const zel_callback_t kWorldRequests[] = {ZEL_CALLBACK_OBJECT_ADD, ZEL_CALLBACK_OBJECT_LOAD,
                                         ZEL_CALLBACK_OBJECT_GET, ZEL_CALLBACK_TERRAIN_QUERY,
                                         ZEL_CALLBACK_WORLD_PERMISSIONS_GET_MY};
const zel_callback_t kUniverseRequests[] = {ZEL_CALLBACK_FRIENDS_GET};

// Everything a run is judged by.
struct Outcome {
  std::map<std::string, int> returned;  // what each call returned
  std::map<int, int> results;           // callback number -> result (kNone: none)
  std::map<int, int> codes;             // callback number -> reason code when it ran
  int objects = 0, terrainNodes = 0, cellEnds = 0;
  std::vector<std::pair<int, int>> losses;
};

std::string show(const Outcome& o) {
  std::ostringstream s;
  s << "returned {";
  for (auto& [k, v] : o.returned) s << k << ":" << v << " ";
  s << "} callbacks {";
  for (auto& [k, v] : o.results)
    s << k << ":" << (v == kNone ? std::string("none") : std::to_string(v)) << " ";
  s << "} objects " << o.objects << " nodes " << o.terrainNodes << " cell ends " << o.cellEnds
    << " losses {";
  for (auto& [e, c] : o.losses) s << "event " << e << " reason " << c << " ";
  s << "}";
  return s.str();
}

// A loss to inject: what, on which connection, in which steps, in which TLS
// state of that connection, and at which of the eligible calls.
struct Plan {
  Loss loss = Loss::None;
  std::set<Step> steps;
  int target = 0;
  int tls = -1;              // any when negative
  bool beforeWorld = false;  // only while no world connection was made
  int at = 1;
};

struct RunSpec {
  std::uint32_t seed = 0;
  bool benign = true;
  bool blocking = false;  // connect, login and enter without callbacks
  std::string world;
  Plan plan;
  Step abortIn = Step::Idle;  // destroy in the middle of this step ...
  int abortAfterWaits = 0;    // ... after this many waits
};

struct RunResult {
  Outcome outcome;
  bool fired = false;
  Loss loss = Loss::None;
  Call at{CallKind::Connect, -1, 0, 0};
  Step firedIn = Step::Idle;
  std::string description;
  long benignFaults = 0;
  bool aborted = false;
};

class Driver {
 public:
  Driver(const RunSpec& spec, int port) : spec_(spec), port_(port), net_(spec.seed, spec.benign) {}

  RunResult run() {
    Record record;
    current = &record;
    const zel_net_config table = net_.table();
    h_ = zel_create(&table);
    zel_string_set(h_, ZEL_APPLICATION_NAME, "faults");
    zel_string_set(h_, ZEL_APPLICATION_VERSION, "1");
    for (int c = 0; c < 22; ++c) {
      const bool blockingCall =
          c == ZEL_CALLBACK_CONNECT_UNIVERSE || c == ZEL_CALLBACK_LOGIN || c == ZEL_CALLBACK_ENTER;
      if (!(spec_.blocking && blockingCall))
        zel_callback_set(h_, static_cast<zel_callback_t>(c), onCallback);
    }
    for (zel_event_t e : {ZEL_EVENT_OBJECT, ZEL_EVENT_TERRAIN_NODE, ZEL_EVENT_CELL_END,
                          ZEL_EVENT_UNIVERSE_DISCONNECT, ZEL_EVENT_WORLD_DISCONNECT}) {
      zel_event_set(h_, e, onEvent);
    }
    const Plan& plan = spec_.plan;
    if (plan.loss != Loss::None) {
      net_.arm(
          plan.loss,
          [this, &plan](const Call& c) {
            const bool fits = plan.steps.count(step_) != 0 && c.index == plan.target &&
                              (plan.tls < 0 || c.tlsState == plan.tls) &&
                              (!plan.beforeWorld || c.created < 2) && !current->stepDone;
            if (fits && !net_.fired()) firedIn_ = step_;
            return fits;
          },
          plan.at);
    }

    RunResult result;
    Outcome& o = result.outcome;
    session(record, o);
    result.aborted = aborted_;

    zel_destroy(h_);
    record.destroyed = true;
    // The back end outlives the instance: anything it still delivered now
    // would reach a destroyed instance.
    const zel_net_config t = net_.table();
    for (int i = 0; i < 3; ++i) t.wait(t.context, 5);
    current = nullptr;

    for (int c = 0; c < 22; ++c) {
      if (record.callbacks[c] > 1) {
        ADD_FAILURE() << "callback " << c << " delivered " << record.callbacks[c] << " times";
      }
      if (record.callbacks[c] > 0) {
        o.results[c] = record.results[c];
        o.codes[c] = record.codeAtCallback[c];
      }
    }
    o.objects = record.objects;
    o.terrainNodes = record.terrainNodes;
    o.cellEnds = record.cellEnds;
    o.losses = record.losses;
    EXPECT_EQ(record.late, 0) << "handlers ran after zel_destroy";
    for (const std::string& v : net_.violations) ADD_FAILURE() << "back end misused: " << v;
    EXPECT_EQ(net_.destroyed(), net_.created()) << "back-end handles left undestroyed";

    result.fired = net_.fired();
    result.loss = net_.firedLoss();
    result.at = net_.firedAt();
    result.firedIn = net_.fired() ? firedIn_ : Step::Idle;
    result.description = net_.describeFired();
    result.benignFaults = net_.wouldBlocks + net_.shortWrites + net_.splitReads;
    return result;
  }

 private:
  // Waits until done() holds; gives up a few waits after a loss struck (a
  // dead connection brings nothing more, but a second report would show
  // within them), when the back end has nothing left to wait for, or after
  // a generous limit. False when the run is to be cut short here.
  template <typename Done>
  bool pump(Done done, bool giveUpAfterLoss = true) {
    int afterLoss = 0;
    int failures = 0;
    for (int waits = 0; waits < 2000; ++waits) {
      if (spec_.abortIn == step_ && waits >= spec_.abortAfterWaits) {
        aborted_ = true;
        return false;
      }
      if (done()) return true;
      if (giveUpAfterLoss && net_.fired() && ++afterLoss > 5) return true;
      if (zel_wait(h_, 20) != ZEL_RC_SUCCESS) {
        if (++failures > 3) return true;
      } else {
        failures = 0;
      }
    }
    return true;
  }

  void enterStep(Step s) {
    step_ = s;
    current->stepDone = false;
  }

  // Connect, log in, enter, then one request of each kind; stops after the
  // first failed step or loss, as an application would.
  void session(Record& r, Outcome& o) {
    auto outcomeOf = [&](zel_callback_t c) { return r.callbacks[c] > 0; };
    auto stopped = [&] { return net_.fired() || !r.losses.empty(); };

    enterStep(Step::Connect);
    int rc = zel_connect_universe(h_, "localhost", port_);
    o.returned["connect"] = rc;
    if (!spec_.blocking && rc == ZEL_RC_SUCCESS &&
        !pump([&] { return outcomeOf(ZEL_CALLBACK_CONNECT_UNIVERSE); }))
      return;
    if (rc != ZEL_RC_SUCCESS || stopped()) return;
    if (!spec_.blocking && r.results[ZEL_CALLBACK_CONNECT_UNIVERSE] != ZEL_RC_SUCCESS) return;

    enterStep(Step::Login);
    rc = zel_login(h_, "alice", "alice-pw", "alice");
    o.returned["login"] = rc;
    if (!spec_.blocking && rc == ZEL_RC_SUCCESS &&
        !pump([&] { return outcomeOf(ZEL_CALLBACK_LOGIN); }))
      return;
    if (rc != ZEL_RC_SUCCESS || stopped()) return;
    if (!spec_.blocking && r.results[ZEL_CALLBACK_LOGIN] != ZEL_RC_SUCCESS) return;

    enterStep(Step::Enter);
    rc = zel_enter(h_, spec_.world.c_str());
    o.returned["enter"] = rc;
    if (!spec_.blocking && rc == ZEL_RC_SUCCESS &&
        !pump([&] { return outcomeOf(ZEL_CALLBACK_ENTER); }))
      return;
    if (rc != ZEL_RC_SUCCESS || stopped()) return;
    if (!spec_.blocking && r.results[ZEL_CALLBACK_ENTER] != ZEL_RC_SUCCESS) return;

    // Requests in flight together on both connections. A request on a
    // connection already reported lost is not made: its send would be a
    // new loss of its own.
    enterStep(Step::Issue);
    zel_string_set(h_, ZEL_OBJECT_MODEL, "fault.rwx");
    zel_double_set(h_, ZEL_OBJECT_X, 907.25);
    zel_double_set(h_, ZEL_OBJECT_Z, 907.25);
    std::map<int, int> issued;  // callback -> connection
    auto issue = [&](const char* name, int callback, int world, auto send) {
      if (r.lost[world]) return;
      o.returned[name] = send();
      if (callback >= 0) issued[callback] = world;
    };
    issue("object add", ZEL_CALLBACK_OBJECT_ADD, 1, [&] { return zel_object_add(h_); });
    issue("object load", ZEL_CALLBACK_OBJECT_LOAD, 1, [&] { return zel_object_load(h_); });
    issue("object get", ZEL_CALLBACK_OBJECT_GET, 1, [&] { return zel_object_get(h_, 1); });
    issue("friends", ZEL_CALLBACK_FRIENDS_GET, 0, [&] { return zel_friends_get(h_); });
    issue("query cell", -1, 1, [&] { return zel_query_cell(h_, 0, 0); });
    issue("terrain", ZEL_CALLBACK_TERRAIN_QUERY, 1,
          [&] { return zel_terrain_query(h_, 0, 0, nullptr); });
    issue("permissions", ZEL_CALLBACK_WORLD_PERMISSIONS_GET_MY, 1,
          [&] { return zel_world_permissions_get_my(h_); });
    enterStep(Step::Pump);
    // Replies on a connection that was lost will not come; those on the
    // other one must.
    pump(
        [&] {
          for (auto& [c, world] : issued) {
            if (!r.lost[world] && !outcomeOf(static_cast<zel_callback_t>(c))) return false;
          }
          return r.cellEnds > 0 || r.lost[1];
        },
        false);
    if (aborted_) return;
    // A second report of the same loss would show in these.
    if (net_.fired()) {
      for (int i = 0; i < 5; ++i) zel_wait(h_, 20);
    }
  }

  RunSpec spec_;
  int port_;
  FaultNet net_;
  zel_instance h_ = nullptr;
  Step step_ = Step::Idle;
  Step firedIn_ = Step::Idle;
  bool aborted_ = false;
};

// One development server for all runs; the accounts and worlds of the
// end-to-end configuration.
class FaultInjection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new e2e::ServerProcess();
    const std::string why = server_->start();
    if (!why.empty()) {
      delete server_;
      server_ = nullptr;
      startError_ = why;
    }
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr) {
      EXPECT_EQ(server_->stop(), 0) << server_->logTail();
    }
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "development server: " << startError_; }

  // CTest's environment would override the caller's, so the build's count
  // comes under its own name and a run's own ZEL_FAULT_SEEDS (memcheck's
  // few) still wins.
  static int seedCount() {
    for (const char* name : {"ZEL_FAULT_SEEDS", "ZEL_FAULT_SEEDS_DEFAULT"}) {
      const char* n = std::getenv(name);
      if (n != nullptr && std::atoi(n) > 0) return std::atoi(n);
    }
    return 150;
  }
  // The seeds of this test: 1..n, or the one being replayed.
  static std::vector<std::uint32_t> seeds() {
    if (const char* s = std::getenv("ZEL_FAULT_SEED")) {
      return {static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10))};
    }
    std::vector<std::uint32_t> all;
    for (int i = 1; i <= seedCount(); ++i) all.push_back(static_cast<std::uint32_t>(i));
    return all;
  }

  RunResult runOnce(const RunSpec& spec) { return Driver(spec, server_->universePort()).run(); }

  // The outcome without any fault, per world.
  const Outcome& baseline(const std::string& world) {
    auto it = baselines_.find(world);
    if (it == baselines_.end()) {
      RunSpec spec;
      spec.benign = false;
      spec.world = world;
      it = baselines_.emplace(world, runOnce(spec).outcome).first;
      const Outcome& b = it->second;
      EXPECT_EQ(b.results.at(ZEL_CALLBACK_ENTER), ZEL_RC_SUCCESS) << show(b);
      EXPECT_TRUE(b.losses.empty()) << show(b);
      EXPECT_EQ(b.cellEnds, 1) << show(b);
      for (int c : kWorldRequests) EXPECT_EQ(b.results.count(c), 1u) << c << " " << show(b);
      EXPECT_EQ(b.results.count(ZEL_CALLBACK_FRIENDS_GET), 1u) << show(b);
    }
    return it->second;
  }

  static std::string replay(const RunSpec& spec) {
    std::ostringstream s;
    s << "seed " << spec.seed << " (replay: ZEL_FAULT_SEED=" << spec.seed << " --gtest_filter="
      << ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() << "."
      << ::testing::UnitTest::GetInstance()->current_test_info()->name() << "), world "
      << spec.world << (spec.benign ? ", benign faults" : "")
      << (spec.blocking ? ", blocking" : "");
    return s.str();
  }

  static e2e::ServerProcess* server_;
  static std::string startError_;
  std::map<std::string, Outcome> baselines_;
};

e2e::ServerProcess* FaultInjection::server_ = nullptr;
std::string FaultInjection::startError_;

const char* const kWorlds[] = {"Harbour", "Meadow"};  // TLS, plain

// What a run with the given loss must end with, from the faultless one.
// Outcomes of steps before the loss are as without it; the stage that lost
// its connection reports the loss once and completes nothing more.
struct Expectation {
  Outcome exact;                 // compared field by field ...
  std::set<int> mayLack;         // ... except these callbacks, which may be missing
  bool eventsAtMost = false;     // object, node and cell-end counts may be lower
  bool requestsMayStop = false;  // requests after a reported loss are not made
};

Expectation expect(const Outcome& base, const RunResult& r, bool tlsWorld) {
  Expectation e;
  Outcome& x = e.exact;
  auto keep = [&](const char* call, int callback) {
    x.returned[call] = base.returned.at(call);
    x.results[callback] = base.results.at(callback);
    if (base.codes.count(callback)) x.codes[callback] = base.codes.at(callback);
  };
  const bool world = r.at.index == 1;
  const int lossEvent = world ? ZEL_EVENT_WORLD_DISCONNECT : ZEL_EVENT_UNIVERSE_DISCONNECT;
  const int reason = r.loss == Loss::Disconnect ? -1 : ZEL_RC_CONNECTION_ERROR;
  const bool connectLoss = r.loss == Loss::ConnectNow || r.loss == Loss::ConnectNowReported ||
                           r.loss == Loss::ConnectLater;
  // A send that fails inside a handshake fails the handshake.
  const bool handshakeFails = r.loss == Loss::SendFail && r.at.tlsState == 1;

  switch (r.firedIn) {
    case Step::Connect:
      if (connectLoss) {
        x.returned["connect"] = r.loss == Loss::ConnectLater ? 0 : ZEL_RC_CONNECTION_ERROR;
        if (r.loss != Loss::ConnectNow) {
          x.results[ZEL_CALLBACK_CONNECT_UNIVERSE] = ZEL_RC_CONNECTION_ERROR;
          x.codes[ZEL_CALLBACK_CONNECT_UNIVERSE] = r.loss == Loss::ConnectLater ? 111 : -1;
        }
      } else {
        x.returned["connect"] = 0;
        if (handshakeFails) {
          x.results[ZEL_CALLBACK_CONNECT_UNIVERSE] = ZEL_RC_TLS_ERROR;
          x.codes[ZEL_CALLBACK_CONNECT_UNIVERSE] = 0;
        } else {
          // Lost before the universe was ready: the connect fails at once.
          x.results[ZEL_CALLBACK_CONNECT_UNIVERSE] = ZEL_RC_CONNECTION_ERROR;
          x.codes[ZEL_CALLBACK_CONNECT_UNIVERSE] = reason;
        }
      }
      break;
    case Step::Login:
      keep("connect", ZEL_CALLBACK_CONNECT_UNIVERSE);
      x.returned["login"] = 0;
      x.losses = {{lossEvent, reason}};
      break;
    case Step::Enter:
      keep("connect", ZEL_CALLBACK_CONNECT_UNIVERSE);
      keep("login", ZEL_CALLBACK_LOGIN);
      x.returned["enter"] = 0;
      if (connectLoss) {
        x.results[ZEL_CALLBACK_ENTER] = ZEL_RC_CONNECTION_ERROR;
        // A failure reported only by connect's result leaves the reason as
        // it was; a notified one stores the back end's value.
        x.codes[ZEL_CALLBACK_ENTER] = r.loss == Loss::ConnectLater         ? 111
                                      : r.loss == Loss::ConnectNowReported ? -1
                                                                           : 0;
      } else if (handshakeFails && world) {
        x.results[ZEL_CALLBACK_ENTER] = ZEL_RC_TLS_ERROR;
        x.codes[ZEL_CALLBACK_ENTER] = 0;
      } else if (world && tlsWorld) {
        // A TLS world is ready only at its login reply: lost before it,
        // the enter fails at once.
        x.results[ZEL_CALLBACK_ENTER] = ZEL_RC_CONNECTION_ERROR;
        x.codes[ZEL_CALLBACK_ENTER] = reason;
      } else {
        x.losses = {{lossEvent, reason}};
      }
      break;
    case Step::Issue:
    case Step::Pump: {
      x = base;
      x.losses = {{lossEvent, reason}};
      e.requestsMayStop = true;
      // Replies on the lost connection that were read before the loss
      // count; none may arrive after it.
      if (world) {
        for (int c : kWorldRequests) e.mayLack.insert(c);
        e.eventsAtMost = true;
      } else {
        for (int c : kUniverseRequests) e.mayLack.insert(c);
      }
      break;
    }
    default: ADD_FAILURE() << "loss struck outside a step"; break;
  }
  return e;
}

void check(const Expectation& e, const Outcome& got, const std::string& context) {
  const Outcome& x = e.exact;
  if (e.requestsMayStop) {
    for (auto& [call, rc] : got.returned) {
      EXPECT_TRUE(x.returned.count(call) && x.returned.at(call) == rc)
          << context << ": " << call << " returned " << rc << "\n want: " << show(x);
    }
  } else {
    EXPECT_EQ(got.returned, x.returned)
        << context << "\n got:  " << show(got) << "\n want: " << show(x);
  }
  EXPECT_EQ(got.losses, x.losses) << context << "\n got:  " << show(got) << "\n want: " << show(x);
  std::set<int> callbacks;
  for (auto& [c, v] : x.results) callbacks.insert(c);
  for (auto& [c, v] : got.results) callbacks.insert(c);
  for (int c : callbacks) {
    const auto want = x.results.find(c);
    const auto have = got.results.find(c);
    if (have == got.results.end()) {
      EXPECT_TRUE(want == x.results.end() || e.mayLack.count(c))
          << context << ": callback " << c << " never arrived\n got:  " << show(got)
          << "\n want: " << show(x);
      continue;
    }
    ASSERT_TRUE(want != x.results.end()) << context << ": unexpected callback " << c
                                         << "\n got:  " << show(got) << "\n want: " << show(x);
    EXPECT_EQ(have->second, want->second) << context << ": callback " << c;
    // The reason code of the connection steps only: later callbacks see
    // whatever the loss under test stored.
    const bool connectionStep =
        c == ZEL_CALLBACK_CONNECT_UNIVERSE || c == ZEL_CALLBACK_LOGIN || c == ZEL_CALLBACK_ENTER;
    if (connectionStep && x.codes.count(c)) {
      EXPECT_EQ(got.codes.at(c), x.codes.at(c)) << context << ": reason code at callback " << c;
    }
  }
  if (e.eventsAtMost) {
    EXPECT_LE(got.objects, x.objects) << context;
    EXPECT_LE(got.terrainNodes, x.terrainNodes) << context;
    EXPECT_LE(got.cellEnds, x.cellEnds) << context;
  } else {
    EXPECT_EQ(got.objects, x.objects) << context;
    EXPECT_EQ(got.terrainNodes, x.terrainNodes) << context;
    EXPECT_EQ(got.cellEnds, x.cellEnds) << context;
  }
}

TEST_F(FaultInjection, BenignFaultsLeaveEveryOutcomeAsItIs) {
  long injected = 0;
  for (std::uint32_t seed : seeds()) {
    RunSpec spec;
    spec.seed = seed;
    spec.world = kWorlds[seed % 2];
    spec.blocking = (seed / 2) % 2 == 1;
    const std::string context = replay(spec);
    SCOPED_TRACE(context);
    const RunResult r = runOnce(spec);
    injected += r.benignFaults;
    Outcome want = baseline(spec.world);
    if (spec.blocking) {
      // The three blocking calls return their outcome instead of a callback.
      want.returned["connect"] = want.results.at(ZEL_CALLBACK_CONNECT_UNIVERSE);
      want.returned["login"] = want.results.at(ZEL_CALLBACK_LOGIN);
      want.returned["enter"] = want.results.at(ZEL_CALLBACK_ENTER);
      for (int c : {ZEL_CALLBACK_CONNECT_UNIVERSE, ZEL_CALLBACK_LOGIN, ZEL_CALLBACK_ENTER}) {
        want.results.erase(c);
        want.codes.erase(c);
      }
    }
    check(Expectation{want, {}, false}, r.outcome, context);
    if (HasFailure()) break;
  }
  std::printf("%zu seeds, %ld benign faults injected\n", seeds().size(), injected);
  EXPECT_GT(injected, 0);
}

// One test per stage of a session; each seed injects one loss of the
// stage's kinds on top of benign faults (most seeds) and checks its report.
struct Stage {
  const char* name;
  std::vector<Loss> losses;
  std::set<Step> steps;
  int target;
  int tls;
  bool beforeWorld;
  bool tlsWorldOnly;
};

// Test names and failure messages show the stage by its name.
void PrintTo(const Stage& stage, std::ostream* os) { *os << stage.name; }

const Loss kConnectLosses[] = {Loss::ConnectNow, Loss::ConnectNowReported, Loss::ConnectLater};

const Stage kStages[] = {
    {"UniverseConnect",
     {std::begin(kConnectLosses), std::end(kConnectLosses)},
     {Step::Connect},
     0,
     -1,
     false,
     false},
    {"UniverseStartTls", {Loss::Disconnect, Loss::SendFail}, {Step::Connect}, 0, 0, false, false},
    {"UniverseHandshake", {Loss::Disconnect, Loss::SendFail}, {Step::Connect}, 0, 1, false, false},
    {"Login", {Loss::Disconnect, Loss::SendFail}, {Step::Login}, 0, -1, false, false},
    {"EnterReply", {Loss::Disconnect, Loss::SendFail}, {Step::Enter}, 0, -1, true, false},
    {"WorldConnect",
     {std::begin(kConnectLosses), std::end(kConnectLosses)},
     {Step::Enter},
     1,
     -1,
     false,
     false},
    {"WorldStartTls", {Loss::Disconnect, Loss::SendFail}, {Step::Enter}, 1, 0, false, true},
    {"WorldHandshake", {Loss::Disconnect, Loss::SendFail}, {Step::Enter}, 1, 1, false, true},
    // Established TLS on a TLS world, the whole plain session on a plain one.
    {"WorldLogin", {Loss::Disconnect, Loss::SendFail}, {Step::Enter}, 1, -2, false, false},
    {"UniverseRequests",
     {Loss::Disconnect, Loss::SendFail},
     {Step::Issue, Step::Pump},
     0,
     -1,
     false,
     false},
    {"WorldRequests",
     {Loss::Disconnect, Loss::SendFail},
     {Step::Issue, Step::Pump},
     1,
     -1,
     false,
     false},
};

class FaultInjectionAtStage : public FaultInjection, public ::testing::WithParamInterface<Stage> {};

TEST_P(FaultInjectionAtStage, EachLossIsReportedOnceWithItsReason) {
  const Stage& stage = GetParam();
  int fired = 0;
  int runs = 0;
  std::map<std::string, int> kinds;
  for (std::uint32_t seed : seeds()) {
    RunSpec spec;
    spec.seed = seed * 7919u + static_cast<std::uint32_t>(stage.name[0]);
    spec.benign = seed % 4 != 0;
    spec.world = stage.tlsWorldOnly ? "Harbour" : kWorlds[seed % 2];
    const bool tlsWorld = spec.world == std::string("Harbour");
    Plan& plan = spec.plan;
    plan.loss = stage.losses[(seed / 2) % stage.losses.size()];
    plan.steps = stage.steps;
    // A disconnect raised while requests are still being made would meet
    // them on the dead connection first: those sends are losses of their own.
    if (plan.loss == Loss::Disconnect && stage.steps.count(Step::Issue)) plan.steps = {Step::Pump};
    plan.target = stage.target;
    plan.tls = stage.tls == -2 ? (tlsWorld ? 2 : 0) : stage.tls;
    plan.beforeWorld = stage.beforeWorld;
    const bool connectLoss = plan.loss == Loss::ConnectNow ||
                             plan.loss == Loss::ConnectNowReported ||
                             plan.loss == Loss::ConnectLater;
    // There is one connect per connection; sends and reads are many.
    plan.at = connectLoss ? 1 : 1 + static_cast<int>((seed / 8) % 3);
    const std::string context =
        replay(spec) + ", " + faults::lossName(plan.loss) + " at call " + std::to_string(plan.at);
    SCOPED_TRACE(context);

    const Outcome& base = baseline(spec.world);
    const RunResult r = runOnce(spec);
    runs++;
    if (!r.fired) {
      // The stage ended before the chosen call: nothing may differ.
      check(Expectation{base, {}, false}, r.outcome, context + ", loss never struck");
    } else {
      fired++;
      kinds[r.description]++;
      check(expect(base, r, tlsWorld), r.outcome,
            context + ", " + r.description + " while " + stepName(r.firedIn));
    }
    if (HasFailure()) break;
  }
  std::printf("%s: %d runs, loss struck in %d:\n", stage.name, runs, fired);
  for (auto& [k, n] : kinds) std::printf("  %4d  %s\n", n, k.c_str());
  // Otherwise this test would not test its stage.
  EXPECT_GE(fired * 3, runs) << "the loss struck too rarely";
}

INSTANTIATE_TEST_SUITE_P(Stages, FaultInjectionAtStage, ::testing::ValuesIn(kStages),
                         [](const ::testing::TestParamInfo<Stage>& info) {
                           return std::string(info.param.name);
                         });

// The application may destroy its instance at any moment between waits,
// also with a loss under way: nothing may be delivered afterwards, nothing
// may leak (the sanitizer build's leak checker), every handle goes back.
TEST_F(FaultInjection, DestroyAtAnyPointLeavesNothingBehind) {
  int aborted = 0;
  const Step steps[] = {Step::Connect, Step::Login, Step::Enter, Step::Pump};
  for (std::uint32_t seed : seeds()) {
    RunSpec spec;
    spec.seed = seed * 104729u;
    spec.world = kWorlds[seed % 2];
    spec.abortIn = steps[seed % 4];
    spec.abortAfterWaits = static_cast<int>((seed / 4) % 6);
    if (seed % 3 == 0) {
      const Stage& stage = kStages[(seed / 3) % (sizeof kStages / sizeof kStages[0])];
      spec.plan.loss = stage.losses[0];
      spec.plan.steps = stage.steps;
      spec.plan.target = stage.target;
      spec.plan.tls = stage.tls == -2 ? -1 : stage.tls;
      spec.plan.beforeWorld = stage.beforeWorld;
      spec.plan.at = 1;
    }
    SCOPED_TRACE(replay(spec));
    const RunResult r = runOnce(spec);
    if (r.aborted) aborted++;
    if (HasFailure()) break;
  }
  std::printf("%d of %zu runs destroyed mid-step\n", aborted, seeds().size());
  EXPECT_GT(aborted, 0);
}

}  // namespace
