// SPDX-License-Identifier: Apache-2.0
// Mistakes that zel.hpp must refuse at compile time, one per CASE; CASE 0
// is the correct use of the same attributes and must compile, so that the
// other cases fail for their mistake and not for something else.
#include <string>
#include <zel.hpp>

int use(zel::instance& bot) {
#if CASE == 0
  bot.set(zel::attr::object_id, 12);
  bot.set(zel::attr::object_model, "buoy.rwx");
  bot.set(zel::attr::object_x, 1.5);
  std::string model(bot.get(zel::attr::object_model));
  return bot.get(zel::attr::current_event) + static_cast<int>(model.size());
#elif CASE == 1  // a string attribute read as an integer
  int name = bot.get(zel::attr::avatar_name);
  return name;
#elif CASE == 2  // an integer attribute read as a string
  std::string session = bot.get(zel::attr::avatar_session);
  return static_cast<int>(session.size());
#elif CASE == 3  // text into an integer attribute
  bot.set(zel::attr::object_id, "12");
#elif CASE == 4  // a number into a string attribute
  bot.set(zel::attr::object_model, 5);
#elif CASE == 5  // text into a float attribute
  bot.set(zel::attr::object_x, "1.5");
#elif CASE == 6  // an attribute only the library writes
  bot.set(zel::attr::current_event, 1);
#elif CASE == 7  // an instance is not copied
  zel::instance copy = bot;
#endif
  return 0;
}
