// SPDX-License-Identifier: Apache-2.0
// builder, in C++: the same as examples/builder.c (adds an object, changes
// it, reads it back, deletes it), written against zel.hpp. Each request
// carries its own completion handler, so no shared outcome record and no
// reference numbers to tell the answers apart.
//
//   build/examples/cpp_builder --port 6670 --user bob --password bob-pw --world Harbour
//
// Options: the usual --host/--port/--user/--password/--world, plus
//   --model NAME   model of the object (crate.rwx)
//   --keep         leave the object standing instead of deleting it
// Exit status: 0 when every request succeeded.
#include <cstdio>
#include <optional>
#include <string>
#include <zel.hpp>

#include "../common.h"

namespace {

// Sends one request through start(done) and waits up to ten seconds for
// its completion; prints and returns the result.
template <class Start>
std::error_code request(zel::instance& bot, const char* what, Start start) {
  std::optional<std::error_code> result;
  start([&](std::error_code ec) { result = ec; });
  const double deadline = example_now() + 10;
  while (!result && example_now() < deadline) bot.wait(100);
  const std::error_code ec = result.value_or(zel::make_error_code(ZEL_RC_TIMEOUT));
  std::printf("%-7s %s (%d)", what, ec.message().c_str(), ec.value());
  return ec;
}

void setPosition(zel::instance& bot, double x, double y, double z) {
  bot.set(zel::attr::object_x, x);
  bot.set(zel::attr::object_y, y);
  bot.set(zel::attr::object_z, z);
}

}  // namespace

int main(int argc, char** argv) {
  example_options o;
  std::string model = "crate.rwx";
  bool keep = false;
  example_defaults(&o);
  static const option longopts[] = {EXAMPLE_LONG_OPTIONS,
                                    {"model", required_argument, nullptr, 'm'},
                                    {"keep", no_argument, nullptr, 'k'},
                                    {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, EXAMPLE_SHORT_OPTIONS "m:k", longopts, nullptr)) != -1) {
    if (example_option(&o, c, optarg)) continue;
    if (c == 'm') {
      model = optarg;
    } else if (c == 'k') {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: cpp_builder [options]\n" EXAMPLE_USAGE
                           "  --model NAME         model of the object (crate.rwx)\n"
                           "  --keep               do not delete the object at the end\n");
      return 2;
    }
  }

  try {
    if (zel::init()) throw std::runtime_error("libzel speaks another interface version");
    zel::instance bot;
    bot.set(zel::attr::application_name, "builder");
    bot.set(zel::attr::application_version, "1.0");
    bot.connect_universe(o.host, o.port);
    bot.login(o.user, o.password, o.user);
    bot.enter(o.world);
    std::printf("entered %s as %s\n", o.world, o.user);
    int failures = 0;

    // 1. Add at (6, 0, 4); the server picks the id, found in object_id.
    bot.set(zel::attr::object_type, 0);
    setPosition(bot, 6.0, 0.0, 4.0);
    bot.set(zel::attr::object_rotation_x, 0);
    bot.set(zel::attr::object_rotation_y, 1);
    bot.set(zel::attr::object_rotation_z, 0);
    bot.set(zel::attr::object_rotation_angle, 0);
    bot.set(zel::attr::object_model, model);
    bot.set(zel::attr::object_description, "built by builder");
    bot.set(zel::attr::object_action, "create color red");
    bot.set(zel::attr::object_data, std::string_view("\x01\x02\x03\x04", 4));
    if (request(bot, "add:", [&](auto done) { bot.object_add(done); })) {
      std::printf("\n");
      return 1;
    }
    const int id = bot.get(zel::attr::object_id);
    std::printf(", object %d at (6.0, 0.0, 4.0)\n", id);

    // 2. Change: the same attributes describe the new state of object_id.
    setPosition(bot, 8.0, 0.0, 4.0);
    bot.set(zel::attr::object_rotation_angle, 90);
    bot.set(zel::attr::object_description, "moved by builder");
    failures += !!request(bot, "change:", [&](auto done) { bot.object_change(done); });
    std::printf(", object %d now at (8.0, 0.0, 4.0)\n", bot.get(zel::attr::object_id));

    // 3. Get: cleared first, so that what prints is what came back.
    setPosition(bot, 0, 0, 0);
    bot.set(zel::attr::object_model, "");
    bot.set(zel::attr::object_description, "");
    const std::error_code got = request(bot, "get:", [&](auto done) { bot.object_get(id, done); });
    failures += !!got;
    if (!got) {
      const std::string gotModel(bot.get(zel::attr::object_model));
      const std::string gotDescription(bot.get(zel::attr::object_description));
      std::printf(", object %d '%s' at (%.1f, %.1f, %.1f) owned by user %d: %s",
                  bot.get(zel::attr::object_id), gotModel.c_str(), bot.get(zel::attr::object_x),
                  bot.get(zel::attr::object_y), bot.get(zel::attr::object_z),
                  bot.get(zel::attr::object_owner), gotDescription.c_str());
    }
    std::printf("\n");

    // 4. Delete, unless asked to keep it.
    if (!keep) {
      failures += !!request(bot, "delete:", [&](auto done) { bot.object_delete(id, done); });
      std::printf(", object %d\n", id);
    }
    bot.leave();
    return failures ? 1 : 0;
  } catch (const zel::error& e) {
    std::fprintf(stderr, "builder: %s (%d)\n", e.code().message().c_str(), e.code().value());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "builder: %s\n", e.what());
  }
  return 1;
}
