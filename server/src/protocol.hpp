// SPDX-License-Identifier: Apache-2.0
// The framed protocol as the server speaks it: message numbers (the client's
// own, so the two cannot drift), the result bytes of each request kind, and
// the field encodings (big-endian numbers, strings with a one-byte length,
// long strings with a two-byte length).
#pragma once

#include <zel.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zeldev {

constexpr uint8_t kLogin = ZEL_MSG_LOGIN;
constexpr uint8_t kEnter = ZEL_MSG_ENTER;
constexpr uint8_t kWorldList = ZEL_MSG_WORLD_LIST;
constexpr uint8_t kConsole = ZEL_MSG_CONSOLE_MESSAGE;
constexpr uint8_t kCell = ZEL_MSG_CELL;
constexpr uint8_t kObject = ZEL_MSG_OBJECT;
constexpr uint8_t kChat = ZEL_MSG_CHAT;
constexpr uint8_t kObjectAdd = ZEL_MSG_OBJECT_ADD;
constexpr uint8_t kObjectChange = ZEL_MSG_OBJECT_CHANGE;
constexpr uint8_t kObjectDelete = ZEL_MSG_OBJECT_DELETE;
constexpr uint8_t kAvatarAdd = ZEL_MSG_AVATAR_ADD;
constexpr uint8_t kAvatarChange = ZEL_MSG_AVATAR_CHANGE;
constexpr uint8_t kAvatarDelete = ZEL_MSG_AVATAR_DELETE;
constexpr uint8_t kObjectClick = ZEL_MSG_OBJECT_CLICK;
constexpr uint8_t kResult = ZEL_MSG_TRANSACTION_RESULT;
constexpr uint8_t kUserAttributes = ZEL_MSG_USER_ATTRIBUTES;
constexpr uint8_t kWorldSetting = ZEL_MSG_WORLD_SETTING;
constexpr uint8_t kFriends = ZEL_MSG_FRIENDS;
constexpr uint8_t kFriendAdd = ZEL_MSG_FRIEND_ADD;
constexpr uint8_t kFriendDelete = ZEL_MSG_FRIEND_DELETE;
constexpr uint8_t kSettingsChanged = ZEL_MSG_WORLD_SETTINGS_CHANGED;
constexpr uint8_t kTerrainQuery = ZEL_MSG_TERRAIN_QUERY;
constexpr uint8_t kTerrainNodeSet = ZEL_MSG_TERRAIN_NODE_SET;
constexpr uint8_t kHeartbeat = ZEL_MSG_HEARTBEAT;
constexpr uint8_t kObjectGet = ZEL_MSG_OBJECT_GET;
constexpr uint8_t kAvatarClick = ZEL_MSG_AVATAR_CLICK;
constexpr uint8_t kTeleport = ZEL_MSG_TELEPORT;
constexpr uint8_t kUrl = ZEL_MSG_URL;
constexpr uint8_t kBumpBegin = ZEL_MSG_OBJECT_BUMP_BEGIN;
constexpr uint8_t kBumpEnd = ZEL_MSG_OBJECT_BUMP_END;
constexpr uint8_t kObjectLoad = ZEL_MSG_OBJECT_LOAD;
constexpr uint8_t kTerrainNodeChanged = ZEL_MSG_TERRAIN_NODE_CHANGED;
constexpr uint8_t kJoin = ZEL_MSG_JOIN;
constexpr uint8_t kJoinReply = ZEL_MSG_JOIN_REPLY;
constexpr uint8_t kStartTls = ZEL_MSG_START_TLS;
constexpr uint8_t kPermUserSet = ZEL_MSG_WORLD_PERMISSION_USER_SET;
constexpr uint8_t kPermSessionSet = ZEL_MSG_WORLD_PERMISSION_SESSION_SET;
constexpr uint8_t kInvite = ZEL_MSG_INVITE;
constexpr uint8_t kInviteReply = ZEL_MSG_INVITE_REPLY;
constexpr uint8_t kPermList = ZEL_MSG_WORLD_PERMISSION_LIST;
constexpr uint8_t kPermGetMy = ZEL_MSG_WORLD_PERMISSIONS_GET_MY;
constexpr uint8_t kPermGetByUser = ZEL_MSG_WORLD_PERMISSIONS_GET_BY_USER;
constexpr uint8_t kPermGetAll = ZEL_MSG_WORLD_PERMISSIONS_GET_ALL;

