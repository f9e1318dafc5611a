// SPDX-License-Identifier: Apache-2.0
#include "recording.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "protocol.hpp"

namespace zeldev {

using nlohmann::json;

namespace {

// Turns the traffic of client connections into JSON lines and writes them to a file. A Recorder
// hears of a connection opening, its messages and its closing; each message is named, decoded
// along a field layout where one exists, and handed to the sink with a hex copy that has its
// secrets blanked. The connection table ties these calls together, so opened() must come first:
// messages of an unknown id are dropped. A second table, of session keys, links a world connection
// to the universe connection that was given the key. RecordingFile buffers lines until they are
// flushed.
struct Kind {
  uint8_t type;
  const char* name;
};

// The names the library's trace uses, so that a trace and a recording agree.
constexpr Kind kKinds[] = {
    {kLogin, "login"},
    {kEnter, "enter"},
    {kWorldList, "world-list"},
    {kConsole, "console-message"},
    {kCell, "cell"},
    {kObject, "object"},
    {kChat, "chat"},
    {kObjectAdd, "object-add"},
    {kObjectChange, "object-change"},
    {kObjectDelete, "object-delete"},
    {kAvatarAdd, "avatar-add"},
    {kAvatarChange, "avatar-change"},
    {kAvatarDelete, "avatar-delete"},
    {kObjectClick, "object-click"},
    {kResult, "transaction-result"},
    {kUserAttributes, "user-attributes"},
    {kWorldSetting, "world-setting"},
    {kFriends, "friends"},
    {kFriendAdd, "friend-add"},
    {kFriendDelete, "friend-delete"},
    {kSettingsChanged, "world-settings-changed"},
    {kTerrainQuery, "terrain-query"},
    {kTerrainNodeSet, "terrain-node-set"},
    {kHeartbeat, "heartbeat"},
    {kObjectGet, "object-get"},
    {kAvatarClick, "avatar-click"},
    {kTeleport, "teleport"},
    {kUrl, "url"},
    {kBumpBegin, "object-bump-begin"},
    {kBumpEnd, "object-bump-end"},
    {kObjectLoad, "object-load"},
    {kTerrainNodeChanged, "terrain-node-changed"},
    {kJoin, "join"},
    {kJoinReply, "join-reply"},
    {kStartTls, "start-tls"},
    {kPermUserSet, "world-permission-user-set"},
    {kPermSessionSet, "world-permission-session-set"},
    {kInvite, "invite"},
    {kInviteReply, "invite-reply"},
    {kPermList, "world-permission-list"},
    {kPermGetMy, "world-permissions-get-my"},
    {kPermGetByUser, "world-permissions-get-by-user"},
    {kPermGetAll, "world-permissions-get-all"},
};

// Named field layouts: "code:name" words, where the code is b u8, w u16,
// i i32, f f32, s string, S long string, a four address bytes, k a session
// key and p a password (both masked). Kinds without one carry only raw.
const char* layout(bool universe, bool fromClient, uint8_t type) {
  // The same type number can have different fields on a universe and a world connection, and in
  // each direction, so all three choose the layout. A null result leaves "fields" out of the line,
  // while an empty string yields an empty object.
  if (universe) {
    switch (type) {
      case kLogin:
        return fromClient ? "b:format s:name p:password s:avatar" : "b:result i:user_id s:avatar";
      case kEnter:
        return fromClient ? "s:world" : "b:result k:key a:address w:port s:host b:tls i:session";
      case kWorldList: return fromClient ? nullptr : "b:status s:name i:users";
      case kStartTls: return "";
      default: return nullptr;
    }
  }
  switch (type) {
    case kLogin: return fromClient ? "k:key s:application s:version" : "b:result";
    case kStartTls: return fromClient ? "" : "b:result";
    case kChat: return fromClient ? "s:text" : "s:name s:text i:session b:chat_type";
    case kAvatarChange:
      return fromClient ? "f:x f:y f:z f:pitch f:yaw i:type"
                        : "i:session f:x f:y f:z f:pitch f:yaw i:type s:name";
    case kAvatarAdd:
      return fromClient ? nullptr
                        : "i:session f:x f:y f:z f:pitch f:yaw i:type s:name i:user_id "
                          "s:application s:version";
    case kAvatarDelete: return fromClient ? nullptr : "i:session s:name";
    case kObjectDelete: return fromClient ? "i:transaction i:id" : "i:id i:session";
    case kObjectGet: return fromClient ? "i:transaction i:id" : nullptr;
    case kResult: return fromClient ? nullptr : "i:transaction b:result";
    case kWorldSetting:
      return fromClient ? "i:transaction i:session s:key s:value" : "s:key s:value";
    case kSettingsChanged: return fromClient ? nullptr : "";
    case kTerrainNodeChanged: return fromClient ? nullptr : "i:tile_x i:tile_z b:node_x b:node_z";
    case kUrl: return fromClient ? "i:session b:frame S:url" : "i:session b:frame S:url";
    case kAvatarClick:
      return fromClient ? "i:session f:x f:y f:z" : "i:session i:clicked f:x f:y f:z";
    default: return nullptr;
  }
}

// Decodes along the layout into fields; false when the body ends early.
bool decode(const char* spec, Reader& r, json& fields) {
  // Walks the words one at a time: in "b:format s:name", p skips "b:", the space ends the name
  // "format", and p moves on to "s:name". The last word has no space after it, so p lands on the
  // terminator and the loop ends.
  const char* p = spec;
  while (*p) {
    char code = *p;
    p += 2;  // code and colon
    const char* end = std::strchr(p, ' ');
    std::string name(p, end ? size_t(end - p) : std::strlen(p));
    p = end ? end + 1 : p + name.size();
    bool ok = true;
    switch (code) {
      case 'b': {
        uint8_t v = 0;
        ok = r.u8(v);
        fields[name] = v;
        break;
      }
      case 'w': {
        uint16_t v = 0;
        ok = r.u16(v);
        fields[name] = v;
        break;
      }
      case 'i': {
        int32_t v = 0;
        ok = r.i32(v);
        fields[name] = v;
        break;
      }
      case 'f': {
        float v = 0;
        ok = r.f32(v);
        fields[name] = static_cast<double>(v);
        break;
      }
      case 'a': {
        uint8_t a[4] = {};
        ok = r.raw(a, 4);
        fields[name] = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                       std::to_string(a[2]) + "." + std::to_string(a[3]);
        break;
      }
      case 'k': {
        // The 32 bytes must be read although they are masked, or the fields after the key would be
        // decoded from the wrong place.
        char key[32];
        ok = r.raw(key, 32);
        fields[name] = "***";
        break;
      }
      case 'p':
      case 's':
      case 'S': {
        std::string s;
        ok = code == 'S' ? r.lstr(s) : r.str(s);
        fields[name] = code == 'p' ? std::string("***") : s;
        break;
      }
      default: break;
    }
    // The field that failed holds only a default, so it is taken out again. Fields decoded before
    // it stay, and decoding stops because later positions depend on this one.
    if (!ok) {
      fields.erase(name);
      return false;
    }
  }
  return true;
}

// The body as it may be written: the password left out of a universe login
// (so its length does not show either) and keys zeroed. Empty when the
// secret cannot be located, in which case nothing of the body is kept.
std::string blanked(bool universe, bool fromClient, const char* body, size_t n) {
  std::string b(body, n);
  uint8_t type = uint8_t(b[0]);
  if (universe && fromClient && type == kLogin) {
    // The login is parsed because the password follows a name of variable length. It is rebuilt
    // with an empty password, and whatever follows is copied byte for byte.
    Reader r(body + 1, n - 1);
    uint8_t format = 0;
    std::string name, password;
    if (!r.u8(format) || !r.str(name) || !r.str(password)) return std::string();
    return Writer(kLogin).u8(format).str(name).str("").body() + r.rest();
  }
  bool keyAt1 = !universe && fromClient && type == kLogin;
  bool keyAt2 = universe && !fromClient && type == kEnter;
  // The key follows the type byte here, and in the universe's enter answer it also follows a
  // result byte, hence offsets 1 and 2. The minimum keeps a short body in bounds: with n = 10,
  // only the 9 bytes after the type are zeroed.
  if (keyAt1) std::memset(&b[1], 0, std::min<size_t>(32, n - 1));
  if (keyAt2 && n > 2) std::memset(&b[2], 0, std::min<size_t>(32, n - 2));
  return b;
}

}  // namespace

const char* messageKind(uint8_t type) {
  for (auto& k : kKinds)
    if (k.type == type) return k.name;
  return "unknown";
}

// Returns int rather than uint8_t so that -1 stays distinct from every possible type byte.
int messageType(const std::string& kind) {
  for (auto& k : kKinds)
    if (kind == k.name) return k.type;
  return -1;
}

std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// An odd length returns before bytes is touched, but a bad digit leaves the part decoded so far in
// it, so use bytes only on success. "4a" gives 4 and 10, which join to 0x4a.
bool fromHex(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2) return false;
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bytes.clear();
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

std::string jsonLine(const json& j) {
  // An indent of -1 keeps the value on one line, as line breaks inside strings are escaped; false
  // leaves non-ASCII text as UTF-8.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Recorder::Recorder(Sink sink) : sink_(std::move(sink)), start_(std::chrono::steady_clock::now()) {}

// Measured on the steady clock, so setting the system time does not disturb the order of lines.
// Microseconds are divided to keep the fraction: 1234 become 1.234.
double Recorder::elapsedMs() const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  start_)
                .count();
  return double(us) / 1000.0;
}

