// SPDX-License-Identifier: Apache-2.0
// Every block the library gives back to the heap is searched for the
// password before it goes: a password must not outlive its use in freed
// memory, whatever its length (a short one lives inside a string object,
// where a swap copies it and leaves its old bytes behind).
//
// The allocation functions are replaced in this binary only, so that every
// operator delete of the library (linked in statically) passes the check.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "scripted_peer.h"
#include "zel.h"

namespace {

// Armed by the test thread; other threads (the scripted peer's) are not
// searched: the peer is given the password on purpose.
std::atomic<bool> armed{false};
std::thread::id searcher;
char needle[64];
std::size_t needleLength = 0;
std::atomic<int> found{0};

void search(void* p) {
  if (p == nullptr || !armed.load(std::memory_order_relaxed)) return;
  if (std::this_thread::get_id() != searcher) return;
  const std::size_t size = malloc_usable_size(p);
  if (size >= needleLength && memmem(p, size, needle, needleLength) != nullptr) ++found;
}

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
  search(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  search(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  search(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  search(p);
  std::free(p);
}

using zeltest::BodyBuilder;
using zeltest::PeerOptions;
using zeltest::ScriptedPeer;

// Logged in with the reconnection policy on (which keeps the password to
// log in again), then the policy turned off and the instance destroyed.
TEST(Secrets, NoFreedBlockHoldsThePassword) {
  for (std::size_t length : {std::size_t{10}, std::size_t{15}, std::size_t{40}}) {
    SCOPED_TRACE(std::to_string(length) + "-byte password");
    // Made at run time, so that no copy of it exists before the test's.
    char password[64] = {};
    for (std::size_t i = 0; i < length; ++i)
      password[i] = static_cast<char>('!' + (i * 7 + 3) % 90);
    std::memcpy(needle, password, length);
    needleLength = length;

    ScriptedPeer peer(PeerOptions::universe());
    peer.replyTo(ZEL_MSG_LOGIN, BodyBuilder(ZEL_MSG_LOGIN).u8(0).i32(3).str("Avatar"));
    found = 0;
    searcher = std::this_thread::get_id();
    armed = true;
    zel_instance h = zel_create(nullptr);
    ASSERT_EQ(zel_reconnect_set(h, 1000, 2000, 0, nullptr), ZEL_RC_SUCCESS);
    ASSERT_EQ(zel_connect_universe(h, "localhost", peer.port()), ZEL_RC_SUCCESS);
    ASSERT_EQ(zel_login(h, "user", password, "Avatar"), ZEL_RC_SUCCESS);
    for (int i = 0; i < 5; ++i) zel_wait(h, 10);
    EXPECT_EQ(zel_reconnect_off(h), ZEL_RC_SUCCESS);
    zel_destroy(h);
    armed = false;
    EXPECT_EQ(found.load(), 0) << "freed blocks that still held the password";
  }
}

// The search itself finds a password left in a freed block.
TEST(Secrets, TheSearchFindsALeftoverPassword) {
  std::memcpy(needle, "leftover-pw", 11);
  needleLength = 11;
  found = 0;
  searcher = std::this_thread::get_id();
  armed = true;
  char* block = new char[32];
  std::memcpy(block + 5, needle, needleLength);
  delete[] block;
  armed = false;
  EXPECT_EQ(found.load(), 1);
}
