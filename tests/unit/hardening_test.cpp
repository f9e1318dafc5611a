// Misuse and failure paths that must leave an instance usable and its memory
// intact.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "fake_net.h"
#include "zel.h"

TEST(Hardening, DataSetFromTheSlotsOwnBufferCopiesBeforeReleasing) {
  zeltest::FakeNet net;
  zel_instance i = net.createInstance();
  ASSERT_EQ(zel_data_set(i, ZEL_OBJECT_DATA, 6, "abcdef"), ZEL_RC_SUCCESS);
  int length = 0;
  const char* own = zel_data(i, ZEL_OBJECT_DATA, &length);
  // Handing back what zel_data returned, shortened: the old buffer is the source.
  ASSERT_EQ(zel_data_set(i, ZEL_OBJECT_DATA, 3, own), ZEL_RC_SUCCESS);
  const char* now = zel_data(i, ZEL_OBJECT_DATA, &length);
  ASSERT_EQ(length, 3);
  EXPECT_EQ(std::string(now, 3), "abc");
  zel_destroy(i);
}

namespace {
int throwingWait(void*, int) { throw std::bad_alloc(); }
}  // namespace

TEST(Hardening, AWaitThatThrowsStillLeavesTheInstanceWaitable) {
  zeltest::FakeNet net;
  zel_net_config table = net.table();
  table.wait = throwingWait;
  zel_instance i = zel_create(&table);
  EXPECT_EQ(zel_wait(i, 0), ZEL_RC_CONNECTION_ERROR);
  // Not refused as recursive: the in-wait mark went with the failed wait.
  EXPECT_EQ(zel_wait(i, 0), ZEL_RC_CONNECTION_ERROR);
  zel_destroy(i);

  zel_instance j = net.createInstance();
  EXPECT_EQ(zel_wait(j, 0), ZEL_RC_SUCCESS);
  zel_destroy(j);
}
