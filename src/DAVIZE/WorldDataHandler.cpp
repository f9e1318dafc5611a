// SPDX-License-Identifier: Apache-2.0
// World message dispatch and the decoding of every incoming world message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "handlers.h"
#include "instance.h"
#include "lenient.h"
#include "socket.h"

namespace davize {

namespace {

// Incoming world messages are decoded here into the instance's shared attribute arrays, and an
// event or callback is then raised so the application can read them. HandleWorldData takes the
// type byte, applies the TLS rule and passes the same reader to the handler for that type, which
// must read fields in wire order. Attributes are stored before the raise, and the next message may
// overwrite them, so they have to be picked up inside the handler. Some messages are decoded
// leniently and raised even when short, others are dropped unless their required fields are
// present. Transaction results and terrain answers also take the matching request record and
// complete its callback.
ZELInstance_& of(void* instance) { return *static_cast<ZELInstance_*>(instance); }

// A long-string field straight from the body into a data attribute. Always
// a buffer, also for no bytes or a missing field: present-but-empty differs
// from none.
void storeData(ZELInstance_& self, int slot, PacketReader& reader) {
  // A length larger than what is left counts as a missing field: with 100 announced and 40 bytes
  // remaining, an empty buffer is stored, not the 40 bytes.
  unsigned short length = 0;
  const char* bytes = reader.readUInt16(&length) ? reader.take(length) : nullptr;
  if (bytes == nullptr) {
    bytes = "";
    length = 0;
  }
  self.data[slot].set(length, bytes);
}

// ---------------------------------------------------------------- objects

void handleObjectRecord(ZELInstance_& self, PacketReader& reader, zel_event_t event) {
  // Serves both object events. The position arrives twice, as floats here and as doubles at the
  // end of the body; both go to the same slots, so the handler sees the doubles when they are
  // present and the floats otherwise.
  Lenient in{reader};
  in.intoInt(self.ints[ZEL_OBJECT_ID]);
  in.intoString(self.strings[ZEL_OBJECT_MODEL]);
  in.intoString(self.strings[ZEL_OBJECT_ACTION]);
  in.intoString(self.strings[ZEL_OBJECT_DESCRIPTION]);
  // Each run of fixed-width fields is checked once when it is whole; a short
  // body takes the field-by-field way, which keeps what it lacks. The
  // stores are written out: as loops they took a quarter of the record's
  // decoding time.
  double* position = &self.floats[ZEL_OBJECT_X];
  // 33 bytes: six floats at 0 to 20, time at 24, owner at 28 and the type byte at 32. Writing
  // through position[0] to position[5] relies on the X to ROTATION_Z attributes being consecutive.
  if (const char* run = reader.take(6 * 4 + 4 + 4 + 1)) {
    position[0] = PacketReader::floatAt(run);
    position[1] = PacketReader::floatAt(run + 4);
    position[2] = PacketReader::floatAt(run + 8);
    position[3] = PacketReader::floatAt(run + 12);
    position[4] = PacketReader::floatAt(run + 16);
    position[5] = PacketReader::floatAt(run + 20);
    self.ints[ZEL_OBJECT_TIME] = PacketReader::int32At(run + 24);
    self.ints[ZEL_OBJECT_OWNER] = PacketReader::int32At(run + 28);
    // Without the cast a type of 200 would turn into -56 where char is signed.
    self.ints[ZEL_OBJECT_TYPE] = static_cast<unsigned char>(run[32]);
  } else {
    // This path depends on a failed take leaving the reader where it was, so that the same bytes
    // can be read again one field at a time.
    for (int n = ZEL_OBJECT_X; n <= ZEL_OBJECT_ROTATION_Z; ++n) in.intoFloat(self.floats[n]);
    in.intoInt(self.ints[ZEL_OBJECT_TIME]);
    in.intoInt(self.ints[ZEL_OBJECT_OWNER]);
    unsigned char type;
    if (reader.readUInt8(&type)) self.ints[ZEL_OBJECT_TYPE] = type;
  }
  storeData(self, ZEL_OBJECT_DATA, reader);
  // The tail is 32 bytes: angle at 0, session at 4 and the three position doubles at 8, 16 and 24.
  if (const char* run = reader.take(4 + 4 + 3 * 8)) {
    self.floats[ZEL_OBJECT_ROTATION_ANGLE] = PacketReader::floatAt(run);
    self.ints[ZEL_AVATAR_SESSION] = PacketReader::int32At(run + 4);
    position[0] = PacketReader::doubleAt(run + 8);
    position[1] = PacketReader::doubleAt(run + 16);
    position[2] = PacketReader::doubleAt(run + 24);
  } else {
    in.intoFloat(self.floats[ZEL_OBJECT_ROTATION_ANGLE]);
    // The session slot is shared with the avatar and chat messages. It is zeroed first so that a
    // record without a session does not report the one left by an earlier message.
    self.ints[ZEL_AVATAR_SESSION] = 0;
    in.intoInt(self.ints[ZEL_AVATAR_SESSION]);
    for (int n = ZEL_OBJECT_X; n <= ZEL_OBJECT_Z; ++n) in.intoDouble(self.floats[n]);
  }
  self.callEvent(event);
  // Cleared only after the event, since the handler reads these strings from the attributes. Text
  // it wants to keep must be copied before it returns.
  self.clearString(ZEL_OBJECT_MODEL);
  self.clearString(ZEL_OBJECT_ACTION);
  self.clearString(ZEL_OBJECT_DESCRIPTION);
}

// Both numbers are zeroed before reading, so a short body raises the event with 0 instead of the
// id or session of an earlier message.
void handleObjectDelete(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  self.ints[ZEL_AVATAR_SESSION] = 0;
  self.ints[ZEL_OBJECT_ID] = 0;
  in.intoInt(self.ints[ZEL_OBJECT_ID]);
  in.intoInt(self.ints[ZEL_AVATAR_SESSION]);
  self.callEvent(ZEL_EVENT_OBJECT_DELETE);
}

void handleObjectClick(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  in.intoInt(self.ints[ZEL_AVATAR_SESSION]);
  self.setString(ZEL_AVATAR_NAME, in.str());
  in.intoInt(self.ints[ZEL_OBJECT_ID]);
  for (int n = ZEL_CLICK_HIT_X; n <= ZEL_CLICK_HIT_Z; ++n) in.intoFloat(self.floats[n]);
  self.callEvent(ZEL_EVENT_OBJECT_CLICK);
}

// All or nothing: both numbers go to locals first, so a body of fewer than 8 bytes raises no event
// and leaves the attributes as they were.
void handleBump(ZELInstance_& self, PacketReader& reader, zel_event_t event) {
  int session = 0;
  int objectId = 0;
  if (!reader.readInt32(&session) || !reader.readInt32(&objectId)) return;
  self.ints[ZEL_AVATAR_SESSION] = session;
  self.ints[ZEL_OBJECT_ID] = objectId;
  self.callEvent(event);
}

// Decodes the object that follows a successful get. The order differs from handleObjectRecord: the
// type comes right after the id, and the angle is read with the other floats before the time. No
// event is raised here; handleTransactionResult calls the callback afterwards.
void readObjectGetRecord(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  in.intoInt(self.ints[ZEL_OBJECT_ID]);
  unsigned char type;
  if (reader.readUInt8(&type)) self.ints[ZEL_OBJECT_TYPE] = type;
  for (int n = ZEL_OBJECT_X; n <= ZEL_OBJECT_ROTATION_ANGLE; ++n) in.intoFloat(self.floats[n]);
  in.intoInt(self.ints[ZEL_OBJECT_TIME]);
  in.intoInt(self.ints[ZEL_OBJECT_OWNER]);
  in.intoString(self.strings[ZEL_OBJECT_MODEL]);
  in.intoString(self.strings[ZEL_OBJECT_ACTION]);
  in.intoString(self.strings[ZEL_OBJECT_DESCRIPTION]);
  storeData(self, ZEL_OBJECT_DATA, reader);
  // Overwrites the float position read above with the double one, as far as the body holds it.
  for (int n = ZEL_OBJECT_X; n <= ZEL_OBJECT_Z; ++n) in.intoDouble(self.floats[n]);
}

// ---------------------------------------------------------------- avatars

// Fields shared by avatar add and change, up to and including the name.
void readAvatarState(ZELInstance_& self, Lenient& in) {
  // Avatar messages carry pitch before yaw. The usual whole message has its
  // fixed-width run checked once.
  if (const char* run = in.reader.take(4 + 5 * 4 + 4)) {
    // The run is 28 bytes: session at 0, five floats at 4 to 20 and the type at 24. The name has a
    // variable length, so it is read separately after the run.
    self.ints[ZEL_AVATAR_SESSION] = PacketReader::int32At(run);
    self.floats[ZEL_AVATAR_X] = PacketReader::floatAt(run + 4);
    self.floats[ZEL_AVATAR_Y] = PacketReader::floatAt(run + 8);
    self.floats[ZEL_AVATAR_Z] = PacketReader::floatAt(run + 12);
    self.floats[ZEL_AVATAR_PITCH] = PacketReader::floatAt(run + 16);
    self.floats[ZEL_AVATAR_YAW] = PacketReader::floatAt(run + 20);
    self.ints[ZEL_AVATAR_TYPE] = PacketReader::int32At(run + 24);
    in.intoString(self.strings[ZEL_AVATAR_NAME]);
    return;
  }
  // Same order as above, for a short body. With 10 bytes the session and X are taken, while Y, Z,
  // pitch and yaw keep their earlier values.
  in.intoInt(self.ints[ZEL_AVATAR_SESSION]);
  in.intoFloat(self.floats[ZEL_AVATAR_X]);
  in.intoFloat(self.floats[ZEL_AVATAR_Y]);
  in.intoFloat(self.floats[ZEL_AVATAR_Z]);
  in.intoFloat(self.floats[ZEL_AVATAR_PITCH]);
  in.intoFloat(self.floats[ZEL_AVATAR_YAW]);
  in.intoInt(self.ints[ZEL_AVATAR_TYPE]);
  in.intoString(self.strings[ZEL_AVATAR_NAME]);
}

// The shared state has to be read first, because it moves the reader to the user id and
// application strings that only an add carries.
void handleAvatarAdd(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  readAvatarState(self, in);
  in.intoInt(self.ints[ZEL_USER_ID]);
  in.intoString(self.strings[ZEL_AVATAR_APPLICATION_NAME]);
  in.intoString(self.strings[ZEL_AVATAR_APPLICATION_VERSION]);
  self.callEvent(ZEL_EVENT_AVATAR_ADD);
  self.clearString(ZEL_AVATAR_NAME);
  self.clearString(ZEL_AVATAR_APPLICATION_NAME);
  self.clearString(ZEL_AVATAR_APPLICATION_VERSION);
}

// Reads nothing after the name, so the user id attribute is left as it was and does not
// necessarily belong to this avatar.
void handleAvatarChange(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  readAvatarState(self, in);
  self.callEvent(ZEL_EVENT_AVATAR_CHANGE);
  self.clearString(ZEL_AVATAR_NAME);
}

void handleAvatarDelete(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  in.intoInt(self.ints[ZEL_AVATAR_SESSION]);
  self.setString(ZEL_AVATAR_NAME, in.str());
  self.callEvent(ZEL_EVENT_AVATAR_DELETE);
  self.clearString(ZEL_AVATAR_NAME);
}

void handleAvatarClick(ZELInstance_& self, PacketReader& reader) {
  // The two sessions are required, the hit position is not: a body of 8 to 19 bytes still raises
  // the event, and the coordinates it lacks keep their earlier values.
  if (reader.getRemainingBytes() < 8) return;
  Lenient in{reader};
  const int clicking = in.i32();
  const int clicked = in.i32();
  for (int n = ZEL_CLICK_HIT_X; n <= ZEL_CLICK_HIT_Z; ++n) in.intoFloat(self.floats[n]);
  self.ints[ZEL_AVATAR_SESSION] = clicking;
  self.ints[ZEL_CLICKED_SESSION] = clicked;
  self.callEvent(ZEL_EVENT_AVATAR_CLICK);
}

void handleTeleport(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  const int session = in.i32();
  const std::string world = in.str();
  // Five floats widened to double, for the consecutive attributes starting at ZEL_TELEPORT_X. The
  // whole body is read before the first attribute is changed.
  double values[5];
  for (double& v : values) v = in.f32();
  self.ints[ZEL_AVATAR_SESSION] = session;
  for (int i = 0; i < 5; ++i) self.floats[ZEL_TELEPORT_X + i] = values[i];
  self.setString(ZEL_TELEPORT_WORLD, world);
  self.callEvent(ZEL_EVENT_TELEPORT);
}

// ---------------------------------------------------------------- text

void handleChat(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  in.intoString(self.strings[ZEL_AVATAR_NAME]);
  in.intoString(self.strings[ZEL_CHAT_MESSAGE]);
  const int session = in.i32();
  const unsigned char type = in.u8();
  self.ints[ZEL_AVATAR_SESSION] = session;
  self.ints[ZEL_CHAT_TYPE] = type;
  // Only type 1 carries the effects and colour bytes. For other types these attributes still hold
  // what an earlier message left, so a handler must look at ZEL_CHAT_TYPE before using them.
  if (type == 1) {
    self.ints[ZEL_CHAT_EFFECTS] = in.u8();
    self.ints[ZEL_CHAT_COLOR_RED] = in.u8();
    self.ints[ZEL_CHAT_COLOR_GREEN] = in.u8();
    self.ints[ZEL_CHAT_COLOR_BLUE] = in.u8();
  }
  self.callEvent(ZEL_EVENT_CHAT);
  self.clearString(ZEL_AVATAR_NAME);
  self.clearString(ZEL_CHAT_MESSAGE);
}

void handleUrl(ZELInstance_& self, PacketReader& reader) {
  int session = 0;
  unsigned char target = 0;
  std::string url;
  // The tests run left to right, which is also the wire order. If one field is missing, no
  // attribute is touched and no event is raised.
  if (!reader.readInt32(&session) || !reader.readUInt8(&target) || !reader.readLongString(&url)) {
    return;
  }
  self.ints[ZEL_URL_TARGET] = target;
  self.ints[ZEL_AVATAR_SESSION] = session;
  self.setString(ZEL_URL, url);
  self.callEvent(ZEL_EVENT_URL);
  self.clearString(ZEL_URL);
}

// ---------------------------------------------------------------- settings

void handleWorldSetting(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  // Key and value are taken in separate statements because each read advances the reader; swapping
  // them would swap the two attributes.
  self.setString(ZEL_WORLD_SETTING_KEY, in.str());
  self.setString(ZEL_WORLD_SETTING_VALUE, in.str());
  self.callEvent(ZEL_EVENT_WORLD_SETTING);
  self.clearString(ZEL_WORLD_SETTING_KEY);
  self.clearString(ZEL_WORLD_SETTING_VALUE);
}

void handlePermissionList(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  // The read must stay although its value is dropped, since it moves the reader on to the count.
  in.i32();  // leading value, not used
  const unsigned char count = in.u8();
  for (int i = 0; i < count; ++i) {
    // The count is only the sender's word: the list ends with the last
    // entry the body holds, so a short frame cannot raise 255 events.
    int id = 0;
    std::string name;
    // Entries before the cut have already been raised: a count of 3 with two whole entries gives
    // two events.
    if (!reader.readInt32(&id) || !reader.readString(&name)) return;
    // Each entry uses the same two attributes, so the application has to collect the list one
    // event at a time.
    self.ints[ZEL_PERMISSION_ID] = id;
    self.setString(ZEL_PERMISSION_NAME, name);
    self.callEvent(ZEL_EVENT_WORLD_PERMISSION);
  }
}

// ---------------------------------------------------------------- cells, terrain

void handleCellEnd(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  self.ints[ZEL_CELL_X] = in.i32();
  self.ints[ZEL_CELL_Z] = in.i32();
  self.ints[ZEL_CELL_REVISION] = in.i32();
  self.ints[ZEL_CELL_STATUS] = in.u8();
  self.callEvent(ZEL_EVENT_CELL_END);
}

// A node's 64 cells (height, texture) from the wire into the interface's
// layout, padding zeroed: an application may hash or compare whole blocks.
void decodeTerrainCells(const char* wire, char* out) {
  // Six bytes are read and eight written per cell, so a node takes 384 bytes from the wire and
  // needs 512 bytes of room at out.
  constexpr std::size_t kCellBytes = 6;
  static_assert(sizeof(zel_terrain_cell_t) == 8 && offsetof(zel_terrain_cell_t, texture) == 4,
                "a cell is a float, a 16-bit texture and two bytes of padding");
  const bool little = Endian::systemIsLittleEndian();
  for (int n = 0; n < 64; ++n, wire += kCellBytes, out += sizeof(zel_terrain_cell_t)) {
    // Both fields are copied with memcpy because wire cells are not aligned: the second starts at
    // byte 6. The height is swapped as an integer and becomes a float only when the application
    // reads the block.
    std::uint32_t height;
    std::uint16_t texture;
    std::memcpy(&height, wire, sizeof height);
    std::memcpy(&texture, wire + sizeof height, sizeof texture);
    height = Endian::swapIfLittle(height);
    texture = Endian::swapIfLittle(texture);
    if (little) {
      // The whole cell in one integer store.
      const std::uint64_t cell = height | static_cast<std::uint64_t>(texture) << 32;
      // The low four bytes are the height, the next two the texture, and the top two stay zero as
      // padding. A height of 1.0 (0x3F800000) with texture 5 gives 0x000000053F800000, stored as
      // 00 00 80 3F 05 00 00 00. The texture is widened before the shift because shifting a 32-bit
      // value by 32 is undefined.
      std::memcpy(out, &cell, sizeof cell);
    } else {
      const std::uint16_t padding = 0;
      std::memcpy(out, &height, sizeof height);
      std::memcpy(out + 4, &texture, sizeof texture);
      std::memcpy(out + 6, &padding, sizeof padding);
    }
  }
}

// The body holds an id, an unused number, the tile position and then up to 16 nodes, X running
// fastest. Each node is a revision, followed by its cells when the revision is not negative. The
// node events come first and the query's callback last, so the callback marks the end of the data.
void handleTerrainAnswer(ZELInstance_& self, PacketReader& reader) {
  Lenient in{reader};
  int id = 0;
  // Too short to name its query: the nodes are still raised, nothing completes.
  const bool haveId = reader.readInt32(&id);
  in.i32();  // not used
  const int tileX = in.i32();
  const int tileZ = in.i32();
  DataEntry& data = self.data[ZEL_TERRAIN_NODE_DATA];
  constexpr std::size_t kBlock = 64 * sizeof(zel_terrain_cell_t);
  static_assert(kBlock == 512, "a node block is 512 bytes");
  bool decodedAny = false;
  for (int nodeZ = 0; nodeZ < 4; ++nodeZ) {
    for (int nodeX = 0; nodeX < 4; ++nodeX) {
      // A body that has ended reads as -1, so the remaining rounds pass without raising events. A
      // negative revision in the body also means that no cells follow for that node.
      const int revision = in.i32(-1);
      if (revision < 0) continue;
      // A whole node, the usual case, is checked once and decoded straight
      // into the attribute. Cells a short body lacks keep the previous
      // node's of this answer (zero for the first).
      if (const char* wire = reader.take(64 * 6)) {
        decodeTerrainCells(wire, data.space(kBlock));
      } else {
        zel_terrain_cell_t block[64];
        // (Unless a handler replaced that block meanwhile.)
        if (decodedAny && data.buffer && data.length == kBlock) {
          std::memcpy(block, data.buffer.get(), kBlock);
        } else {
          std::memset(block, 0, kBlock);
        }
        // Reads that fail leave the cell as prepared above. With 100 bytes left, 16 cells are
        // replaced whole, the next gets only its height, and the other 47 are unchanged.
        for (zel_terrain_cell_t& cell : block) {
          reader.readFloat(&cell.height);
          reader.readUInt16(&cell.texture);
        }
        data.set(kBlock, reinterpret_cast<const char*>(block));
      }
      decodedAny = true;
      // Stored again for each node, tile included, because the handler of the previous node may
      // have written to these attributes.
      self.ints[ZEL_TERRAIN_TILE_X] = tileX;
      self.ints[ZEL_TERRAIN_TILE_Z] = tileZ;
      self.ints[ZEL_TERRAIN_NODE_X] = nodeX;
      self.ints[ZEL_TERRAIN_NODE_Z] = nodeZ;
      self.ints[ZEL_TERRAIN_NODE_REVISION] = revision;
      self.callEvent(ZEL_EVENT_TERRAIN_NODE);
    }
  }
  if (!haveId) return;
  // An id without a record is passed over silently here, whereas handleTransactionResult logs it.
  std::unique_ptr<CallbackInfo> record = self.takeWorldRecord(id);
  if (record) self.callCallback(record->callback, ZEL_RC_SUCCESS, record->reference);
}

void handleNodeChanged(ZELInstance_& self, PacketReader& reader) {
  int tileX = 0, tileZ = 0;
  unsigned char nodeX = 0, nodeZ = 0;
  // All ten bytes are required, so a cut message cannot raise the event with a node position mixed
  // from two messages.
  if (!reader.readInt32(&tileX) || !reader.readInt32(&tileZ) || !reader.readUInt8(&nodeX) ||
      !reader.readUInt8(&nodeZ)) {
    return;
  }
  self.ints[ZEL_TERRAIN_TILE_X] = tileX;
  self.ints[ZEL_TERRAIN_TILE_Z] = tileZ;
  self.ints[ZEL_TERRAIN_NODE_X] = nodeX;
  self.ints[ZEL_TERRAIN_NODE_Z] = nodeZ;
  self.callEvent(ZEL_EVENT_TERRAIN_NODE_CHANGED);
}

// ---------------------------------------------------------------- results

// Server byte -> result code, per request kind; bytes past the end of a row
// give its last value.
struct Translation {
  // Borrowed from one of the constant rows below, not owned. A row needs at least one entry, since
  // translate falls back to the last.
  const int* values;
  int count;
  // With the three entries of kQueryRow, byte 1 gives values[1], and byte 200 gives values[2],
  // which is ZEL_RC_FAILED.
  int translate(unsigned char byte) const { return values[byte < count ? byte : count - 1]; }
};

// The position in a row is the server's byte, so the order of the entries is part of the protocol
// and differs between rows: byte 1 is "not found" here but "not allowed" for setters.
const int kObjectRow[] = {ZEL_RC_SUCCESS, ZEL_RC_NOT_FOUND, ZEL_RC_NOT_ALLOWED,
                          ZEL_RC_OBJECT_REFUSED, ZEL_RC_FAILED};
const int kObjectGetRow[] = {ZEL_RC_SUCCESS, ZEL_RC_OBJECT_GET_REFUSED, ZEL_RC_NOT_FOUND,
                             ZEL_RC_FAILED};
// Ends without ZEL_RC_FAILED, so every byte from 3 up gives ZEL_RC_OBJECT_REFUSED.
const int kObjectLoadRow[] = {ZEL_RC_SUCCESS, ZEL_RC_NOT_FOUND, ZEL_RC_NOT_ALLOWED,
                              ZEL_RC_OBJECT_REFUSED};
const int kSetterRow[] = {ZEL_RC_SUCCESS, ZEL_RC_NOT_ALLOWED, ZEL_RC_NOT_FOUND,
                          ZEL_RC_SETTING_REFUSED, ZEL_RC_FAILED};
const int kQueryRow[] = {ZEL_RC_SUCCESS, ZEL_RC_NOT_ALLOWED, ZEL_RC_FAILED};

// Takes the array by reference so that the compiler supplies its length; adding an entry to a row
// needs no change elsewhere.
template <std::size_t N>
Translation row(const int (&values)[N]) {
  return {values, static_cast<int>(N)};
}

void handleTransactionResult(ZELInstance_& self, PacketReader& reader) {
  int id = 0;
  unsigned char byte = 0;
  // Without its id and result byte a result cannot be matched safely.
  if (!reader.readInt32(&id) || !reader.readUInt8(&byte)) return;
  // Ownership moves here, so the record stays alive through the callback and is freed on return.
  std::unique_ptr<CallbackInfo> record = self.takeWorldRecord(id);
  if (!record) {
    self.diagnostics.report(ZEL_LOG_WARNING, "Unknown transaction ID %d with result %d", id,
                            static_cast<int>(byte));
    return;
  }
  Lenient in{reader};
  // Null when the record is not one for an object request; the pointer borrows from record.
  const ObjectCallbackInfo* object = dynamic_cast<const ObjectCallbackInfo*>(record.get());
  int result = byte;
  switch (record->callback) {
    case ZEL_CALLBACK_OBJECT_ADD:
      result = row(kObjectRow).translate(byte);
      // The id follows the result byte in the reply. It is stored for every result, not only for
      // success.
      self.ints[ZEL_OBJECT_ID] = in.i32();
      break;
    case ZEL_CALLBACK_OBJECT_CHANGE:
    case ZEL_CALLBACK_OBJECT_DELETE:
      result = row(kObjectRow).translate(byte);
      // For a change or delete the id comes from the stored request, not from the reply.
      if (object != nullptr) self.ints[ZEL_OBJECT_ID] = object->objectId;
      break;
    case ZEL_CALLBACK_OBJECT_GET:
      result = row(kObjectGetRow).translate(byte);
      // The object's fields are read only on success; after a refusal the object attributes keep
      // their earlier values.
      if (result == ZEL_RC_SUCCESS) readObjectGetRecord(self, reader);
      break;
    case ZEL_CALLBACK_OBJECT_LOAD:
      result = row(kObjectLoadRow).translate(byte);
      self.ints[ZEL_OBJECT_ID] = in.i32();
      break;
    case ZEL_CALLBACK_WORLD_PERMISSION_USER_SET:
    case ZEL_CALLBACK_WORLD_PERMISSION_SESSION_SET:
    case ZEL_CALLBACK_WORLD_SETTING_SET: result = row(kSetterRow).translate(byte); break;
    case ZEL_CALLBACK_WORLD_PERMISSIONS_GET_MY:
    case ZEL_CALLBACK_WORLD_PERMISSIONS_GET_BY_USER:
    case ZEL_CALLBACK_WORLD_PERMISSIONS_GET_ALL: result = row(kQueryRow).translate(byte); break;
    default: break;  // terrain: the server's byte unchanged
  }
  self.callCallback(record->callback, result, record->reference);
}

}  // namespace

int HandleWorldData(void* instance, PacketReader& reader) {
  ZELInstance_& self = of(instance);
  // Has to exist before any handler runs and last until the return: application code called from
  // below may use zel_destroy, which puts off the deletion while the instance is in use.
  const InstanceUse use(&self);
  unsigned char type = 0;
  reader.readUInt8(&type);
  // On a TLS world, anything but the go-ahead before the handshake finished
  // came in the clear: a forged login reply would complete the enter without
  // TLS, and every request after it would go out in plain.
  const Socket* socket = self.world();
  // Worlds that do not require TLS, or an instance without a world socket, skip this test. A
  // refused message is never decoded.
  if (socket != nullptr && socket->tlsRequired() && socket->tlsState() != TlsState::Established &&
      type != ZEL_MSG_START_TLS) {
    refuseWorldBeforeTls(self, type);
    return 0;
  }
  switch (type) {
    case ZEL_MSG_LOGIN: handleWorldLoginReply(self, reader); break;
    case ZEL_MSG_CELL: handleCellEnd(self, reader); break;
    case ZEL_MSG_OBJECT: handleObjectRecord(self, reader, ZEL_EVENT_OBJECT); break;
    case ZEL_MSG_CHAT: handleChat(self, reader); break;
    case ZEL_MSG_OBJECT_CHANGE: handleObjectRecord(self, reader, ZEL_EVENT_OBJECT_CHANGE); break;
    case ZEL_MSG_OBJECT_DELETE: handleObjectDelete(self, reader); break;
    case ZEL_MSG_AVATAR_ADD: handleAvatarAdd(self, reader); break;
    case ZEL_MSG_AVATAR_CHANGE: handleAvatarChange(self, reader); break;
    case ZEL_MSG_AVATAR_DELETE: handleAvatarDelete(self, reader); break;
    case ZEL_MSG_OBJECT_CLICK: handleObjectClick(self, reader); break;
    case ZEL_MSG_TRANSACTION_RESULT: handleTransactionResult(self, reader); break;
    case ZEL_MSG_WORLD_SETTING: handleWorldSetting(self, reader); break;
    case ZEL_MSG_WORLD_SETTINGS_CHANGED: self.callEvent(ZEL_EVENT_WORLD_SETTINGS_CHANGED); break;
    case ZEL_MSG_TERRAIN_QUERY: handleTerrainAnswer(self, reader); break;
    // Needs no action, but is listed so that it does not reach the warning for unknown types.
    case ZEL_MSG_HEARTBEAT: break;
    case ZEL_MSG_AVATAR_CLICK: handleAvatarClick(self, reader); break;
    case ZEL_MSG_TELEPORT: handleTeleport(self, reader); break;
    case ZEL_MSG_URL: handleUrl(self, reader); break;
    case ZEL_MSG_OBJECT_BUMP_BEGIN: handleBump(self, reader, ZEL_EVENT_OBJECT_BUMP_BEGIN); break;
    case ZEL_MSG_OBJECT_BUMP_END: handleBump(self, reader, ZEL_EVENT_OBJECT_BUMP_END); break;
    case ZEL_MSG_TERRAIN_NODE_CHANGED: handleNodeChanged(self, reader); break;
    case ZEL_MSG_START_TLS: handleWorldGoAhead(self, reader); break;
    case ZEL_MSG_WORLD_PERMISSION_LIST: handlePermissionList(self, reader); break;
    default:
      self.diagnostics.report(ZEL_LOG_WARNING, "Unknown message type: %d", static_cast<int>(type));
      break;
  }
  return 0;
}

}  // namespace davize
