// SPDX-License-Identifier: Apache-2.0
// World traffic for the receive benchmarks, and the floor they are held
// against: a loop that only cuts frames out of the same 10,240-byte reads
// where they lie and reads the same fields, with no attributes, events,
// copies or lenient decoding. Both sides fold what they read into a Tally, so a
// benchmark can check that they did the same work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "zel.h"

namespace zelbench {

// Big-endian body builder, as on the wire.
class Wire {
 public:
  explicit Wire(unsigned char type) { bytes_.push_back(static_cast<char>(type)); }
  Wire& u8(unsigned v) {
    bytes_.push_back(static_cast<char>(v & 0xFF));
    return *this;
  }
  Wire& u16(unsigned v) { return u8(v >> 8).u8(v); }
  Wire& i32(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return u8(u >> 24).u8(u >> 16).u8(u >> 8).u8(u);
  }
  Wire& f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return i32(static_cast<std::int32_t>(bits));
  }
  Wire& f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return i32(static_cast<std::int32_t>(bits >> 32)).i32(static_cast<std::int32_t>(bits));
  }
  Wire& str(const std::string& s) {
    u8(static_cast<unsigned>(s.size()));
    bytes_ += s;
    return *this;
  }
  Wire& lstr(const std::string& s) {
    u16(static_cast<unsigned>(s.size()));
    bytes_ += s;
    return *this;
  }
  // With its two length bytes in front.
  std::string frame() const {
    std::string f;
    f += static_cast<char>((bytes_.size() >> 8) & 0xFF);
    f += static_cast<char>(bytes_.size() & 0xFF);
    return f + bytes_;
  }

 private:
  std::string bytes_;
};

inline std::string avatarChange(int session) {
  return Wire(ZEL_MSG_AVATAR_CHANGE)
      .i32(session)
      .f32(1.5f)
      .f32(2.5f)
      .f32(3.5f)
      .f32(10)
      .f32(90)
      .i32(1)
      .str("Walker " + std::to_string(session % 100))
      .frame();
}

inline std::string chatLine(int session) {
  return Wire(ZEL_MSG_CHAT)
      .str("Talker " + std::to_string(session % 100))
      .str("Has anyone seen the lighthouse keeper? He was at the pier a minute ago.")
      .i32(session)
      .u8(0)
      .frame();
}

inline std::string objectRecord(int id, std::size_t dataBytes) {
  return Wire(ZEL_MSG_OBJECT)
      .i32(id)
      .str("pier-plank-long.rwx")
      .str("create sign; activate url")
      .str("the old pier")
      .f32(1)
      .f32(2)
      .f32(3)
      .f32(0)
      .f32(45)
      .f32(0)
      .i32(1700000000)
      .i32(7)
      .u8(1)
      .lstr(std::string(dataBytes, 'd'))
      .f32(90)
      .i32(3)
      .f64(1000.25)
      .f64(2)
      .f64(3000.75)
      .frame();
}

inline std::string terrainAnswer(int tile) {
  Wire w(ZEL_MSG_TERRAIN_QUERY);
  w.i32(-1).i32(0).i32(tile).i32(-tile);
  for (int node = 0; node < 16; ++node) {
    w.i32(node + 1);
    for (int cell = 0; cell < 64; ++cell)
      w.f32(static_cast<float>(cell) * 0.25f).u16(static_cast<unsigned>(cell));
  }
  return w.frame();
}

// About a megabyte of a busy world: many moving avatars, chat, objects
// streaming in as cells load, now and then a terrain tile.
inline std::string mixedTraffic(int* messages) {
  std::string stream;
  int count = 0;
  for (int round = 0; stream.size() < (1u << 20); ++round) {
    for (int i = 0; i < 40; ++i, ++count) stream += avatarChange(round * 40 + i);
    for (int i = 0; i < 10; ++i, ++count) stream += chatLine(round * 10 + i);
    for (int i = 0; i < 40; ++i, ++count)
      stream += objectRecord(round * 40 + i, static_cast<std::size_t>(i * 5 % 120));
    stream += terrainAnswer(round);
    ++count;
  }
  *messages = count;
  return stream;
}

