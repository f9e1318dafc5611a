// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>

#include "recording.h"
#include "zel.h"

namespace davize {

// Where an instance's failures are explained and its diagnostic lines go.
// Shared by the instance and its connections.
class Diagnostics {
 public:
  // A line that was always printed: to the hook when one is set, else to
  // standard output as before.
  void report(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // A line only for the hook (nothing printed without one).
  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool wants(int level) const { return handler_ != nullptr && level <= level_; }
  void emit(int level, const std::string& line) const;

  // Records the cause of a failure, kept until the next one.
  void fail(const std::string& text);
  const std::string& detail() const { return detail_; }
  // Counts failures, so a caller can tell whether a step explained its own.
  unsigned failures() const { return failures_; }

  // The instance's own recording (zel_record), when one is on.
  SessionRecording* recording() const { return recording_.get(); }
  // Ends the recording before (writing out what it holds), then keeps this one.
  void setRecording(std::unique_ptr<SessionRecording> recording) {
    recording_.reset();
    recording_ = std::move(recording);
  }

  void setHook(zel_log_handler handler, void* context, int level) {
    handler_ = handler;
    context_ = context;
    level_ = level;
  }

 private:
  zel_log_handler handler_ = nullptr;
  void* context_ = nullptr;
  int level_ = 0;
  std::string detail_;
  unsigned failures_ = 0;
  std::unique_ptr<SessionRecording> recording_;
};

// Diagnostics::report for a connection that may have none (tests).
void reportLine(Diagnostics* diagnostics, int level, const std::string& line);

// A back end's reason for a failed connect, from errno, SO_ERROR or the
// resolver. Both built-in back ends keep one per socket.
struct ConnectFailure {
  int resolverError = 0;  // c-ares's status, 0 when the name resolved
  int systemError = 0;    // errno or SO_ERROR
  int attempts = 0;       // addresses tried
  std::string tried;      // "address: reason" of each, "; " between them
  void clear() {
    resolverError = systemError = attempts = 0;
    tried.clear();
  }
};

std::string describeConnectFailure(const ConnectFailure& failure, const std::string& host,
                                   unsigned short port);
// The words for an Mbed TLS error code.
std::string tlsErrorText(int code);

}  // namespace davize
