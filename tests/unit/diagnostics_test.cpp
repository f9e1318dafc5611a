// SPDX-License-Identifier: Apache-2.0
// The log hook: where the library's diagnostic lines go, the wire trace and
// its masking, and exceptions thrown by handlers.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "session_fixture.h"

namespace zeltest {
namespace {

// Gathers the diagnostic lines an instance hands to the hook set with zel_log_set, then checks
// their level, wording and destination. Lines::add is the hook, and the context pointer given to
// zel_log_set leads it back to the Lines object that stores the output. The tests drive the
// instance by API calls and by frames delivered through the fixture's fake network. They cover the
// fallback to standard output, the level filter, the masked wire trace and exceptions leaving a
// handler.
struct Lines {
  std::vector<std::pair<int, std::string>> all;
  // Static because the hook is a plain function pointer with no object of its own. The text is
  // copied into a std::string, so the record does not depend on how long the line pointer stays
  // valid.
  static void add(void* context, int level, const char* line) {
    static_cast<Lines*>(context)->all.emplace_back(level, line);
  }
  // The level must match exactly, while the text may be any part of the line; the right words at
  // another level do not count.
  bool has(int level, const std::string& text) const {
    for (const auto& l : all) {
      if (l.first == level && l.second.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string joined() const {
    std::string out;
    for (const auto& l : all) out += std::to_string(l.first) + " " + l.second + "\n";
    return out;
  }
};

using Diagnostics = SessionTest;

TEST_F(Diagnostics, LinesGoToTheHookInsteadOfStandardOutput) {
  connectUniverse();
  testing::internal::CaptureStdout();
  net.deliverFrame(*universe, Body(99));
  net.deliverFrame(*universe, result(4242, 0));
  // An exact comparison: one line per message and nothing else, not even a level.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Unknown message type: 99\nUnknown transaction ID 4242 with result 0\n");

  Lines lines;
  ASSERT_EQ(zel_log_set(i, Lines::add, &lines, ZEL_LOG_WARNING), ZEL_RC_SUCCESS);
  testing::internal::CaptureStdout();
  net.deliverFrame(*universe, Body(99));
  net.deliverFrame(*universe, result(4242, 0));
  // The hook replaces standard output rather than adding to it, so the same two frames print
  // nothing here.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(lines.has(ZEL_LOG_WARNING, "Unknown message type: 99")) << lines.joined();
  EXPECT_TRUE(lines.has(ZEL_LOG_WARNING, "Unknown transaction ID 4242 with result 0"));
  // Removing the hook brings the old place back.
  ASSERT_EQ(zel_log_set(i, nullptr, nullptr, 0), ZEL_RC_SUCCESS);
  testing::internal::CaptureStdout();
  net.deliverFrame(*universe, Body(98));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown message type: 98\n");
}

TEST_F(Diagnostics, LevelsAreChecked) {
  Lines lines;
  EXPECT_EQ(zel_log_set(nullptr, Lines::add, &lines, ZEL_LOG_ERROR), ZEL_RC_INVALID_INDEX);
  // Level 0 is refused together with a handler, although 0 with a null handler is how the test
  // above removes the hook.
  EXPECT_EQ(zel_log_set(i, Lines::add, &lines, 0), ZEL_RC_INVALID_INDEX);
  EXPECT_EQ(zel_log_set(i, Lines::add, &lines, 6), ZEL_RC_INVALID_INDEX);
  // A failure is explained at WARNING; an ERROR-only hook does not get it.
  ASSERT_EQ(zel_log_set(i, Lines::add, &lines, ZEL_LOG_ERROR), ZEL_RC_SUCCESS);
  // The return code is the same under either filter; the level decides just whether the explaining
  // line arrives.
  EXPECT_EQ(zel_say(i, "x"), ZEL_RC_NOT_IN_WORLD);
  EXPECT_TRUE(lines.all.empty()) << lines.joined();
  ASSERT_EQ(zel_log_set(i, Lines::add, &lines, ZEL_LOG_WARNING), ZEL_RC_SUCCESS);
  EXPECT_EQ(zel_say(i, "x"), ZEL_RC_NOT_IN_WORLD);
  EXPECT_TRUE(lines.has(ZEL_LOG_WARNING, "not in a world")) << lines.joined();
}

TEST_F(Diagnostics, TraceShowsMessagesWithSecretsMasked) {
  connectUniverse();
  Lines lines;
  ASSERT_EQ(zel_log_set(i, Lines::add, &lines, ZEL_LOG_TRACE), ZEL_RC_SUCCESS);
  // With callbacks set, login and enter return at once and their replies can be delivered
  // afterwards. Without them the calls would block in a wait.
  zel_callback_set(i, ZEL_CALLBACK_LOGIN, recordCallback);
  zel_callback_set(i, ZEL_CALLBACK_ENTER, recordCallback);
  ASSERT_EQ(zel_login(i, "alice", "s3cret-pw", "Alice"), 0);
  net.deliverFrame(*universe, Body(ZEL_MSG_LOGIN).u8(0).i32(7).str("Alice"));
  ASSERT_EQ(zel_enter(i, "plain"), 0);
  net.deliverFrame(*universe, enterReply("world.test", 7000, 0, 12));
  net.notify(net.last(), ZEL_NET_NOTIFY_CONNECT, 0);
  const std::string all = lines.joined();
  // The 26 bytes count the type byte and the masked field at its real size: 1 for the type, 1 for
  // the number, 6 for "alice", 10 for the password, 6 for "Alice" and 1 for each empty string.
  EXPECT_TRUE(
      lines.has(ZEL_LOG_TRACE,
                "universe out login (1) 26 bytes: 1 \"alice\" password=*** \"Alice\" \"\" \"\""))
      << all;
  EXPECT_TRUE(lines.has(ZEL_LOG_TRACE, "universe in login (1) 12 bytes: 0 7 \"Alice\"")) << all;
  EXPECT_TRUE(lines.has(ZEL_LOG_TRACE, "universe out enter (2) 7 bytes: \"plain\"")) << all;
  EXPECT_TRUE(lines.has(ZEL_LOG_TRACE,
                        "universe in enter (2) 56 bytes: 0 key=*** 127.0.0.1 7000 "
                        "\"world.test\" 0 12"))
      << all;
  EXPECT_TRUE(lines.has(ZEL_LOG_INFO, "world connected to world.test")) << all;
  EXPECT_TRUE(lines.has(ZEL_LOG_TRACE, "world out login (1) 35 bytes: key=*** \"\" \"\"")) << all;
  EXPECT_EQ(all.find("s3cret"), std::string::npos);
  // The key's bytes (0x40...) appear nowhere, in hex or as text.
  EXPECT_EQ(all.find("404142"), std::string::npos);
  EXPECT_EQ(all.find("@ABC"), std::string::npos);
  // A message without a layout of its own is shown as hex.
  net.deliverFrame(*universe, Body(ZEL_MSG_JOIN).i32(1).i32(2).str("B"));
  // The hex leaves out the type byte: 11 bytes are one type byte plus the ten shown, two integers
  // and the string 01 42.
  EXPECT_TRUE(lines.has(ZEL_LOG_TRACE, "universe in join (37) 11 bytes: data=00000001000000020142"))
      << lines.joined();
}

TEST_F(Diagnostics, HandlerExceptionsAreReportedAndStopThere) {
  enterPlainWorld();
  Lines lines;
  ASSERT_EQ(zel_log_set(i, Lines::add, &lines, ZEL_LOG_ERROR), ZEL_RC_SUCCESS);
  int chats = 0;
  rec.onEvent = [&](zel_instance, int event) {
    if (event != ZEL_EVENT_CHAT) return;
    // The first chat throws a std::exception, whose text can be reported; the second throws an
    // int, which has none. Both must be caught inside the library, or they would escape through
    // deliverFrame and fail the test.
    if (++chats == 1) throw std::runtime_error("handler broke");
    throw 7;
  };
  net.deliverFrame(*world, Body(ZEL_MSG_CHAT).str("A").str("one").i32(1).u8(0));
  net.deliverFrame(*world, Body(ZEL_MSG_CHAT).str("A").str("two").i32(1).u8(0));
  EXPECT_EQ(chats, 2);
  EXPECT_TRUE(lines.has(ZEL_LOG_ERROR, "the event 0 handler threw: handler broke"))
      << lines.joined();
  EXPECT_TRUE(lines.has(ZEL_LOG_ERROR, "the event 0 handler threw: an exception that is not"));
  // The connection carried on: a later message is still handled.
  rec.onEvent = nullptr;
  net.deliverFrame(*world, Body(ZEL_MSG_AVATAR_DELETE).i32(3).str("B"));
  EXPECT_EQ(rec.count(ZEL_EVENT_AVATAR_DELETE), 1);

  rec.onCallback = [](zel_instance, const CallbackCall&) { throw std::logic_error("late"); };
  // Read before the request because the request takes this number, and the reply must carry it to
  // be matched to the callback.
  const int id = self()->peekWorldTransactionID();
  ASSERT_EQ(zel_object_delete(i, 5), 0);
  net.deliverFrame(*world, result(id, 0));
  EXPECT_TRUE(lines.has(ZEL_LOG_ERROR, "the callback 2 handler threw: late")) << lines.joined();
}

}  // namespace
}  // namespace zeltest
