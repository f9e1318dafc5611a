// SPDX-License-Identifier: Apache-2.0
// World traffic for the receive benchmarks, and the floor they are held
// against: a loop that only cuts frames out of the same 10,240-byte reads
// and reads the same fields into a struct, with no attributes, events or
// lenient decoding. Both sides fold what they read into a Tally, so a
// benchmark can check that they did the same work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

struct AvatarFields {
  std::int32_t session, type;
  float x, y, z, pitch, yaw;
  std::string name;
};
struct ChatFields {
  std::string name, message;
  std::int32_t session;
  std::uint8_t type;
};
struct ObjectFields {
  std::int32_t id, time, owner, session;
  std::string model, action, description;
  float x, y, z, rx, ry, rz, angle;
  std::uint8_t type;
  std::vector<char> data;
  double dx, dy, dz;
};
struct TerrainFields {
  std::int32_t id, tileX, tileZ;
  std::int32_t revision[16];
  zel_terrain_cell_t cells[16][64];
};

// The floor: frames cut in place, fields read with no checks beyond the
// frame's length, into reused structs.
class FloorDecoder {
 public:
  Tally tally;

  void feed(const char* data, std::size_t n) {
    // A frame cut by the read boundary waits in the buffer, as in any reader.
    buffer_.insert(buffer_.end(), data, data + n);
    std::size_t at = 0;
    while (buffer_.size() - at >= 2) {
      const std::size_t length =
          static_cast<std::size_t>(static_cast<unsigned char>(buffer_[at]) << 8 |
                                   static_cast<unsigned char>(buffer_[at + 1]));
      if (buffer_.size() - at - 2 < length) break;
      decode(buffer_.data() + at + 2, length);
      at += 2 + length;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
  }

 private:
  struct Cursor {
    const unsigned char* p;
    const unsigned char* end;
    bool has(std::size_t n) const { return static_cast<std::size_t>(end - p) >= n; }
    std::uint8_t u8() { return has(1) ? *p++ : 0; }
    std::uint16_t u16() {
      if (!has(2)) return 0;
      const std::uint16_t v = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
      p += 2;
      return v;
    }
    std::uint32_t u32() {
      if (!has(4)) return 0;
      const std::uint32_t v = static_cast<std::uint32_t>(p[0]) << 24 |
                              static_cast<std::uint32_t>(p[1]) << 16 |
                              static_cast<std::uint32_t>(p[2]) << 8 | p[3];
      p += 4;
      return v;
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    float f32() {
      const std::uint32_t bits = u32();
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    double f64() {
      const std::uint64_t bits = static_cast<std::uint64_t>(u32()) << 32 | u32();
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
    void str(std::string& out) { bytes(out, u8()); }
    void bytes(std::string& out, std::size_t n) {
      if (!has(n)) n = 0;
      out.assign(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  };

  void decode(const char* body, std::size_t length) {
    Cursor in{reinterpret_cast<const unsigned char*>(body),
              reinterpret_cast<const unsigned char*>(body) + length};
    // Folded in a local, as the event handlers do: the checksum is the
    // benchmark's, and must cost the same on both sides.
    Tally t = tally;
    switch (in.u8()) {
      case ZEL_MSG_AVATAR_CHANGE: {
        AvatarFields& a = avatar_;
        a.session = in.i32();
        a.x = in.f32();
        a.y = in.f32();
        a.z = in.f32();
        a.pitch = in.f32();
        a.yaw = in.f32();
        a.type = in.i32();
        in.str(a.name);
        t.add(static_cast<std::uint64_t>(a.session));
        t.add(static_cast<double>(a.x + a.y + a.z + a.yaw + a.pitch));
        t.add(static_cast<std::uint64_t>(a.type));
        t.add(a.name.data(), a.name.size());
        break;
      }
      case ZEL_MSG_CHAT: {
        ChatFields& c = chat_;
        in.str(c.name);
        in.str(c.message);
        c.session = in.i32();
        c.type = in.u8();
        t.add(c.name.data(), c.name.size());
        t.add(c.message.data(), c.message.size());
        t.add(static_cast<std::uint64_t>(c.session));
        t.add(static_cast<std::uint64_t>(c.type));
        break;
      }
      case ZEL_MSG_OBJECT: {
        ObjectFields& o = object_;
        o.id = in.i32();
        in.str(o.model);
        in.str(o.action);
        in.str(o.description);
        o.x = in.f32();
        o.y = in.f32();
        o.z = in.f32();
        o.rx = in.f32();
        o.ry = in.f32();
        o.rz = in.f32();
        o.time = in.i32();
        o.owner = in.i32();
        o.type = in.u8();
        std::size_t n = in.u16();
        if (!in.has(n)) n = 0;
        const char* raw = reinterpret_cast<const char*>(in.p);
        o.data.assign(raw, raw + n);
        in.p += n;
        o.angle = in.f32();
        o.session = in.i32();
        o.dx = in.f64();
        o.dy = in.f64();
        o.dz = in.f64();
        t.add(static_cast<std::uint64_t>(o.id));
        t.add(o.model.data(), o.model.size());
        t.add(o.action.data(), o.action.size());
        t.add(o.description.data(), o.description.size());
        t.add(o.dx + o.dy + o.dz + static_cast<double>(o.rx + o.ry + o.rz + o.angle));
        t.add(static_cast<std::uint64_t>(o.time) + static_cast<std::uint64_t>(o.owner) + o.type);
        t.add(o.data.data(), o.data.size());
        t.add(static_cast<std::uint64_t>(o.session));
        break;
      }
      case ZEL_MSG_TERRAIN_QUERY: {
        TerrainFields& f = terrain_;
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
      default: break;
    }
    tally = t;
  }

  std::vector<char> buffer_;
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