void Recorder::opened(int id, const std::string& world, const std::string& peer) {
  // Replaces any entry left under this id, so a reused id starts without the earlier user or link.
  conns_[id] = Conn{world, "", 0};
  json line = {{"t", elapsedMs()}, {"conn", id}, {"on", world.empty() ? "universe" : "world"}};
  if (!world.empty()) line["world"] = world;
  line["dir"] = "open";
  line["peer"] = peer;
  sink_(line);
}

void Recorder::received(int id, const char* body, size_t n) {
  // Empty bodies are dropped here and in sent(), which lets message() read the type byte
  // unchecked.
  if (n > 0 && uint8_t(body[0]) != kHeartbeat) message(id, true, body, n);
}

void Recorder::sent(int id, const char* frames, size_t n) {
  size_t pos = 0;
  while (n - pos >= 2) {
    size_t len = size_t(uint8_t(frames[pos])) << 8 | uint8_t(frames[pos + 1]);
    // Compares by subtraction, which cannot wrap because the loop guarantees two bytes past pos. A
    // length of 00 05 needs five more bytes and moves pos on by seven.
    if (n - pos - 2 < len) break;
    const char* body = frames + pos + 2;
    pos += 2 + len;
    if (len > 0 && uint8_t(body[0]) != kHeartbeat) message(id, false, body, len);
  }
}