// What both sides fold their fields into; equal tallies, equal work.
struct Tally {
  std::uint64_t sum = 0;
  void add(std::uint64_t v) { sum = sum * 31 + v; }
  void add(double v) { add(static_cast<std::uint64_t>(static_cast<std::int64_t>(v * 4))); }
  void add(const char* s, std::size_t n) {
    add(static_cast<std::uint64_t>(n));
    if (n > 0) add(static_cast<std::uint64_t>(static_cast<unsigned char>(s[n - 1])));
  }
};

// ---------------------------------------------------------------- floor

// A string field as the library hands it out: copied out of the frame, with
// a NUL behind it, so that it outlives the frame. A one-byte length bounds
// it, so fixed storage holds any.
struct Text {
  char bytes[256];
  std::size_t n;
  const char* p() const { return bytes; }
};
// Object data likewise, in storage for the largest.
struct Data {
  std::unique_ptr<char[]> bytes{new char[65535]};
  std::size_t n = 0;
  const char* p() const { return bytes.get(); }
};

struct AvatarFields {
  std::int32_t session, type;
  float x, y, z, pitch, yaw;
  Text name;
};
struct ChatFields {
  Text name, message;
  std::int32_t session;
  std::uint8_t type;
};
struct ObjectFields {
  std::int32_t id, time, owner, session;
  Text model, action, description;
  Data data;
  float x, y, z, rx, ry, rz, angle;
  std::uint8_t type;
  double dx, dy, dz;
};
struct TerrainFields {
  std::int32_t id, tileX, tileZ;
  std::int32_t revision[16];
  zel_terrain_cell_t cells[16][64];
};

// The floor: what any decoder of this stream must do to hand out what the
// library hands out, and nothing more. The "kernel" copies each read
// straight into the decoder's buffer; frames are cut and decoded where they
// lie, and only a frame cut off by the read's end is moved to the front.
// Each message is checked once per run of fixed-width fields and once per
// variable one, then read without further checks; a short message is
// dropped. Strings and data are copied into storage that outlives the
// frame, as the library's attributes do (its interface promises that), but
// with a plain memcpy into fixed storage. No allocation after set-up.
class FloorDecoder {
 public:
  Tally tally;

  FloorDecoder() : buffer_(new char[kCapacity]) {}

  // Room for the next read, as a recv into the reader's own buffer.
  char* space() { return buffer_.get() + end_; }
  static constexpr std::size_t kReadRoom = 10240;
  void received(std::size_t n) {
    end_ += n;
    std::size_t at = 0;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(buffer_.get());
    while (end_ - at >= 2) {
      const std::size_t length = static_cast<std::size_t>(b[at] << 8 | b[at + 1]);
      if (end_ - at - 2 < length) break;
      decode(b + at + 2, length);
      at += 2 + length;
    }
    if (at > 0) {
      std::memmove(buffer_.get(), buffer_.get() + at, end_ - at);
      end_ -= at;
    }
  }

 private:
  // The largest frame with a read behind it.
  static constexpr std::size_t kCapacity = 2 + 65535 + kReadRoom;

