// SPDX-License-Identifier: Apache-2.0
// The C bot's meeting, in C++ against zel.hpp, built with find_package(zel):
//   bot_cpp HOST PORT USER PASSWORD WORLD PEER PKI_DIR
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <zel.hpp>

namespace {

// Opens in binary so the bytes reach the caller unchanged. An unreadable path throws, and main's
// catch turns that into exit status 1.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Exit status is 0 once the peer was heard, 1 on an exception or after silence, and 2 for a wrong
// argument count. Handlers and trust bundles are set before the connection is made.
int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: bot_cpp HOST PORT USER PASSWORD WORLD PEER PKI_DIR\n";
    return 2;
  }
  const std::string user = argv[3], peer = argv[6], pki = argv[7];
  // With user "ann" and peer "bob" this bot says "hello from ann" and waits for "hello from bob",
  // so a second bot started with the names swapped completes the pair.
  const std::string line = "hello from " + user, expected = "hello from " + peer;
  try {
    zel::instance bot;
    bool heard = false;
    bot.on(ZEL_EVENT_AVATAR_ADD, [&](zel::instance& b) { b.say(line); });
    bot.on(ZEL_EVENT_CHAT, [&](zel::instance& b) {
      // Speaker and text must both match, so this bot's own greeting does not count.
      if (std::string(b.get(zel::attr::avatar_name)) == peer &&
          std::string(b.get(zel::attr::chat_message)) == expected)
        heard = true;
    });
    for (auto [chain, file] : {std::pair{ZEL_TRUST_UNIVERSE, "universe-bundle.pem"},
                               std::pair{ZEL_TRUST_WORLD, "world-bundle.pem"}}) {
      if (zel_trust_set(bot.native_handle(), chain, readFile(pki + "/" + file).c_str()) !=
          ZEL_RC_SUCCESS)
        throw std::runtime_error(std::string("trust refused: ") +
                                 zel_error_detail(bot.native_handle()));
    }
    bot.connect_universe(argv[1], std::stoi(argv[2]));
    bot.login(user, argv[4], user);
    bot.enter(argv[5]);
    bot.say(line);
    auto said = std::chrono::steady_clock::now();
    // Fixed from the first greeting: later updates of said space out the repeats but do not extend
    // the 30 seconds.
    const auto deadline = said + std::chrono::seconds(30);
    while (!heard && std::chrono::steady_clock::now() < deadline) {
      bot.wait(1000);
      // wait returns at every arrival: once a second, or two bots flood each other.
      if (std::chrono::steady_clock::now() - said >= std::chrono::seconds(1)) {
        said = std::chrono::steady_clock::now();
        bot.say(line);
      }
    }
    // heard is tested only after this wait, so a greeting that arrives during it still counts.
    bot.wait(1000);
    if (!heard) {
      std::cerr << "bot_cpp " << user << ": never heard " << peer << "\n";
      return 1;
    }
    std::cout << user << " heard " << peer << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bot_cpp " << user << ": " << e.what() << "\n";
    return 1;
  }
}
