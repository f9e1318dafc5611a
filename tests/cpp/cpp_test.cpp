// SPDX-License-Identifier: Apache-2.0
// The C++ interface against a development server: errors, captured
// handlers, completion handlers, awaitables, moves and exceptions.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <zel.hpp>

#include "microsocks.h"
#include "server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fixture that gives each test a development server of its own, since gtest builds a new fixture
// object per test. Handlers and completions run inside an instance's wait, on the test's own
// thread, so the lambdas below change captured locals without locks. until and untilThrown supply
// that waiting, and enterBlocking does the usual preparation with calls that throw on failure.
class Cpp : public ::testing::Test {
 protected:
  // Both checks are fatal, and gtest skips a test's body after a fatal failure in SetUp, so no
  // test runs without its server. start answers with an empty string on success and with a text
  // otherwise, which the failed comparison then prints.
  void SetUp() override {
    ASSERT_FALSE(zel::init());
    ASSERT_EQ(server.start(), "");
  }

  // Waits on every instance in turn until cond holds or ms pass.
  static bool until(std::initializer_list<zel::instance*> bots, const std::function<bool()>& cond,
                    int ms = 8000) {
    const auto limit = Clock::now() + std::chrono::milliseconds(ms);
    // cond is tested before the clock, so a condition that already holds succeeds without any
    // waiting. The limit is looked at once per round, so with two instances a call may overrun it
    // by about 20 ms.
    while (!cond()) {
      if (Clock::now() > limit) return false;
      // This is the throwing form of wait, so an exception from a handler leaves until as well and
      // ends the test unless the caller catches it.
      for (zel::instance* b : bots) b->wait(10);
    }
    return true;
  }

  // Waits on bot until a handler's std::runtime_error comes out of its wait
  // or ms pass; the error's text, or "" when none came.
  static std::string untilThrown(zel::instance& bot, int ms) {
    const auto limit = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < limit) {
      // The try block sits inside the loop, so waits that throw nothing just lead to the next
      // round until the time is up. Exceptions of types not derived from std::runtime_error pass
      // through to the test.
      try {
        bot.wait(10);
      } catch (const std::runtime_error& e) {
        return e.what();
      }
    }
    return "";
  }

  // Connected, logged in as user and inside world, by the blocking calls.
  void enterBlocking(zel::instance& bot, const std::string& user, const std::string& world) {
    // The order matters: login needs the universe connection and enter needs the login. The
    // password is derived from the name, so "alice" logs in with "alice-pw".
    bot.connect_universe("127.0.0.1", server.universePort());
    bot.login(user, user + "-pw", user);
    bot.enter(world);
  }

  e2e::ServerProcess server;
};

