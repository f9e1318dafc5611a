// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "attributestring.h"
#include "packetreader.h"

namespace davize {

// Incoming messages are decoded leniently: a field that a short body lacks
// reads as the given default (0 or empty) and handling goes on.
struct Lenient {
  PacketReader& reader;

  unsigned char u8(unsigned char fallback = 0) {
    reader.readUInt8(&fallback);
    return fallback;
  }
  unsigned short u16(unsigned short fallback = 0) {
    reader.readUInt16(&fallback);
    return fallback;
  }
  int i32(int fallback = 0) {
    reader.readInt32(&fallback);
    return fallback;
  }
  double f32(double fallback = 0.0) {
    reader.readFloat(&fallback);
    return fallback;
  }
  double f64(double fallback = 0.0) {
    reader.readDouble(&fallback);
    return fallback;
  }
  std::string str() {
    std::string s;
    reader.readString(&s);
    return s;
  }
  std::string lstr() {
    std::string s;
    reader.readLongString(&s);
    return s;
  }
  // Straight into an attribute: a missing field leaves it as it was.
  void intoInt(int& slot) { reader.readInt32(&slot); }
  // Into a string attribute, reusing its storage; a missing field empties it.
  void intoString(AttributeString& slot) {
    if (!reader.readString(&slot)) slot.clear();
  }
  void intoFloat(double& slot) { reader.readFloat(&slot); }
  void intoDouble(double& slot) { reader.readDouble(&slot); }
};

}  // namespace davize
