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