// Reference numbers of the wrapper's requests count down from -1 and start
// again there after the most negative one: the step below INT_MIN was
// undefined (a trap under the sanitizers) after 2^31 requests.
TEST(CppReferences, CountDownAndWrapBackToMinusOne) {
  const struct {
    // The pair {5, -1} shows that a positive number is not counted down to 4: the result is
    // negative whatever came before, which keeps the wrapper's numbers apart from an application's
    // positive ones such as 77 below.
    int previous, next;
  } cases[] = {{0, -1}, {-1, -2}, {-1000, -1001}, {INT_MIN + 1, INT_MIN}, {INT_MIN, -1}, {5, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(zel::detail::next_reference(c.previous), c.next) << "after " << c.previous;
  }
}

TEST_F(Cpp, FailuresComeAsErrorCodesOrExceptionsOfTheLibrarysCategory) {
  EXPECT_STREQ(zel::category().name(), "zel");
  const std::error_code timeout = zel::make_error_code(ZEL_RC_TIMEOUT);
  // Error categories compare by identity, so the address has to be that of the one object
  // zel::category() returns; an equal name would not make two codes equal.
  EXPECT_EQ(&timeout.category(), &zel::category());
  EXPECT_FALSE(zel::make_error_code(ZEL_RC_SUCCESS));
  EXPECT_EQ(timeout.message(), zel_result_text(ZEL_RC_TIMEOUT));
  EXPECT_NE(timeout.message(), zel::make_error_code(ZEL_RC_NOT_IN_WORLD).message());

  zel::instance bot;
  std::error_code ec;
  // The same refused call is made in both forms: with an error_code argument it reports there, and
  // without one it throws a zel::error carrying the same code.
  bot.say("nobody hears this", ec);
  EXPECT_EQ(ec, zel::make_error_code(ZEL_RC_NOT_IN_WORLD));
  try {
    bot.say("nobody hears this");
    ADD_FAILURE() << "no exception";
  } catch (const zel::error& e) {
    EXPECT_EQ(e.code(), zel::make_error_code(ZEL_RC_NOT_IN_WORLD));
    // rfind with position 0 can match only at the start, so this demands that what() begins with
    // the code's message and leaves open what follows it.
    EXPECT_EQ(std::string(e.what()).rfind(e.code().message(), 0), 0u) << e.what();
  }

  bot.connect_universe("127.0.0.1", server.universePort());
  // A refused login must leave the universe connection usable: the two later attempts run without
  // connecting again.
  bot.login("alice", "not-her-password", "alice", ec);
  EXPECT_EQ(ec, zel::make_error_code(ZEL_RC_INVALID_LOGIN));
  EXPECT_EQ(bot.error_detail(), zel_error_detail(bot.native_handle()));
  EXPECT_FALSE(bot.error_detail().empty());
  EXPECT_THROW(bot.login("alice", "still-wrong", "alice"), zel::error);
  // ec still holds the invalid login from above, so this also checks that a successful call clears
  // it.
  bot.login("alice", "alice-pw", "alice", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_GT(bot.get(zel::attr::my_user_id), 0);
}

// Connect, login and enter chained through capturing completion handlers;
// events to capturing handlers; requests whose outcome goes to their own
// completion, and outcomes that no completion claims to the general handler.
TEST_F(Cpp, CompletionHandlersCaptureAndChain) {
  zel::instance alice;
  zel::instance bob;
  enterBlocking(bob, "bob", "Harbour");

  std::vector<std::string> steps;
  std::vector<std::string> heard;
  // The attributes describe the event being delivered, so the handler reads them at once and keeps
  // strings of its own.
  alice.on(ZEL_EVENT_CHAT, [&](zel::instance& self) {
    EXPECT_EQ(&self, &alice);
    heard.push_back(std::string(self.get(zel::attr::avatar_name)) + ": " +
                    std::string(self.get(zel::attr::chat_message)));
  });
  // Each request is issued from the completion of the one before, that is, from within alice's
  // wait. The chain goes on whatever the code was, so a failed step shows up as a different text
  // in steps, and three entries mean that the last completion has run.
  alice.connect_universe("127.0.0.1", server.universePort(), [&](std::error_code ec) {
    steps.push_back("connect " + ec.message());
    alice.login("alice", "alice-pw", "alice", [&](std::error_code ec2) {
      steps.push_back("login " + ec2.message());
      alice.enter("Harbour",
                  [&](std::error_code ec3) { steps.push_back("enter " + ec3.message()); });
    });
  });
  ASSERT_TRUE(until({&alice, &bob}, [&] { return steps.size() == 3; })) << steps.size();
  const std::string ok = zel::make_error_code(0).message();
  EXPECT_EQ(steps, (std::vector<std::string>{"connect " + ok, "login " + ok, "enter " + ok}));

  bob.say("hello alice");
  ASSERT_TRUE(until({&alice, &bob}, [&] { return !heard.empty(); }));
  EXPECT_EQ(heard.front(), "bob: hello alice");

  // The general handler gets what no completion claims, with the
  // application's own reference number, which the completion forms restore.
  std::vector<int> general;
  // This handler is for object additions as a whole, while the completion passed to object_add
  // below belongs to a single request. Two additions follow, one of each kind, and just the second
  // may arrive here.
  alice.on(ZEL_CALLBACK_OBJECT_ADD, [&](zel::instance&, std::error_code ec, int reference) {
    EXPECT_FALSE(ec) << ec.message();
    general.push_back(reference);
  });
  alice.set(zel::attr::reference_number, 77);
  alice.set(zel::attr::object_model, "buoy.rwx");
  alice.set(zel::attr::object_description, "from C++");
  alice.set(zel::attr::object_x, 4.0);
  int added = 0;
  // Starting from -99 rather than from a default error_code, which would already mean success,
  // lets the later check tell a completion that reported success from one that never ran.
  std::error_code addResult = zel::make_error_code(-99);
  alice.object_add([&](std::error_code ec) {
    addResult = ec;
    added = alice.get(zel::attr::object_id);
  });
  // Checked before any wait: the completion form used a reference of its own for the request and
  // must have put 77 back by the time it returns, or the plain call below would go out under the
  // wrong number.
  EXPECT_EQ(alice.get(zel::attr::reference_number), 77);
  // The second addition reuses the attributes set above but goes through the C function without a
  // completion, so its outcome falls to the general handler.
  ASSERT_FALSE(alice.call(zel_object_add));
  // Waiting for both outcomes makes the next comparison meaningful: exactly one 77 in general
  // shows that the addition with a completion was not reported there too.
  ASSERT_TRUE(until({&alice, &bob}, [&] { return added != 0 && !general.empty(); }));
  EXPECT_FALSE(addResult) << addResult.message();
  EXPECT_EQ(general, std::vector<int>{77});

  std::string description;
  alice.object_get(added, [&](std::error_code ec) {
    EXPECT_FALSE(ec) << ec.message();
    description = alice.get(zel::attr::object_description);
  });
  ASSERT_TRUE(until({&alice, &bob}, [&] { return !description.empty(); }));
  EXPECT_EQ(description, "from C++");

  std::error_code deleted = zel::make_error_code(-99);
  // request is the general form behind no named method: the callback to expect, the completion,
  // the C function, and then that function's arguments after the handle, here the object's id.
  alice.request(
      ZEL_CALLBACK_OBJECT_DELETE, [&](std::error_code ec) { deleted = ec; }, zel_object_delete,
      added);
  // The value leaves -99 when the completion runs, whether the deletion succeeded or not, so a
  // failure is reported by the next line instead of by a timeout.
  ASSERT_TRUE(until({&alice, &bob}, [&] { return deleted.value() != -99; }));
  EXPECT_FALSE(deleted) << deleted.message();
  EXPECT_EQ(general.size(), 1u);
}

TEST_F(Cpp, ARequestRefusedAtOnceCompletesAtOnce) {
  zel::instance bot;
  std::vector<std::error_code> got;
  bot.enter("Harbour", [&](std::error_code ec) { got.push_back(ec); });
  bot.object_delete(1, [&](std::error_code ec) { got.push_back(ec); });
  // No wait has run yet, so both completions must have been called from inside enter and
  // object_delete themselves. Code that passes a completion has to be ready for it to run before
  // the call returns.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], zel::make_error_code(ZEL_RC_NOT_IN_UNIVERSE));
  EXPECT_EQ(got[1], zel::make_error_code(ZEL_RC_NOT_IN_WORLD));
  std::error_code nothingToWaitOn;  // the select back end has no socket yet
  bot.wait(0, nothingToWaitOn);
  // The wait must not deliver the two refusals a second time.
  EXPECT_EQ(got.size(), 2u);
}

#ifdef ZEL_HPP_COROUTINES
// bot and log are references held by the coroutine across its suspensions, so the caller must keep
// both alive until the task is done; port is copied. Each co_await yields an error_code instead of
// throwing, which is why the session can record the bad login and carry on.
zel::task session(zel::instance& bot, int port, std::vector<std::string>& log) {
  auto note = [&](const char* step, std::error_code ec) {
    log.push_back(std::string(step) + " " + std::to_string(ec.value()));
  };
  note("connect", co_await bot.connect_universe("127.0.0.1", port, zel::use_awaitable));
  note("bad login", co_await bot.login("bob", "wrong", "bob", zel::use_awaitable));
  note("login", co_await bot.login("bob", "bob-pw", "bob", zel::use_awaitable));
  note("enter", co_await bot.enter("Harbour", zel::use_awaitable));
  bot.set(zel::attr::object_model, "crate.rwx");
  note("add", co_await bot.object_add(zel::use_awaitable));
  // The id is read straight after the addition resumes, before another request can change the
  // attribute.
  const int id = bot.get(zel::attr::object_id);
  note("delete",
       co_await bot.request(ZEL_CALLBACK_OBJECT_DELETE, zel::use_awaitable, zel_object_delete, id));
  note("delete again", co_await bot.object_delete(id, zel::use_awaitable));
  // The exception does not reach the wait that resumed the coroutine; the task keeps it until get
  // is called.
  throw std::runtime_error("the end");
}

TEST_F(Cpp, AwaitedSessionReadsStraightThrough) {
  zel::instance bot;
  std::vector<std::string> log;
  zel::task t = session(bot, server.universePort(), log);
  // done is also true for a task that ended by an exception, as this one does. Waiting on bot is
  // all that drives the session forward.
  ASSERT_TRUE(until({&bot}, [&] { return t.done(); })) << log.size();
  EXPECT_EQ(log, (std::vector<std::string>{"connect 0", "bad login 5", "login 0", "enter 0",
                                           "add 0", "delete 0", "delete again 14"}));
  // Reached only after the log was compared, because get rethrows what ended the session.
  EXPECT_THROW(t.get(), std::runtime_error);
}
#endif

// Handlers follow the instance when it moves; the moved-from one is empty
// and refuses everything.
TEST_F(Cpp, HandlersFollowAMovedInstance) {
  zel::instance first;
  zel::instance* seen = nullptr;
  int chats = 0;
  // The handler records the address it is given, which has to be that of the object now holding
  // the instance and not that of first, where it was registered.
  first.on(ZEL_EVENT_CHAT, [&](zel::instance& self) {
    seen = &self;
    ++chats;
  });
  zel::instance moved(std::move(first));
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): what is checked
  std::error_code ec;
  first.say("x", ec);
  EXPECT_EQ(ec, zel::make_error_code(ZEL_RC_INVALID_INDEX));
  EXPECT_EQ(first.native_handle(), nullptr);

  zel::instance target;
  target = std::move(moved);  // the instance target held is destroyed
  ASSERT_TRUE(target);
  enterBlocking(target, "carol", "Harbour");
  // A speaker hears its own chat, so a single instance is enough to trigger the handler. It was
  // registered two moves ago, first to moved by construction and then to target by assignment.
  target.say("echo");
  ASSERT_TRUE(until({&target}, [&] { return chats > 0; }));
  EXPECT_EQ(seen, &target);
}

TEST_F(Cpp, AHandlersExceptionLeavesThroughTheWait) {
  zel::instance bot;
  enterBlocking(bot, "alice", "Harbour");
  int calls = 0;
  bot.on(ZEL_EVENT_CHAT, [&](zel::instance&) {
    ++calls;
    throw std::runtime_error("handler failed");
  });
  bot.say("throw");
  EXPECT_EQ(untilThrown(bot, 8000), "handler failed");
  EXPECT_EQ(calls, 1);
  // A null handler removes the one that throws; were it still in place, the next chat would raise
  // the exception again.
  bot.on(ZEL_EVENT_CHAT, nullptr);
  bot.say("quiet");
  std::error_code ec;
  bot.wait(50, ec);
  EXPECT_FALSE(ec);
}

// A handler may destroy the very object whose wait is running it: the wait
// must return without touching it, and the handler's captures go with it.
TEST_F(Cpp, AHandlerMayDestroyItsOwnInstanceFromAnEventOrACompletion) {
  for (const bool fromCompletion : {false, true}) {
    SCOPED_TRACE(fromCompletion ? "completion" : "event");
    auto bot = std::make_unique<zel::instance>();
    enterBlocking(*bot, "alice", "Harbour");
    auto token = std::make_shared<int>(0);  // held by the handler alone
    // The weak pointer observes without owning. Once token has been moved into the handler, the
    // count reaches zero exactly when the handler's captures are destroyed.
    const std::weak_ptr<int> watch = token;
    zel::instance* running = nullptr;
    // running is set before the reset, because afterwards bot.get() would give null. The lambda
    // captures references to locals of the loop body only, so nothing it uses lives in the
    // instance being destroyed.
    auto destroy = [&bot, &running] {
      running = bot.get();
      bot.reset();
    };
    if (fromCompletion) {
      bot->world_list([destroy, token = std::move(token)](std::error_code) { destroy(); });
    } else {
      bot->on(ZEL_EVENT_CHAT, [destroy, token = std::move(token)](zel::instance&) { destroy(); });
      bot->say("bye");
    }
    // Taken while the instance still exists, for the loop and for the later comparison of
    // addresses. The loop tests bot before each wait, so raw is not used again after the handler
    // has destroyed the object.
    zel::instance* raw = bot.get();
    const auto limit = Clock::now() + std::chrono::seconds(8);
    std::error_code ec;
    while (bot && Clock::now() < limit) raw->wait(10, ec);
    EXPECT_FALSE(bot);
    EXPECT_EQ(running, raw);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(watch.expired());
  }
}

// Assigning to the instance from its own handler releases the old one; the
// wait reports nothing of it but what the handler threw, and the new
// instance works.
TEST_F(Cpp, AHandlerMayReplaceItsOwnInstanceAndStillThrowThroughTheWait) {
  zel::instance bot;
  enterBlocking(bot, "alice", "Harbour");
  zel_instance old = bot.native_handle();
  // The assignment destroys the running handler along with the old instance. The lambda captures
  // nothing, so throwing after that point touches no released state.
  bot.on(ZEL_EVENT_CHAT, [](zel::instance& self) {
    self = zel::instance();
    throw std::runtime_error("replaced");
  });
  bot.say("swap");
  EXPECT_EQ(untilThrown(bot, 8000), "replaced");
  ASSERT_TRUE(bot);
  // The replacement is constructed before the assignment releases the old instance, so the two
  // handles exist side by side for a moment and cannot be equal.
  EXPECT_NE(bot.native_handle(), old);
  // The new instance has neither a connection nor handlers, so it logs in afresh and registers its
  // own.
  enterBlocking(bot, "bob", "Harbour");
  int chats = 0;
  bot.on(ZEL_EVENT_CHAT, [&](zel::instance&) { ++chats; });
  bot.say("again");
  EXPECT_TRUE(until({&bot}, [&] { return chats > 0; }));
}

// A report kept past its handler: the detail is copied, as it must be.
struct Seen {
  int what;
  int attempt;
  // Why the connection was lost or the attempt failed; it holds no error in the report of a
  // restored session.
  std::error_code cause;
  std::string detail;
};

TEST_F(Cpp, ReconnectionBringsABotBackThroughARestartAndItsHandlersExceptionLeavesThroughTheWait) {
  zel::instance alice;
  std::vector<Seen> reports;
  // Only the restored report throws, so the earlier ones are collected while the waits return
  // normally, and "back" marks the moment the session is usable again.
  alice.reconnect(500, 1000, 0, [&](zel::instance& self, const zel::reconnect_report& r) {
    EXPECT_EQ(&self, &alice);
    reports.push_back({r.what, r.attempt, r.cause, std::string(r.detail)});
    if (r.what == ZEL_RECONNECT_RESTORED) throw std::runtime_error("back");
  });
  enterBlocking(alice, "alice", "Harbour");
  // Both coordinates are exact in binary, so the comparisons at the end can ask for equality
  // without a tolerance.
  alice.set(zel::attr::my_x, 12.5);
  alice.set(zel::attr::my_z, -7.25);
  alice.state_change();
  until(
      {&alice}, [] { return false; }, 300);  // the state goes out

  // The port is kept because the bot goes back to the address it knows: the restarted server must
  // listen on the same one.
  const int port = server.universePort();
  server.kill();
  // The restart waits for the first report, so that the loss has been noticed before a server is
  // there again.
  ASSERT_TRUE(until(
      {&alice}, [&] { return !reports.empty(); }, 10000));
  ASSERT_EQ(server.start("", ZEL_E2E_PKI_DIR, "e2e.json", port), "");
  ASSERT_EQ(untilThrown(alice, 30000), "back")
      << reports.size() << " reports, the last: " << reports.back().detail;

  const Seen& first = reports.front();
  EXPECT_EQ(first.what, ZEL_RECONNECT_WAITING);
  EXPECT_EQ(first.attempt, 1);
  EXPECT_EQ(first.cause, zel::make_error_code(ZEL_RC_CONNECTION_ERROR));
  EXPECT_NE(first.detail.find("lost"), std::string::npos) << first.detail;
  const Seen& last = reports.back();
  EXPECT_EQ(last.what, ZEL_RECONNECT_RESTORED);
  EXPECT_FALSE(last.cause);
  EXPECT_EQ(last.detail, "");

  // A newcomer finds her in the world, where she last said she was.
  zel::instance bob;
  bool found = false;
  double x = 0, z = 0;
  // Registered before bob enters, since the avatars already present are announced on entry. Others
  // than alice are ignored, so x and z can only be hers.
  bob.on(ZEL_EVENT_AVATAR_ADD, [&](zel::instance& b) {
    if (b.get(zel::attr::avatar_name) != "alice") return;
    found = true;
    x = b.get(zel::attr::avatar_x);
    z = b.get(zel::attr::avatar_z);
  });
  enterBlocking(bob, "bob", "Harbour");
  ASSERT_TRUE(until({&alice, &bob}, [&] { return found; }));
  EXPECT_EQ(x, 12.5);
  EXPECT_EQ(z, -7.25);
}

TEST_F(Cpp, ReconnectionAndProxyCredentialsRefuseWhatTheLibraryRefuses) {
  zel::instance bot;
  int calls = 0;
  const auto handler = [&](zel::instance&, const zel::reconnect_report&) { ++calls; };
  struct Numbers {
    int first, longest, attempts;
  };
  // Each row breaks one rule: a first delay of 0, a first delay longer than the longest, a longest
  // delay of 86400001, and a negative number of attempts.
  for (const Numbers n : {Numbers{0, 1000, 0}, Numbers{2000, 1000, 0}, Numbers{1000, 86400001, 0},
                          Numbers{1000, 2000, -1}}) {
    std::error_code ec;
    bot.reconnect(n.first, n.longest, n.attempts, handler, ec);
    EXPECT_EQ(ec, zel::make_error_code(ZEL_RC_INVALID_SIZE))
        << n.first << " " << n.longest << " " << n.attempts;
  }
  EXPECT_THROW(bot.reconnect(0, 1000, 0, handler), zel::error);
  // Equal delays are accepted. These calls take no error_code, so a refusal would throw and fail
  // the test.
  bot.reconnect(1000, 1000, 1, handler);
  bot.reconnect_off();

  std::error_code ec;
  // 256 characters are too many for the user name and, two lines below, for the password as well.
  bot.proxy_credentials(std::string(256, 'u'), "pw", ec);
  EXPECT_EQ(ec, zel::make_error_code(ZEL_RC_STRING_TOO_LONG));
  EXPECT_THROW(bot.proxy_credentials("bot", std::string(256, 'p')), zel::error);
  bot.proxy_credentials("bot", "proxy-pw");
  bot.proxy_credentials("", "");

  // A moved-from instance refuses everything and touches nothing.
  zel::instance other(std::move(bot));
  bot.reconnect(1000, 2000, 0, handler, ec);  // NOLINT(bugprone-use-after-move): what is checked
  EXPECT_EQ(ec, zel::make_error_code(ZEL_RC_INVALID_INDEX));
  bot.reconnect_off(ec);
  EXPECT_EQ(ec, zel::make_error_code(ZEL_RC_INVALID_INDEX));
  bot.proxy_credentials("bot", "pw", ec);
  EXPECT_EQ(ec, zel::make_error_code(ZEL_RC_INVALID_INDEX));
  EXPECT_EQ(calls, 0);
}

TEST_F(Cpp, ASessionThroughAProxyWithAPasswordEndsWithTheProxy) {
  if (!std::filesystem::exists(e2e::kMicrosocks))
    GTEST_SKIP() << e2e::kMicrosocks << " is not installed";
  e2e::Microsocks proxy;
  ASSERT_EQ(proxy.start("bot", "proxy-pw"), "");
  zel::instance bot;
  bot.set(zel::attr::proxy_type, ZEL_PROXY_SOCKS5);
  bot.set(zel::attr::proxy_host, "127.0.0.1");
  bot.set(zel::attr::proxy_port, proxy.port);

  bot.proxy_credentials("bot", "not-the-proxy-pw");
  std::error_code ec;
  bot.connect_universe("localhost", server.universePort(), ec);
  EXPECT_EQ(ec, zel::make_error_code(ZEL_RC_CONNECTION_ERROR));
  EXPECT_NE(bot.error_detail().find("refused the user name and password"), std::string::npos)
      << bot.error_detail();

  bot.proxy_credentials("bot", "proxy-pw");
  int lost = 0;
  // Both disconnections add to the same counter. The universe and world connections each run
  // through the proxy, so stopping it must give 1 + 1 = 2.
  bot.on(ZEL_EVENT_UNIVERSE_DISCONNECT, [&](zel::instance&) { ++lost; });
  bot.on(ZEL_EVENT_WORLD_DISCONNECT, [&](zel::instance&) { ++lost; });
  bot.connect_universe("localhost", server.universePort());  // TLS still checks the server's name
  bot.login("carol", "carol-pw", "carol");
  bot.enter("Harbour");
  proxy.stop();
  EXPECT_TRUE(until({&bot}, [&] { return lost == 2; })) << lost;
}

}  // namespace