  struct Cursor {
    const unsigned char* p;
    const unsigned char* end;
    bool has(std::size_t n) const { return static_cast<std::size_t>(end - p) >= n; }
    std::uint8_t u8() { return *p++; }
    std::uint16_t u16() {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      p += 2;
      return __builtin_bswap16(v);
    }
    std::uint32_t u32() {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      p += 4;
      return __builtin_bswap32(v);
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    float f32() {
      const std::uint32_t bits = u32();
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    double f64() {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      p += 8;
      v = __builtin_bswap64(v);
      double d;
      std::memcpy(&d, &v, 8);
      return d;
    }
    // A field of n bytes, copied, followed by at least `after` more.
    bool bytes(char* out, std::size_t* length, std::size_t n, std::size_t after) {
      if (!has(n + after)) return false;
      std::memcpy(out, p, n);
      *length = n;
      p += n;
      return true;
    }
    // A one-byte length and its bytes, then at least `after` more.
    bool str(Text& out, std::size_t after) {
      if (!has(1) || !bytes(out.bytes, &out.n, *p++, after)) return false;
      out.bytes[out.n] = '\0';
      return true;
    }
  };

  void decode(const unsigned char* body, std::size_t length) {
    Cursor in{body, body + length};
    if (length == 0) return;
    // Folded in a local, as the event handlers do: the checksum is the
    // benchmark's, and must cost the same on both sides.
    Tally t = tally;
    switch (in.u8()) {
      case ZEL_MSG_AVATAR_CHANGE: {
        AvatarFields& a = avatar_;
        if (!in.has(28)) return;
        a.session = in.i32();
        a.x = in.f32();
        a.y = in.f32();
        a.z = in.f32();
        a.pitch = in.f32();
        a.yaw = in.f32();
        a.type = in.i32();
        if (!in.str(a.name, 0)) return;
        t.add(static_cast<std::uint64_t>(a.session));
        t.add(static_cast<double>(a.x + a.y + a.z + a.yaw + a.pitch));
        t.add(static_cast<std::uint64_t>(a.type));
        t.add(a.name.p(), a.name.n);
        break;
      }
      case ZEL_MSG_CHAT: {
        ChatFields& c = chat_;
        if (!in.str(c.name, 1) || !in.str(c.message, 5)) return;
        c.session = in.i32();
        c.type = in.u8();
        t.add(c.name.p(), c.name.n);
        t.add(c.message.p(), c.message.n);
        t.add(static_cast<std::uint64_t>(c.session));
        t.add(static_cast<std::uint64_t>(c.type));
        break;
      }
      case ZEL_MSG_OBJECT: {
        ObjectFields& o = object_;
        if (!in.has(4)) return;
        o.id = in.i32();
        if (!in.str(o.model, 1) || !in.str(o.action, 1) || !in.str(o.description, 35)) return;
        o.x = in.f32();
        o.y = in.f32();
        o.z = in.f32();
        o.rx = in.f32();
        o.ry = in.f32();
        o.rz = in.f32();
        o.time = in.i32();
        o.owner = in.i32();
        o.type = in.u8();
        if (!in.bytes(o.data.bytes.get(), &o.data.n, in.u16(), 32)) return;
        o.angle = in.f32();
        o.session = in.i32();
        o.dx = in.f64();
        o.dy = in.f64();
        o.dz = in.f64();
        t.add(static_cast<std::uint64_t>(o.id));
        t.add(o.model.p(), o.model.n);
        t.add(o.action.p(), o.action.n);
        t.add(o.description.p(), o.description.n);
        t.add(o.dx + o.dy + o.dz + static_cast<double>(o.rx + o.ry + o.rz + o.angle));
        t.add(static_cast<std::uint64_t>(o.time) + static_cast<std::uint64_t>(o.owner) + o.type);
        t.add(o.data.p(), o.data.n);
        t.add(static_cast<std::uint64_t>(o.session));
        break;
      }
      case ZEL_MSG_TERRAIN_QUERY: {
        TerrainFields& f = terrain_;
        constexpr std::size_t kNode = 4 + 64 * 6;
        if (!in.has(16 + 16 * kNode)) return;
        f.id = in.i32();
        in.i32();
        f.tileX = in.i32();
        f.tileZ = in.i32();
        for (int node = 0; node < 16; ++node) {
          f.revision[node] = in.i32();
          for (zel_terrain_cell_t& cell : f.cells[node]) {
            cell.height = in.f32();
            cell.texture = in.u16();
          }
          t.add(static_cast<std::uint64_t>(f.tileX) + static_cast<std::uint64_t>(f.tileZ) +
                static_cast<std::uint64_t>(node) + static_cast<std::uint64_t>(f.revision[node]));
          const char* block = reinterpret_cast<const char*>(f.cells[node]);
          t.add(block, sizeof f.cells[node]);
        }
        break;
      }
      default: return;
    }
    tally = t;
  }

  std::unique_ptr<char[]> buffer_;
  std::size_t end_ = 0;
  AvatarFields avatar_{};
  ChatFields chat_{};
  ObjectFields object_{};
  TerrainFields terrain_{};
};

// ---------------------------------------------------------------- library side

// Event handlers that read the same fields from the attributes.
inline Tally& tallyOf(zel_instance i) { return *static_cast<Tally*>(zel_user_data(i)); }

inline void onAvatarChange(zel_instance i, zel_event_t) {
  Tally& out = tallyOf(i);
  Tally t = out;
  AvatarFields a;
  a.session = zel_int(i, ZEL_AVATAR_SESSION);
  a.x = zel_float(i, ZEL_AVATAR_X);
  a.y = zel_float(i, ZEL_AVATAR_Y);
  a.z = zel_float(i, ZEL_AVATAR_Z);
  a.yaw = zel_float(i, ZEL_AVATAR_YAW);
  a.pitch = zel_float(i, ZEL_AVATAR_PITCH);
  a.type = zel_int(i, ZEL_AVATAR_TYPE);
  const char* name = zel_string(i, ZEL_AVATAR_NAME);
  t.add(static_cast<std::uint64_t>(a.session));
  t.add(static_cast<double>(a.x + a.y + a.z + a.yaw + a.pitch));
  t.add(static_cast<std::uint64_t>(a.type));
  t.add(name, std::strlen(name));
  out = t;
}

inline void onChat(zel_instance i, zel_event_t) {
  Tally& out = tallyOf(i);
  Tally t = out;
  const char* name = zel_string(i, ZEL_AVATAR_NAME);
  const char* message = zel_string(i, ZEL_CHAT_MESSAGE);
  t.add(name, std::strlen(name));
  t.add(message, std::strlen(message));
  t.add(static_cast<std::uint64_t>(zel_int(i, ZEL_AVATAR_SESSION)));
  t.add(static_cast<std::uint64_t>(zel_int(i, ZEL_CHAT_TYPE)));
  out = t;
}

inline void onObject(zel_instance i, zel_event_t) {
  Tally& out = tallyOf(i);
  Tally t = out;
  const char* model = zel_string(i, ZEL_OBJECT_MODEL);
  const char* action = zel_string(i, ZEL_OBJECT_ACTION);
  const char* description = zel_string(i, ZEL_OBJECT_DESCRIPTION);
  int length = 0;
  const char* data = zel_data(i, ZEL_OBJECT_DATA, &length);
  t.add(static_cast<std::uint64_t>(zel_int(i, ZEL_OBJECT_ID)));
  t.add(model, std::strlen(model));
  t.add(action, std::strlen(action));
  t.add(description, std::strlen(description));
  t.add(zel_double(i, ZEL_OBJECT_X) + zel_double(i, ZEL_OBJECT_Y) + zel_double(i, ZEL_OBJECT_Z) +
        static_cast<double>(
            zel_float(i, ZEL_OBJECT_ROTATION_X) + zel_float(i, ZEL_OBJECT_ROTATION_Y) +
            zel_float(i, ZEL_OBJECT_ROTATION_Z) + zel_float(i, ZEL_OBJECT_ROTATION_ANGLE)));
  t.add(static_cast<std::uint64_t>(zel_int(i, ZEL_OBJECT_TIME)) +
        static_cast<std::uint64_t>(zel_int(i, ZEL_OBJECT_OWNER)) +
        static_cast<std::uint64_t>(zel_int(i, ZEL_OBJECT_TYPE)));
  t.add(data, static_cast<std::size_t>(length));
  t.add(static_cast<std::uint64_t>(zel_int(i, ZEL_AVATAR_SESSION)));
  out = t;
}

inline void onTerrainNode(zel_instance i, zel_event_t) {
  Tally& out = tallyOf(i);
  Tally t = out;
  zel_terrain_cell_t cells[64];
  int length = 0;
  const char* data = zel_data(i, ZEL_TERRAIN_NODE_DATA, &length);
  if (length == static_cast<int>(sizeof cells)) std::memcpy(cells, data, sizeof cells);
  t.add(static_cast<std::uint64_t>(zel_int(i, ZEL_TERRAIN_TILE_X)) +
        static_cast<std::uint64_t>(zel_int(i, ZEL_TERRAIN_TILE_Z)) +
        static_cast<std::uint64_t>(zel_int(i, ZEL_TERRAIN_NODE_Z) * 4 +
                                   zel_int(i, ZEL_TERRAIN_NODE_X)) +
        static_cast<std::uint64_t>(zel_int(i, ZEL_TERRAIN_NODE_REVISION)));
  t.add(reinterpret_cast<const char*>(cells), sizeof cells);
  out = t;
}

inline void setReadingHandlers(zel_instance i, Tally* tally) {
  zel_user_data_set(i, tally);
  zel_event_set(i, ZEL_EVENT_AVATAR_CHANGE, onAvatarChange);
  zel_event_set(i, ZEL_EVENT_CHAT, onChat);
  zel_event_set(i, ZEL_EVENT_OBJECT, onObject);
  zel_event_set(i, ZEL_EVENT_TERRAIN_NODE, onTerrainNode);
}

}  // namespace zelbench
