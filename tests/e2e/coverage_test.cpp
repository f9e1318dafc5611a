// SPDX-License-Identifier: Apache-2.0
// Every function the header exports was called by some end-to-end test.
// Each test process leaves the names it called in a file of its own (see
// harness.cpp); CTest runs this check after all of them.
#include <cctype>
#include <filesystem>
#include <fstream>

#include "harness.h"

namespace e2e {
namespace {

// Declarations in the header start at the beginning of a line with their
// return type: "int zel_wait(", "const char* zel_string(".
std::set<std::string> exportedByHeader() {
  std::ifstream in(ZEL_E2E_HEADER);
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || !std::isalpha(static_cast<unsigned char>(line[0])) ||
        line.rfind("typedef", 0) == 0)
      continue;
    size_t at = line.find("zel_");
    if (at == std::string::npos || at == 0) continue;
    size_t end = at;
    while (end < line.size() &&
           (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_'))
      ++end;
    if (end < line.size() && line[end] == '(') names.insert(line.substr(at, end - at));
  }
  return names;
}

TEST(EveryExport, WasCalledAgainstTheServer) {
  const std::set<std::string> exported = exportedByHeader();
  // A sanity floor, so that a header the pattern no longer matches fails
  // here instead of passing with nothing to check.
  ASSERT_GE(exported.size(), 60u);
  ASSERT_TRUE(exported.count("zel_net_notify"));
  ASSERT_TRUE(exported.count("zel_string"));
  ASSERT_TRUE(exported.count("zel_net_epoll_destroy"));  // a void function
  ASSERT_TRUE(exported.count("zel_disconnect_universe"));

  // Only the records of this build's tests count: a renamed test or an
  // older binary must not vouch for calls that no longer happen.
  namespace fs = std::filesystem;
  const auto built = fs::last_write_time("/proc/self/exe");
  std::set<std::string> called;
  std::string stale;
  const auto* unit = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const auto* suite = unit->GetTestSuite(i);
    if (std::string(suite->name()) == "EveryExport") continue;
    for (int j = 0; j < suite->total_test_count(); ++j) {
      const std::string test = std::string(suite->name()) + "." + suite->GetTestInfo(j)->name();
      const fs::path file = fs::path(ZEL_E2E_CALLS_DIR) / callsFileName(test);
      std::error_code ec;
      if (!fs::exists(file) || fs::last_write_time(file, ec) < built) {
        stale += " " + test;
        continue;
      }
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) called.insert(line);
    }
  }
  ASSERT_EQ(stale, "") << "no record from this build; run the whole e2e label";

  std::string missing;
  for (auto& name : exported)
    if (!called.count(name)) missing += " " + name;
  EXPECT_EQ(missing, "") << "exported but never called end to end";
}

}  // namespace
}  // namespace e2e
