// SPDX-License-Identifier: Apache-2.0
// The JSON configuration file and the accounts and worlds it seeds.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "options.hpp"
#include "store.hpp"

namespace zeldev {

struct Config {
  Options options;
  std::string dataDir;                             // empty: none given
  nlohmann::json seed = nlohmann::json::object();  // "accounts" and "worlds"
};

// Relative paths in the file are taken from the file's own directory.
Config loadConfig(const std::string& path);
Config configFromJson(const nlohmann::json& j, const std::string& baseDir);

// Creates the accounts and worlds that do not exist yet; a world's objects,
// terrain, settings and grants are seeded only when the world is created, so
// a restart never duplicates them. Throws on a malformed entry.
void seed(Store& store, const nlohmann::json& seed, int iterations,
          const std::function<void(const std::string&)>& log);

std::string databasePath(const std::string& dataDir);

}  // namespace zeldev
