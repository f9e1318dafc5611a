// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace davize {

// A bot's own session as JSON lines (docs/recording.md, source "client"):
// every message in and out of its connections, passwords and session keys
// masked. Lines are buffered and written in large pieces; the rest goes out
// when the recording ends (zel_record with NULL, or the instance destroyed).
class SessionRecording {
 public:
  // Creates path, which must not exist (a symlink included), mode 0600.
  // Null with the reason in error when it cannot.
  static std::unique_ptr<SessionRecording> create(const char* path, std::string& error);
  ~SessionRecording();
  SessionRecording(const SessionRecording&) = delete;
  SessionRecording& operator=(const SessionRecording&) = delete;

  // connection: "universe" or "world"; outgoing: sent by this client.
  void message(const char* connection, bool outgoing, const char* body, std::size_t length);

 private:
  SessionRecording(int fd) : fd_(fd), start_(std::chrono::steady_clock::now()) {}
  void flush();

  int fd_;
  bool failed_ = false;
  std::chrono::steady_clock::time_point start_;
  std::string buffer_;
};

}  // namespace davize