void Recorder::closed(int id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  json line = {
      {"t", elapsedMs()}, {"conn", id}, {"on", it->second.world.empty() ? "universe" : "world"}};
  if (!it->second.world.empty()) line["world"] = it->second.world;
  if (!it->second.user.empty()) line["user"] = it->second.user;
  line["dir"] = "close";
  sink_(line);
  conns_.erase(it);
  // Keys handed to this connection go with it; otherwise a later world login could be linked to an
  // id that is gone from conns_.
  for (auto k = keys_.begin(); k != keys_.end();)
    k = k->second == id ? keys_.erase(k) : std::next(k);
}

void Recorder::message(int id, bool fromClient, const char* body, size_t n) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  bool universe = c.world.empty();
  uint8_t type = uint8_t(body[0]);
  // Who a connection belongs to: the name of a universe login; for a world
  // connection, the universe connection that was handed its session key.
  if (fromClient && type == kLogin) {
    Reader r(body + 1, n - 1);
    uint8_t format = 0;
    std::string name;
    if (universe && r.u8(format) && r.str(name)) c.user = name;
    // 33 is the type byte plus a 32-byte key. The user is copied, so it remains known after the
    // universe connection closes.
    if (!universe && n >= 33) {
      auto k = keys_.find(std::string(body + 1, 32));
      if (k != keys_.end()) {
        c.via = k->second;
        c.user = conns_[k->second].user;
      }
    }
  }
  // Only a successful answer, result byte 0, registers a key; 34 bytes cover type, result and key.
  // The real key stays in memory for matching and is masked in the line.
  if (!fromClient && universe && type == kEnter && n >= 34 && body[1] == 0)
    keys_[std::string(body + 2, 32)] = id;

  json line = {{"t", elapsedMs()}, {"conn", id}, {"on", universe ? "universe" : "world"}};
  if (!universe) line["world"] = c.world;
  if (!c.user.empty()) line["user"] = c.user;
  if (c.via) line["via"] = c.via;
  line["dir"] = fromClient ? "in" : "out";
  line["kind"] = messageKind(type);
  line["type"] = type;
  if (const char* spec = layout(universe, fromClient, type)) {
    json fields = json::object();
    Reader r(body + 1, n - 1);
    bool whole = decode(spec, r, fields);
    if (!whole) fields["truncated"] = true;
    line["fields"] = fields;
  }
  std::string raw = blanked(universe, fromClient, body, n);
  if (!raw.empty()) line["raw"] = toHex(raw);
  sink_(line);
}

