// SPDX-License-Identifier: Apache-2.0
// greeter, in C++: the same bot as examples/greeter.c (welcomes arrivals,
// answers !help, !time and !where), written against zel.hpp. Handlers are
// lambdas that capture the bot's state, so no user-data pointer and no
// casts; attributes are read through typed tags.
//
//   build/examples/cpp_greeter --port 6670 --user carol --password carol-pw --world Harbour
//
// Options: the usual --host/--port/--user/--password/--world, plus
//   --seconds N   stop after N seconds (default: run until Ctrl-C)
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <zel.hpp>

#include "../common.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
extern "C" void onSignal(int) { stopRequested = 1; }

struct Avatar {
  std::string name;
  double x = 0, y = 0, z = 0;
};

class Greeter {
 public:
  Greeter(zel::instance& bot, std::string world) : bot_(bot), world_(std::move(world)) {
    // Avatars already present also arrive as additions right after entering.
    bot_.on(ZEL_EVENT_AVATAR_ADD, [this](zel::instance& b) {
      const Avatar& a = remember(b);
      say("Welcome to " + world_ + ", " + a.name + "! Say !help to see what I can do.");
      std::printf("greeted %s (session %d)\n", a.name.c_str(), b.get(zel::attr::avatar_session));
    });
    bot_.on(ZEL_EVENT_AVATAR_CHANGE, [this](zel::instance& b) { remember(b); });
    bot_.on(ZEL_EVENT_AVATAR_DELETE,
            [this](zel::instance& b) { avatars_.erase(b.get(zel::attr::avatar_session)); });
    bot_.on(ZEL_EVENT_CHAT, [this](zel::instance& b) { answer(b); });
    bot_.on(ZEL_EVENT_WORLD_DISCONNECT, [this](zel::instance&) { lost = true; });
  }

  bool lost = false;

 private:
  const Avatar& remember(zel::instance& b) {
    Avatar& a = avatars_[b.get(zel::attr::avatar_session)];
    a.name = b.get(zel::attr::avatar_name);
    a.x = b.get(zel::attr::avatar_x);
    a.y = b.get(zel::attr::avatar_y);
    a.z = b.get(zel::attr::avatar_z);
    return a;
  }

  void answer(zel::instance& b) {
    const int session = b.get(zel::attr::avatar_session);
    // Our own lines come back; chat type 1 is a console message.
    if (session == b.get(zel::attr::my_session) || b.get(zel::attr::chat_type) != 0) return;
    // Copied: the chat text is emptied when the handler returns.
    const std::string name(b.get(zel::attr::avatar_name));
    const std::string text(b.get(zel::attr::chat_message));
    std::string reply;
    if (text == "!help") {
      reply = name + ", I know !help, !time and !where.";
    } else if (text == "!time") {
      const std::time_t now = std::time(nullptr);
      char when[64];
      std::strftime(when, sizeof when, "%H:%M:%S UTC on %Y-%m-%d", std::gmtime(&now));
      reply = name + ", it is " + when + ".";
    } else if (text == "!where") {
      auto it = avatars_.find(session);
      char where[160];
      if (it != avatars_.end()) {
        std::snprintf(where, sizeof where, "you are at (%.1f, %.1f, %.1f) in ", it->second.x,
                      it->second.y, it->second.z);
        reply = name + ", " + where + world_ + ".";
      } else {
        reply = name + ", I have not seen where you are.";
      }
    } else {
      return;  // ordinary conversation: not for us
    }
    say(reply);
    std::printf("answered %s from %s\n", text.c_str(), name.c_str());
  }

  // A chat line is at most 255 bytes; the library refuses longer ones.
  void say(const std::string& line) {
    std::error_code ec;
    bot_.say(line.substr(0, 255), ec);
    if (ec) std::fprintf(stderr, "greeter: say failed: %s\n", ec.message().c_str());
  }

  zel::instance& bot_;
  std::string world_;
  std::map<int, Avatar> avatars_;
};

}  // namespace

int main(int argc, char** argv) {
  example_options o;
  int seconds = 0;
  example_defaults(&o);
  static const option longopts[] = {
      EXAMPLE_LONG_OPTIONS, {"seconds", required_argument, nullptr, 's'}, {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, EXAMPLE_SHORT_OPTIONS "s:", longopts, nullptr)) != -1) {
    if (example_option(&o, c, optarg)) continue;
    if (c == 's') {
      seconds = std::atoi(optarg);
    } else {
      std::fprintf(stderr, "usage: cpp_greeter [options]\n" EXAMPLE_USAGE
                           "  --seconds N          stop after N seconds (0: run until "
                           "interrupted)\n");
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  try {
    if (zel::init()) throw std::runtime_error("libzel speaks another interface version");
    zel::instance bot;
    bot.set(zel::attr::application_name, "greeter");
    bot.set(zel::attr::application_version, "1.0");
    // Blocking, and throwing on failure: nothing else to do meanwhile.
    bot.connect_universe(o.host, o.port);
    bot.login(o.user, o.password, o.user);
    Greeter greeter(bot, o.world);  // handlers first: present avatars arrive during the enter
    bot.enter(o.world);
    std::printf("greeter is in %s as %s\n", o.world, o.user);

    const double end = seconds > 0 ? example_now() + seconds : 0;
    while (!stopRequested && !greeter.lost && (end == 0 || example_now() < end)) {
      // Not the throwing form: a signal that interrupts the wait fails it.
      std::error_code interrupted;
      bot.wait(200, interrupted);
    }
    if (greeter.lost) {
      std::fprintf(stderr, "greeter: lost the world connection\n");
      return 1;
    }
    std::printf("greeter leaves %s\n", o.world);
    bot.leave();
    return 0;
  } catch (const zel::error& e) {
    std::fprintf(stderr, "greeter: %s (%d)\n", e.code().message().c_str(), e.code().value());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "greeter: %s\n", e.what());
  }
  return 1;
}
