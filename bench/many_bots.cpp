// SPDX-License-Identifier: Apache-2.0
// Many bots in one process against a running development server: how long
// they take to connect, log in and enter, and how many avatar movements per
// second reach them once they all walk about. Prints its figures; run it
// through scripts/bench-many-bots.sh, which starts a server with the accounts.
//
//   zel_many_bots --port P [--bots 100] [--moves 20] [--world Arena]
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zel.h"

namespace {

using Clock = std::chrono::steady_clock;

// One bot's state, which the callbacks reach through the instance's user data. The callbacks set
// entered or failed, and main polls both to know when a bot needs no more waiting.
struct Bot {
  zel_instance instance = nullptr;
  std::string name;
  std::string world;
  bool entered = false;
  bool failed = false;
  long moves = 0;  // avatar changes this bot has seen
};

// Valid only once main has stored the Bot's address as user data, which it does before it sets any
// callback.
Bot& botOf(zel_instance i) { return *static_cast<Bot*>(zel_user_data(i)); }

// Each successful step starts the next from its callback: connect, login, enter. A bad result code
// and a request refused on the spot both mark the bot failed, so main does not wait for it until
// the deadline.
void onConnected(zel_instance i, int rc, int) {
  Bot& bot = botOf(i);
  if (rc != ZEL_RC_SUCCESS || zel_login(i, bot.name.c_str(), "bot-pw", bot.name.c_str()) != 0) {
    bot.failed = true;
  }
}
void onLogin(zel_instance i, int rc, int) {
  Bot& bot = botOf(i);
  if (rc != ZEL_RC_SUCCESS || zel_enter(i, bot.world.c_str()) != 0) bot.failed = true;
}
void onEnter(zel_instance i, int rc, int) {
  Bot& bot = botOf(i);
  if (rc == ZEL_RC_SUCCESS)
    bot.entered = true;
  else
    bot.failed = true;
}
void onAvatarChange(zel_instance i, zel_event_t) { botOf(i).moves++; }

// One pass over every bot; each wait polls without sleeping.
void pump(std::vector<Bot>& bots) {
  for (Bot& b : bots) zel_wait(b.instance, 0);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int port = 6670;
  int count = 100;
  int movesEach = 20;
  std::string world = "Arena";
  CLI::App app{"many bots in one process, each on its own instance"};
  app.add_option("--port", port, "universe port")->check(CLI::Range(1, 65535));
  app.add_option("--bots", count, "bots")->check(CLI::PositiveNumber);
  app.add_option("--moves", movesEach, "moves per bot")->check(CLI::NonNegativeNumber);
  app.add_option("--world", world, "world to enter");
  CLI11_PARSE(app, argc, argv);
  zel_init(ZEL_VERSION);
  // Sized once and never grown: the instances keep pointers to its elements, which a reallocation
  // would leave dangling.
  std::vector<Bot> bots(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  for (int n = 0; n < count; ++n) {
    Bot& bot = bots[static_cast<std::size_t>(n)];
    bot.name = "bot" + std::to_string(n);
    bot.world = world;
    bot.instance = zel_create(nullptr);
    zel_user_data_set(bot.instance, &bot);
    zel_string_set(bot.instance, ZEL_APPLICATION_NAME, "many-bots");
    zel_callback_set(bot.instance, ZEL_CALLBACK_CONNECT_UNIVERSE, onConnected);
    zel_callback_set(bot.instance, ZEL_CALLBACK_LOGIN, onLogin);
    zel_callback_set(bot.instance, ZEL_CALLBACK_ENTER, onEnter);
    zel_event_set(bot.instance, ZEL_EVENT_AVATAR_CHANGE, onAvatarChange);
    if (zel_connect_universe(bot.instance, "127.0.0.1", port) != 0) bot.failed = true;
  }
  // True once each bot has either the given flag or failed set, so a failed bot cannot hold up the
  // rest.
  auto everyone = [&](bool Bot::*flag) {
    for (const Bot& b : bots) {
      if (!(b.*flag) && !b.failed) return false;
    }
    return true;
  };
  // Counted from before the first bot was created, so set-up uses up part of the 120 seconds.
  const auto deadline = start + std::chrono::seconds(120);
  while (!everyone(&Bot::entered) && Clock::now() < deadline) pump(bots);
  const auto entered = Clock::now();
  int in = 0;
  for (const Bot& b : bots) in += b.entered ? 1 : 0;

  // Everyone walks; everyone else should see each step.
  for (int step = 0; step < movesEach; ++step) {
    for (Bot& b : bots) {
      if (!b.entered) continue;
      zel_double_set(b.instance, ZEL_MY_X, step);
      // The bot's index is its Z, so each walks along its own line while X goes up by one a step.
      zel_double_set(b.instance, ZEL_MY_Z, static_cast<double>(&b - &bots[0]));
      zel_state_change(b.instance);
    }
    // Takes in events between steps, so movements already arriving are counted while the walk goes
    // on.
    pump(bots);
  }
  // Each entered bot should see the moves of all others but not its own: 100 bots with 20 moves
  // give 100 * 99 * 20 = 198000. The cast comes first so that the whole product is computed as
  // long.
  const long expected = static_cast<long>(in) * (in - 1) * movesEach;
  auto seen = [&] {
    long total = 0;
    for (const Bot& b : bots) total += b.moves;
    return total;
  };
  const auto walkDeadline = Clock::now() + std::chrono::seconds(60);
  while (seen() < expected && Clock::now() < walkDeadline) pump(bots);
  const auto walked = Clock::now();

  std::printf("bots entered            %d of %d\n", in, count);
  std::printf("connect+login+enter     %.2f s (%.1f bots/s)\n", seconds(entered - start),
              in / seconds(entered - start));
  std::printf("movements sent          %d\n", in * movesEach);
  std::printf("movements seen          %ld of %ld\n", seen(), expected);
  // The time runs from the end of the enter phase, so it includes sending the steps as well as
  // waiting for the last events.
  std::printf("movement events/s       %.0f\n", seen() / seconds(walked - entered));
  for (Bot& b : bots) zel_destroy(b.instance);
  // Succeeds only if every requested bot entered and the count matches exactly; surplus events
  // fail the run too.
  return in == count && seen() == expected ? 0 : 1;
}