// Result bytes, per request kind. The client maps each kind's bytes to its
// own result codes, so a byte means something only together with its kind.
// Every kind that has an answer names the one it gives a malformed request.
struct LoginResult {
  enum : uint8_t { kOk = 0, kWrongPassword = 1, kUnknownUser = 2, kDisabled = 3, kMalformed = 4 };
};
struct WorldLoginResult {
  enum : uint8_t { kOk = 0, kRefused = 1, kMalformed = 1, kBadKey = 2 };
};
struct StartTlsResult {
  enum : uint8_t { kGoAhead = 0, kPlainWorld = 1 };
};
struct EnterResult {
  enum : uint8_t { kOk = 0, kNotLoggedIn = 1, kNoWorld = 2, kMalformed = 2 };
};
// World list, friends list, friend add and delete.
struct UserResult {
  enum : uint8_t { kOk = 0, kFailed = 1, kMalformed = 1 };
};
// Join and invite answers, relayed from the asked user or made up here.
struct RelayResult {
  enum : uint8_t { kAccepted = 0, kDeclined = 1, kTimedOut = 2, kUnavailable = 3, kMalformed = 4 };
};
// Object add, load, change and delete.
struct ObjectResult {
  enum : uint8_t { kOk = 0, kNotFound = 1, kDenied = 2, kInvalid = 3, kMalformed = 3 };
};
struct ObjectGetResult {
  enum : uint8_t { kOk = 0, kNotFound = 2, kMalformed = 2 };
};
// Terrain answers reach the application unchanged, so they are its result
// codes (ZEL_RC_*).
struct TerrainResult {
  // A world whose terrain is at its quota: a failure with no code of its own.
  enum : uint8_t { kOk = 0, kDenied = 13, kMalformed = 20, kFull = 20 };
};
struct SettingResult {
  enum : uint8_t { kOk = 0, kDenied = 1, kEmptyKey = 2, kInvalidValue = 3, kMalformed = 4 };
};
// Permission set and the three permission queries.
struct PermissionResult {
  enum : uint8_t { kOk = 0, kDenied = 1, kUnknown = 2, kMalformed = 4, kQueryMalformed = 2 };
};

constexpr size_t kMaxBody = 65535;
// The longest URL the client sends or takes.
constexpr size_t kMaxUrlBytes = 2048;

// Builds one message body; frame() puts the length in front.
class Writer {
 public:
  // A bare run of fields, for a part of another body.
  Writer() = default;
  explicit Writer(uint8_t type) { u8(type); }
  Writer& u8(uint8_t v) {
    body_.push_back(static_cast<char>(v));
    return *this;
  }
  Writer& u16(uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
  Writer& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Writer& u32(uint32_t v) {
    return u8(v >> 24).u8((v >> 16) & 0xFF).u8((v >> 8) & 0xFF).u8(v & 0xFF);
  }
  Writer& f32(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return u32(b);
  }
  Writer& f64(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return u32(static_cast<uint32_t>(b >> 32)).u32(static_cast<uint32_t>(b));
  }
  Writer& str(const std::string& s) {
    size_t n = s.size() > 255 ? 255 : s.size();
    u8(static_cast<uint8_t>(n));
    body_.append(s.data(), n);
    return *this;
  }
  Writer& lstr(const std::string& s) {
    size_t n = s.size() > 65535 ? 65535 : s.size();
    u16(static_cast<uint16_t>(n));
    body_.append(s.data(), n);
    return *this;
  }
  Writer& raw(const void* p, size_t n) {
    body_.append(static_cast<const char*>(p), n);
    return *this;
  }
  const std::string& body() const { return body_; }
  size_t bodySize() const { return body_.size(); }
  // The body behind its length. Bodies over kMaxBody cannot be framed;
  // callers keep them smaller, and an oversized one fails its request
  // rather than reaching the client cut short.
  std::string frame() const {
    if (body_.size() > kMaxBody) throw std::length_error("message over the frame limit");
    size_t n = body_.size();
    std::string f;
    f.reserve(n + 2);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
    f.append(body_, 0, n);
    return f;
  }

 private:
  std::string body_;
};

// The usual answer to a request that carries a transaction id.
inline std::string result(int32_t tid, uint8_t byte) {
  return Writer(kResult).i32(tid).u8(byte).frame();
}

// Reads fields of one body; every read reports whether the field was there.
class Reader {
 public:
  Reader(const char* p, size_t n) : p_(reinterpret_cast<const uint8_t*>(p)), end_(p_ + n) {}
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  std::string rest() const { return std::string(reinterpret_cast<const char*>(p_), remaining()); }
  bool u8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = *p_++;
    return true;
  }
  bool u16(uint16_t& v) {
    if (remaining() < 2) return false;
    v = static_cast<uint16_t>(p_[0] << 8 | p_[1]);
    p_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (remaining() < 4) return false;
    v = uint32_t(p_[0]) << 24 | uint32_t(p_[1]) << 16 | uint32_t(p_[2]) << 8 | p_[3];
    p_ += 4;
    return true;
  }
  bool i32(int32_t& v) {
    uint32_t u = 0;
    if (!u32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
  }
  bool f32(float& v) {
    uint32_t u = 0;
    if (!u32(u)) return false;
    std::memcpy(&v, &u, 4);
    return true;
  }
  bool f64(double& v) {
    if (remaining() < 8) return false;
    uint32_t hi = 0, lo = 0;
    u32(hi);
    u32(lo);
    uint64_t b = uint64_t(hi) << 32 | lo;
    std::memcpy(&v, &b, 8);
    return true;
  }
  bool str(std::string& s) { return counted(1, s); }
  bool lstr(std::string& s) { return counted(2, s); }
  bool raw(void* out, size_t n) {
    if (remaining() < n) return false;
    std::memcpy(out, p_, n);
    p_ += n;
    return true;
  }

 private:
  bool counted(size_t lengthBytes, std::string& s) {
    if (remaining() < lengthBytes) return false;
    size_t n = lengthBytes == 1 ? p_[0] : size_t(p_[0]) << 8 | p_[1];
    if (remaining() < lengthBytes + n) return false;
    s.assign(reinterpret_cast<const char*>(p_ + lengthBytes), n);
    p_ += lengthBytes + n;
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace zeldev
