// Field encodings of the framed protocol: big-endian numbers, strings with a
// one-byte length, long strings with a two-byte length.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zeldev {

// Encodes and decodes the bodies of framed messages. Writer appends fields to a buffer through
// chained calls, and frame() turns it into two length bytes, a type byte and the fields. Reader
// walks over bytes it does not own, and a read that fails leaves its position where it was. Fields
// carry no tags, so both sides must use the same types in the same order; the values below go in
// the type byte.
enum Msg : uint8_t {
    kLogin = 1, kEnter = 2, kWorldList = 3, kConsole = 4, kCell = 6, kObject = 7,
    kChat = 9, kObjectAdd = 10, kObjectChange = 11, kObjectDelete = 12,
    kAvatarAdd = 13, kAvatarChange = 14, kAvatarDelete = 15, kObjectClick = 16,
    kResult = 17, kUserAttributes = 18, kWorldSetting = 20, kFriends = 21,
    kFriendAdd = 22, kFriendDelete = 24, kSettingsChanged = 25, kTerrainQuery = 26,
    kTerrainNodeSet = 27, kHeartbeat = 28, kObjectGet = 29, kAvatarClick = 30,
    kTeleport = 31, kUrl = 32, kBumpBegin = 33, kBumpEnd = 34, kObjectLoad = 35,
    kTerrainNodeChanged = 36, kJoin = 37, kJoinReply = 38, kStartTls = 39,
    kPermUserSet = 40, kPermSessionSet = 41, kInvite = 42, kInviteReply = 43,
    kPermList = 44, kPermGetMy = 45, kPermGetByUser = 46, kPermGetAll = 47,
};

// Builds one frame; the two length bytes are filled in by frame().
class Writer {
public:
    // Two placeholder bytes for the length, then the type, which counts as part of the body: a new
    // Writer has a bodySize() of 1.
    explicit Writer(uint8_t type) : buf_{0, 0, static_cast<char>(type)} {}
    Writer& u8(uint8_t v) { buf_.push_back(static_cast<char>(v)); return *this; }
    Writer& u16(uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
    Writer& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    Writer& u32(uint32_t v) { return u8(v >> 24).u8((v >> 16) & 0xFF).u8((v >> 8) & 0xFF).u8(v & 0xFF); }
    // Copies the bits rather than converting the value; u32() then fixes the byte order.
    Writer& f32(float v) { uint32_t b; std::memcpy(&b, &v, 4); return u32(b); }
    Writer& f64(double v) {
        uint64_t b; std::memcpy(&b, &v, 8);
        return u32(static_cast<uint32_t>(b >> 32)).u32(static_cast<uint32_t>(b));
    }
    Writer& str(const std::string& s) {
        // Cut so that the length byte and the bytes sent agree: a 300-byte string goes out as 255
        // and its first 255 bytes.
        size_t n = s.size() > 255 ? 255 : s.size();
        u8(static_cast<uint8_t>(n));
        buf_.insert(buf_.end(), s.data(), s.data() + n);
        return *this;
    }
    Writer& lstr(const std::string& s) {
        size_t n = s.size() > 65535 ? 65535 : s.size();
        u16(static_cast<uint16_t>(n));
        buf_.insert(buf_.end(), s.data(), s.data() + n);
        return *this;
    }
    Writer& raw(const void* p, size_t n) {
        auto c = static_cast<const char*>(p);
        buf_.insert(buf_.end(), c, c + n);
        return *this;
    }
    size_t bodySize() const { return buf_.size() - 2; }
    // The whole frame. Bodies over 65,535 bytes cannot be framed; callers keep
    // them smaller, and an oversized one is cut rather than desynchronising.
    std::string frame() const {
        std::string f(buf_.begin(), buf_.end());
        size_t n = f.size() - 2;
        // 65,537 is the two length bytes plus the largest body. Below that nothing is cut: a
        // 300-byte body gets the length bytes 0x01 and 0x2C.
        if (n > 65535) { f.resize(65537); n = 65535; }
        f[0] = static_cast<char>(n >> 8);
        f[1] = static_cast<char>(n & 0xFF);
        return f;
    }

private:
    std::vector<char> buf_;
};

// Reads fields of one body; every read reports whether the field was there.
class Reader {
public:
    // Keeps only pointers, so the bytes must outlive the Reader.
    Reader(const char* p, size_t n) : p_(reinterpret_cast<const uint8_t*>(p)), end_(p_ + n) {}
    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    std::string rest() const { return std::string(reinterpret_cast<const char*>(p_), remaining()); }
    bool u8(uint8_t& v) { if (remaining() < 1) return false; v = *p_++; return true; }
    bool u16(uint16_t& v) {
        if (remaining() < 2) return false;
        v = static_cast<uint16_t>(p_[0] << 8 | p_[1]); p_ += 2; return true;
    }
    bool u32(uint32_t& v) {
        if (remaining() < 4) return false;
        // The casts matter: a byte is promoted to a signed int, and 0x80 or more shifted by 24
        // would not fit one.
        v = uint32_t(p_[0]) << 24 | uint32_t(p_[1]) << 16 | uint32_t(p_[2]) << 8 | p_[3];
        p_ += 4; return true;
    }
    bool i32(int32_t& v) { uint32_t u = 0; if (!u32(u)) return false; v = static_cast<int32_t>(u); return true; }
    bool f32(float& v) { uint32_t u = 0; if (!u32(u)) return false; std::memcpy(&v, &u, 4); return true; }
    bool f64(double& v) {
        // Checked for all eight bytes at once, so neither half can fail after the other was
        // consumed.
        if (remaining() < 8) return false;
        uint32_t hi = 0, lo = 0;
        u32(hi);
        u32(lo);
        uint64_t b = uint64_t(hi) << 32 | lo; std::memcpy(&v, &b, 8); return true;
    }
    bool str(std::string& s) {
        if (remaining() < 1) return false;
        size_t n = p_[0];
        // The length byte is only peeked at until the whole string is known to be there. For the
        // bytes 05 61 62, 3 is less than 6, so the read fails and the position stays on the 05.
        if (remaining() < 1 + n) return false;
        s.assign(reinterpret_cast<const char*>(p_ + 1), n); p_ += 1 + n; return true;
    }
    bool lstr(std::string& s) {
        if (remaining() < 2) return false;
        size_t n = size_t(p_[0]) << 8 | p_[1];
        if (remaining() < 2 + n) return false;
        s.assign(reinterpret_cast<const char*>(p_ + 2), n); p_ += 2 + n; return true;
    }
    bool raw(void* out, size_t n) {
        if (remaining() < n) return false;
        std::memcpy(out, p_, n); p_ += n; return true;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

}  // namespace zeldev
