// SPDX-License-Identifier: Apache-2.0
// One log line per event on standard error, unless quiet.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace zeldev {

class Log {
 public:
  explicit Log(bool quiet) : quiet_(quiet) {}
  void operator()(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

 private:
  bool quiet_;
};

// The line with every control character, every byte that is not UTF-8 and
// the backslash written as \xNN, so that a client's string can neither forge
// a log line nor hide in one.
std::string escapeForLog(const std::string& line);

// Runs the handler of one request: a failure there (the database, say) costs
// that request, never the server.
template <class Handler>
void guarded(const Log& log, const std::string& peer, uint8_t type, Handler&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    log("%s: message %u failed: %s", peer.c_str(), unsigned(type), e.what());
  }
}

}  // namespace zeldev
