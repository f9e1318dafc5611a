// SPDX-License-Identifier: Apache-2.0
// Objects, cells and terrain.
#include <cstring>
#include <memory>

#include "api.h"
#include "packetwriter.h"

using davize::CallbackInfo;
using davize::guarded;
using davize::ObjectCallbackInfo;
using davize::PacketWriter;
using davize::ZELInstance_;

namespace {

// Selects the message objectRequest builds. Add and Change share one layout apart from the object
// id; Load has its own.
enum class ObjectRequest { Add, Change, Load };

// The order of the three texts is part of the message layout. objectRequest has already limited
// each to 255 bytes.
void writeTexts(ZELInstance_* self, PacketWriter& writer) {
  writer.writeString(self->strings[ZEL_OBJECT_MODEL].view());
  writer.writeString(self->strings[ZEL_OBJECT_DESCRIPTION].view());
  writer.writeString(self->strings[ZEL_OBJECT_ACTION].view());
}

// Writes a 16-bit length and then the bytes. The cast loses nothing because objectRequest refuses
// data over 65,535 bytes first.
void writeData(ZELInstance_* self, PacketWriter& writer) {
  const davize::DataEntry& data = self->data[ZEL_OBJECT_DATA];
  writer.writeUInt16(static_cast<unsigned short>(data.length));
  writer.write(data.buffer.get(), data.length);
}

// Both ends are included, so equal bounds write one value. The attributes between them must have
// consecutive numbers in wire order.
void writeFloats(ZELInstance_* self, PacketWriter& writer, int first, int last) {
  for (int n = first; n <= last; ++n) writer.writeFloat(static_cast<float>(self->floats[n]));
}

// Repeats the position at double width, since the float fields round it: 16,777,217 becomes
// 16,777,216 as a float.
void writeDoublePosition(ZELInstance_* self, PacketWriter& writer) {
  for (int n = ZEL_OBJECT_X; n <= ZEL_OBJECT_Z; ++n) writer.writeDouble(self->floats[n]);
}

// Builds and sends an add, change or load from the instance's current attributes. All limits are
// checked before the transaction id is consumed, so a refused request leaves no record and no gap
// in the numbering.
int objectRequest(zel_instance instance, ObjectRequest kind) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (self->world() == nullptr) {
    return self->refuse(ZEL_RC_NOT_IN_WORLD,
                        "not in a world (no world connection, or its enter has not completed)");
  }
  for (int n : {ZEL_OBJECT_MODEL, ZEL_OBJECT_DESCRIPTION, ZEL_OBJECT_ACTION}) {
    if (self->strings[n].size() > 255) {
      return self->refuse(ZEL_RC_STRING_TOO_LONG, "an object text is over 255 bytes");
    }
  }
  // The 16-bit data length cannot describe more.
  if (self->data[ZEL_OBJECT_DATA].length > 65535) {
    return self->refuse(ZEL_RC_INVALID_SIZE, "object data over 65,535 bytes");
  }
  return guarded(ZEL_RC_FAILED, [&] {
    // Only peeked here, because the finished message may still prove too large; the number is
    // taken further down, once it fits.
    const int id = self->peekWorldTransactionID();
    PacketWriter writer(64 + self->data[ZEL_OBJECT_DATA].length);
    // Only the low eight bits travel: a type of 257 would be sent as 1.
    const unsigned char type = static_cast<unsigned char>(self->ints[ZEL_OBJECT_TYPE] & 0xFF);
    zel_callback_t callback;
    if (kind == ObjectRequest::Load) {
      callback = ZEL_CALLBACK_OBJECT_LOAD;
      writer.writeUInt8(ZEL_MSG_OBJECT_LOAD);
      writer.writeInt32(id);
      writer.writeUInt8(type);
      // Owner and time appear only in a load; an add or change does not send them.
      writer.writeInt32(self->ints[ZEL_OBJECT_OWNER]);
      writer.writeInt32(self->ints[ZEL_OBJECT_TIME]);
      // A load writes position and the whole rotation in one run. The branch below stops at
      // ROTATION_Z and puts the angle after the data, so the two layouts cannot be merged.
      writeFloats(self, writer, ZEL_OBJECT_X, ZEL_OBJECT_ROTATION_ANGLE);
      writeTexts(self, writer);
      writeData(self, writer);
    } else {
      const bool change = kind == ObjectRequest::Change;
      callback = change ? ZEL_CALLBACK_OBJECT_CHANGE : ZEL_CALLBACK_OBJECT_ADD;
      writer.writeUInt8(change ? ZEL_MSG_OBJECT_CHANGE : ZEL_MSG_OBJECT_ADD);
      writer.writeInt32(id);
      // Only a change names an existing object in the message; an add leaves the id out.
      if (change) writer.writeInt32(self->ints[ZEL_OBJECT_ID]);
      writer.writeUInt8(type);
      writeFloats(self, writer, ZEL_OBJECT_X, ZEL_OBJECT_ROTATION_Z);
      writeTexts(self, writer);
      writeData(self, writer);
      writeFloats(self, writer, ZEL_OBJECT_ROTATION_ANGLE, ZEL_OBJECT_ROTATION_ANGLE);
    }
    // The double position closes all three kinds of message, after the fields that differ.
    writeDoublePosition(self, writer);
    // With the other fields, data near the limit can still overflow the
    // frame: refuse before anything is recorded or sent.
    if (!writer.fits()) {
      return self->refuse(ZEL_RC_INVALID_SIZE,
                          "a message of " + std::to_string(writer.bodySize()) +
                              " bytes is over the 65,535-byte frame limit and was not sent");
    }
    // Consumes the number peeked above. Nothing in between may take a world transaction id, or the
    // message and its record would carry a number that also belongs to another request.
    self->getNextWorldTransactionID();
    return self->recordAndSend(
        ZELInstance_::Link::World,
        std::unique_ptr<CallbackInfo>(new ObjectCallbackInfo(
            id, callback, self->ints[ZEL_REFERENCE_NUMBER], self->ints[ZEL_OBJECT_ID])),
        writer);
  });
}

