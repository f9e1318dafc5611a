// SPDX-License-Identifier: Apache-2.0
// The order in which a connect tries the resolved addresses: the families
// alternate, starting with the first address's, each keeping its own order.
#include "addresses.h"

#include <ares.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace {

// Families as letters ('6', '4'), each node's index as its protocol field.
std::string order(const ares_addrinfo_node* a) {
  std::string out;
  for (; a != nullptr; a = a->ai_next) {
    out += a->ai_family == AF_INET6 ? '6' : '4';
    out += std::to_string(a->ai_protocol);
  }
  return out;
}

TEST(AddressOrder, FamiliesAlternateFromTheFirstAddresssFamily) {
  const struct {
    const char* resolved;
    const char* tried;
  } cases[] = {
      {"", ""},
      {"6", "60"},
      {"664", "604261"},
      {"66644", "6043614462"},
      {"4466", "40624163"},
      {"6444", "60414243"},
      {"4646", "40614263"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolved);
    const std::string resolved = c.resolved;
    std::vector<ares_addrinfo_node> nodes(resolved.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      nodes[i] = ares_addrinfo_node{};
      nodes[i].ai_family = resolved[i] == '6' ? AF_INET6 : AF_INET;
      nodes[i].ai_protocol = static_cast<int>(i);
      nodes[i].ai_next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    const ares_addrinfo_node* head =
        davize::AddressList::interleave(nodes.empty() ? nullptr : &nodes[0]);
    EXPECT_EQ(order(head), c.tried);
  }
}

}  // namespace
