// SPDX-License-Identifier: Apache-2.0
// Instances on different threads share nothing: eight threads, each with its
// own instances and back end, connect, shake hands and exchange traffic at
// the same time. Built with ThreadSanitizer (scripts/test-tsan.sh), any
// shared state touched without a lock is reported.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "scripted_peer.h"
#include "zel.h"

using namespace std::chrono_literals;
using zeltest::BodyBuilder;
using zeltest::PeerOptions;
using zeltest::ScriptedPeer;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 10;
constexpr int kEntriesPerList = 20;

thread_local int worldListEntries = 0;

struct Outcome {
  int connect = -1;
  int login = -1;
  int entries = 0;
  std::string detail;
};

// One bot's whole session: its own peer, instance and back end.
void runBot(int index, std::atomic<int>& ready, Outcome& out) {
  ScriptedPeer peer(PeerOptions::universe());
  peer.setResponder([](const Bytes& body) {
    std::vector<Bytes> replies;
    if (body.empty()) return replies;
    if (body[0] == ZEL_MSG_LOGIN) {
      replies.push_back(BodyBuilder(ZEL_MSG_LOGIN).u8(0).i32(7).str("Avatar"));
    } else if (body[0] == ZEL_MSG_WORLD_LIST) {
      for (int i = 0; i < kEntriesPerList; ++i) {
        replies.push_back(
            BodyBuilder(ZEL_MSG_WORLD_LIST).u8(1).str("World" + std::to_string(i)).i32(i));
      }
    }
    return replies;
  });

  // Half the threads on the select back end, half on an epoll table of
  // their own (whose TLS configurations are shared by its connections).
  const bool epoll = index % 2 == 1;
  zel_net_config table{};
  if (epoll && zel_net_epoll_init(&table) != ZEL_RC_SUCCESS) {
    out.detail = "no epoll table";
    return;
  }
  zel_instance bot = zel_create(epoll ? &table : nullptr);
  zel_string_set(bot, ZEL_APPLICATION_NAME, "tester");
  zel_string_set(bot, ZEL_APPLICATION_VERSION, "1.0");
  zel_event_set(bot, ZEL_EVENT_WORLD_LIST, [](zel_instance, zel_event_t) { ++worldListEntries; });

  // Every thread starts its handshake at about the same moment.
  ready.fetch_add(1);
  while (ready.load() < kThreads) std::this_thread::yield();

  out.connect = zel_connect_universe(bot, "localhost", peer.port());
  if (out.connect == ZEL_RC_SUCCESS) out.login = zel_login(bot, "user", "secret", "Avatar");
  if (out.login == ZEL_RC_SUCCESS) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int round = 1; round <= kRounds; ++round) {
      if (zel_world_list(bot, 0) != ZEL_RC_SUCCESS) break;
      while (worldListEntries < round * kEntriesPerList &&
             std::chrono::steady_clock::now() < deadline) {
        zel_wait(bot, 50);
      }
    }
  }
  out.entries = worldListEntries;
  if (out.connect != ZEL_RC_SUCCESS || out.login != ZEL_RC_SUCCESS)
    out.detail = zel_error_detail(bot);
  zel_destroy(bot);
  if (epoll) zel_net_epoll_destroy(&table);
}

TEST(Threads, EightThreadsEachWithTheirOwnInstancesConnectAndTalkAtOnce) {
  ASSERT_EQ(zel_init(ZEL_VERSION), ZEL_RC_SUCCESS);
  std::atomic<int> ready{0};
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(runBot, i, std::ref(ready), std::ref(outcomes[static_cast<size_t>(i)]));
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    const Outcome& o = outcomes[static_cast<size_t>(i)];
    EXPECT_EQ(o.connect, ZEL_RC_SUCCESS) << o.detail;
    EXPECT_EQ(o.login, ZEL_RC_SUCCESS) << o.detail;
    EXPECT_EQ(o.entries, kRounds * kEntriesPerList);
  }
}

}  // namespace
