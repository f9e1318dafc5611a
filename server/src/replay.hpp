// SPDX-License-Identifier: Apache-2.0
// zel-devserver replay: serves a recorded session back to a bot under test.
// A development server in memory starts from the recording's seeded state;
// every recorded session of another account becomes a ghost that re-issues
// its recorded requests, each once the bot has sent as many requests as it
// had when the ghost sent it in the recording (and, at recorded speed, not
// before its recorded time). The bot's own requests are answered by the
// server as live ones are, and compared with the recorded bot's: the first
// difference is reported.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace zeldev {

struct ReplayOptions {
  std::string file;
  std::vector<std::string> as;  // the accounts under test; empty: every account recorded
  std::string speed = "recorded";
  std::string pkiDir, listen, readyFile, report;
  int universePort = 0;
  double timeoutSeconds = 300;
  bool quiet = false;
};

// A recording that cannot be replayed; the message says why, with the line.
struct BadRecording : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Exit statuses of the replay command.
enum ReplayStatus { kReplaySame = 0, kReplayFailed = 1, kReplayBadInput = 2, kReplayDiffers = 3 };

// The parsed and checked lines of a recording (header first).
struct Recording {
  nlohmann::json header;
  std::vector<nlohmann::json> lines;  // after the header, in order
};
Recording loadRecording(const std::string& path);

int replay(const ReplayOptions& o);

}  // namespace zeldev