// Shared by the two bump calls: a type byte and two 32-bit values, 9 bytes in all. It carries no
// transaction id and records no callback.
int objectPair(zel_instance instance, unsigned char type, int first, int second) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (self->world() == nullptr) return ZEL_RC_NOT_IN_WORLD;
  return guarded(ZEL_RC_FAILED, [&] {
    PacketWriter writer(64);
    writer.writeUInt8(type);
    writer.writeInt32(first);
    writer.writeInt32(second);
    return self->sendToWorld(writer);
  });
}

}  // namespace

extern "C" {

int zel_object_add(zel_instance instance) { return objectRequest(instance, ObjectRequest::Add); }
int zel_object_change(zel_instance instance) {
  return objectRequest(instance, ObjectRequest::Change);
}
int zel_object_load(zel_instance instance) { return objectRequest(instance, ObjectRequest::Load); }

// Deletes by the id given, not by the ZEL_OBJECT_ID attribute, and the callback record holds that
// same id. The message has a fixed small size, so the transaction id can be taken at once without
// the peek objectRequest needs.
int zel_object_delete(zel_instance instance, int object_id) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (self->world() == nullptr) return ZEL_RC_NOT_IN_WORLD;
  return guarded(ZEL_RC_FAILED, [&] {
    const int id = self->getNextWorldTransactionID();
    PacketWriter writer(64);
    writer.writeUInt8(ZEL_MSG_OBJECT_DELETE);
    writer.writeInt32(id);
    writer.writeInt32(object_id);
    return self->recordAndSend(
        ZELInstance_::Link::World,
        std::unique_ptr<CallbackInfo>(new ObjectCallbackInfo(
            id, ZEL_CALLBACK_OBJECT_DELETE, self->ints[ZEL_REFERENCE_NUMBER], object_id)),
        writer);
  });
}

// Asks for one object. The transaction id goes into both the message and the callback record,
// which ties the two together.
int zel_object_get(zel_instance instance, int object_id) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (self->world() == nullptr) return ZEL_RC_NOT_IN_WORLD;
  return guarded(ZEL_RC_FAILED, [&] {
    const int id = self->getNextWorldTransactionID();
    PacketWriter writer(64);
    writer.writeUInt8(ZEL_MSG_OBJECT_GET);
    writer.writeInt32(id);
    writer.writeInt32(object_id);
    return self->recordAndSend(ZELInstance_::Link::World, ZEL_CALLBACK_OBJECT_GET, id, writer);
  });
}

