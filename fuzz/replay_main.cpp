// SPDX-License-Identifier: Apache-2.0
// Runs the fuzz target without libFuzzer: over the files or directories
// given, then over pseudo-random inputs derived from them, so every build
// (and CI) exercises the target. Usage: replay [--random N] [paths...]
// ZEL_FUZZ_REPLAY_RANDOM, when set, caps N: under valgrind the full count
// would take many minutes of CPU, and the sanitizer build runs it all.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> inputs;

void collect(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') collect(path + "/" + entry->d_name);
    }
    closedir(dir);
    return;
  }
  std::ifstream file(path, std::ios::binary);
  inputs.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  long randomRuns = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--random") == 0 && i + 1 < argc) {
      randomRuns = std::strtol(argv[++i], nullptr, 10);
      if (const char* cap = std::getenv("ZEL_FUZZ_REPLAY_RANDOM")) {
        randomRuns = std::min(randomRuns, std::strtol(cap, nullptr, 10));
      }
    } else {
      collect(argv[i]);
    }
  }
  for (const std::string& input : inputs) run(input);
  // Mutations of the seeds: flipped bytes, cut and spliced streams.
  std::mt19937 random(12345);
  for (long n = 0; n < randomRuns; ++n) {
    std::string input = inputs.empty() ? std::string() : inputs[random() % inputs.size()];
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      switch (random() % 4) {
        case 0:
          if (!input.empty()) input[random() % input.size()] = static_cast<char>(random());
          break;
        case 1:
          if (!input.empty()) input.resize(random() % input.size());
          break;
        case 2:
          input.insert(random() % (input.size() + 1), 1 + random() % 16,
                       static_cast<char>(random()));
          break;
        default:
          if (!inputs.empty()) input += inputs[random() % inputs.size()];
          break;
      }
    }
    run(input);
  }
  std::printf("replayed %zu inputs and %ld mutations\n", inputs.size(), randomRuns);
  return 0;
}
