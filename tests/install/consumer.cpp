// SPDX-License-Identifier: Apache-2.0
// The C++ interface from the installed headers, through the same package.
#include <cstdio>
#include <zel.hpp>

int main() {
  if (zel::init()) return 1;
  zel::instance bot;
  bot.set(zel::attr::my_type, 3);
  std::printf("my type %d\n", bot.get(zel::attr::my_type));
  return 0;
}