RecordingFile::RecordingFile(const std::string& path) : path_(path) {
  // O_CREAT with O_EXCL makes the existence check and the creation one step, so no file can appear
  // at the path in between.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0)
    throw std::runtime_error("cannot create the recording " + path + ": " + std::strerror(errno) +
                             (errno == EEXIST ? " (a recording never replaces a file)" : ""));
}

RecordingFile::~RecordingFile() {
  flush();
  if (fd_ >= 0) ::close(fd_);
}

void RecordingFile::write(const json& line) {
  if (failed_) return;
  buffer_ += jsonLine(line);
  buffer_ += '\n';
  // Whole lines are gathered up to 64 KiB, so lines still in the buffer reach the file only at the
  // next flush.
  if (buffer_.size() >= 64 * 1024) flush();
}

void RecordingFile::flush() {
  size_t done = 0;
  // write() may take only part of the buffer, so the loop resumes at done, and an interrupted call
  // is retried. Any other failure sets failed_ for good, possibly with the last line cut short in
  // the file.
  while (!failed_ && done < buffer_.size()) {
    ssize_t w = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      failed_ = true;
      std::fprintf(stderr, "zel-devserver: recording to %s stopped: %s\n", path_.c_str(),
                   std::strerror(errno));
      break;
    }
    done += size_t(w);
  }
  // Cleared after a failure too, so unwritten lines do not pile up in memory.
  buffer_.clear();
}

json recordingHeader(const json& seed, bool fromSeedOnly) {
  // Masks a copy, leaving the caller's seed with its passwords. Accounts without a password entry
  // are not given one.
  json s = seed;
  if (s.contains("accounts") && s["accounts"].is_array())
    for (auto& a : s["accounts"])
      if (a.is_object() && a.contains("password")) a["password"] = "***";
  std::time_t now = std::time(nullptr);
  char when[32];
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return {{"format", kRecordingFormat},
          {"version", kRecordingVersion},
          {"source", "server"},
          {"started", when},
          {"state", fromSeedOnly ? "seed" : "database"},
          {"seed", s}};
}

}  // namespace zeldev
