// SPDX-License-Identifier: Apache-2.0
// Recording of sessions as JSON lines (docs/recording.md): one line per
// message in either direction, plus a line when a connection opens and
// closes. Secrets never reach a line: passwords and session keys are masked
// in the decoded fields and blanked in the raw bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace zeldev {

constexpr const char* kRecordingFormat = "zel-recording";
constexpr int kRecordingVersion = 1;

// What the server tells a recording about its connections.
class Tap {
 public:
  // world: the world's name, or empty for the universe.
  virtual void opened(int id, const std::string& world, const std::string& peer) = 0;
  // One whole body (type byte first) received from the client.
  virtual void received(int id, const char* body, size_t n) = 0;
  // Frames as queued for the client, length prefixes included; several at
  // once, never a part of one.
  virtual void sent(int id, const char* frames, size_t n) = 0;
  virtual void closed(int id) = 0;

 protected:
  ~Tap() = default;
};

// A message name as the library's trace shows it, or "unknown".
const char* messageKind(uint8_t type);
// The type of a message name, or -1.
int messageType(const std::string& kind);

// Hex both ways; fromHex fails on odd lengths and other characters.
std::string toHex(const std::string& bytes);
bool fromHex(const std::string& hex, std::string& bytes);

// JSON as one line; bytes that are not UTF-8 become U+FFFD rather than an
// exception, since the text comes from the network.
std::string jsonLine(const nlohmann::json& j);

// Turns what a Tap hears into line objects, handed to a sink in order.
class Recorder final : public Tap {
 public:
  using Sink = std::function<void(const nlohmann::json&)>;
  explicit Recorder(Sink sink);

  void opened(int id, const std::string& world, const std::string& peer) override;
  void received(int id, const char* body, size_t n) override;
  void sent(int id, const char* frames, size_t n) override;
  void closed(int id) override;

 private:
  struct Conn {
    std::string world;  // empty: the universe
    std::string user;   // once known
    int via = 0;        // a world connection: the universe connection whose key it used
  };
  double elapsedMs() const;
  void message(int id, bool fromClient, const char* body, size_t n);

  Sink sink_;
  std::chrono::steady_clock::time_point start_;
  std::map<int, Conn> conns_;
  std::map<std::string, int> keys_;  // session key handed out -> universe connection
};

// A recording file. Opening refuses a path that exists (a symlink among
// them), so a recording never overwrites or follows into another file; the
// file is made readable by its owner only. Lines are buffered and written
// in large pieces; flush() on a timer and at the end.
class RecordingFile {
 public:
  explicit RecordingFile(const std::string& path);  // throws with the reason
  ~RecordingFile();
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  void write(const nlohmann::json& line);
  void flush();
  // A write failed: nothing more is written; says why once.
  bool failed() const { return failed_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string buffer_;
  bool failed_ = false;
};

// The header line of a recording made by the server: the seeded state with
// the accounts' passwords masked. state is "seed" when the server started
// from the configuration alone (in memory), "database" otherwise.
nlohmann::json recordingHeader(const nlohmann::json& seed, bool fromSeedOnly);

}  // namespace zeldev