// Sends the click without a transaction id or callback record. On the wire the session comes last,
// after the three hit coordinates, unlike in the parameter list.
int zel_object_click(zel_instance instance, int object_id, int session, float hit_x, float hit_y,
                     float hit_z) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (self->world() == nullptr) return ZEL_RC_NOT_IN_WORLD;
  return guarded(ZEL_RC_FAILED, [&] {
    PacketWriter writer(64);
    writer.writeUInt8(ZEL_MSG_OBJECT_CLICK);
    writer.writeInt32(object_id);
    for (float v : {hit_x, hit_y, hit_z}) writer.writeFloat(v);
    writer.writeInt32(session);
    return self->sendToWorld(writer);
  });
}

int zel_object_bump_begin(zel_instance instance, int object_id, int session) {
  return objectPair(instance, ZEL_MSG_OBJECT_BUMP_BEGIN, object_id, session);
}

int zel_object_bump_end(zel_instance instance, int object_id, int session) {
  return objectPair(instance, ZEL_MSG_OBJECT_BUMP_END, object_id, session);
}

// The message is one type byte and three 32-bit values, 1 + 3 * 4 = 13 bytes. It has no
// transaction id, so nothing is recorded for it.
int zel_query_cell_revision(zel_instance instance, int x, int z, int revision) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (self->world() == nullptr) return ZEL_RC_NOT_IN_WORLD;
  return guarded(ZEL_RC_FAILED, [&] {
    PacketWriter writer(13);
    writer.writeUInt8(ZEL_MSG_CELL);
    writer.writeInt32(x);
    writer.writeInt32(z);
    writer.writeInt32(revision);
    return self->sendToWorld(writer);
  });
}

// Asks with revision 0, the same value zel_terrain_query sends when its caller has no revisions.
int zel_query_cell(zel_instance instance, int x, int z) {
  return zel_query_cell_revision(instance, x, z, 0);
}

// Sends a tile position and 16 revisions, first index outermost. A null table sends 16 zeros, so
// the message keeps the same length either way.
int zel_terrain_query(zel_instance instance, int tile_x, int tile_z, const int revision[4][4]) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (self->world() == nullptr) return ZEL_RC_NOT_IN_WORLD;
  return guarded(ZEL_RC_FAILED, [&] {
    const int id = self->getNextWorldTransactionID();
    PacketWriter writer(76);
    writer.writeUInt8(ZEL_MSG_TERRAIN_QUERY);
    writer.writeInt32(id);
    writer.writeInt32(tile_x);
    writer.writeInt32(tile_z);
    // No revisions given: the caller has nothing yet.
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) writer.writeInt32(revision != nullptr ? revision[i][j] : 0);
    }
    return self->recordAndSend(ZELInstance_::Link::World, ZEL_CALLBACK_TERRAIN_QUERY, id, writer);
  });
}

// Sends one node of a tile as 64 cells. The array must hold all 64, since the count is fixed and
// cannot be checked here.
int zel_terrain_node_set(zel_instance instance, int tile_x, int tile_z, int node_x, int node_z,
                         const zel_terrain_cell_t cells[64]) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (self->world() == nullptr) return ZEL_RC_NOT_IN_WORLD;
  // Refused before a transaction id is taken, so a null array leaves the numbering untouched.
  if (cells == nullptr) return ZEL_RC_FAILED;
  return guarded(ZEL_RC_FAILED, [&] {
    const int id = self->getNextWorldTransactionID();
    PacketWriter writer(402);
    writer.writeUInt8(ZEL_MSG_TERRAIN_NODE_SET);
    writer.writeInt32(id);
    writer.writeInt32(tile_x);
    writer.writeInt32(tile_z);
    // Node coordinates travel as single bytes without a range check: 256 would arrive as 0.
    writer.writeUInt8(static_cast<unsigned char>(node_x & 0xFF));
    writer.writeUInt8(static_cast<unsigned char>(node_z & 0xFF));
    writer.writeInt32(0);
    // Each cell is a 4-byte height followed by a 2-byte texture, so the cells take 64 * 6 = 384
    // bytes, in array order.
    for (int k = 0; k < 64; ++k) {
      writer.writeFloat(cells[k].height);
      writer.writeUInt16(cells[k].texture);
    }
    return self->recordAndSend(ZELInstance_::Link::World, ZEL_CALLBACK_TERRAIN_NODE_SET, id,
                               writer);
  });
}

}  // extern "C"
