// SPDX-License-Identifier: Apache-2.0
#include "trace.h"

#include <cstdio>
#include <cstring>

#include "packetreader.h"
#include "zel.h"

namespace davize {

// Turns raw message bodies into one-line text for a log. traceLine writes a head, picks a layout
// string by connection, direction and type, then walks it letter by letter while a single
// PacketReader moves through the body. Whatever the layout does not cover goes to appendHex, so
// unlisted types still show their first bytes. messageName supplies the readable type for both
// traceLine and plainBeforeTls, and falls back to "unknown" rather than null, so callers can use
// the result directly.
const char* messageName(unsigned char type) {
  switch (type) {
    case ZEL_MSG_LOGIN: return "login";
    case ZEL_MSG_ENTER: return "enter";
    case ZEL_MSG_WORLD_LIST: return "world-list";
    case ZEL_MSG_CONSOLE_MESSAGE: return "console-message";
    case ZEL_MSG_CELL: return "cell";
    case ZEL_MSG_OBJECT: return "object";
    case ZEL_MSG_CHAT: return "chat";
    case ZEL_MSG_OBJECT_ADD: return "object-add";
    case ZEL_MSG_OBJECT_CHANGE: return "object-change";
    case ZEL_MSG_OBJECT_DELETE: return "object-delete";
    case ZEL_MSG_AVATAR_ADD: return "avatar-add";
    case ZEL_MSG_AVATAR_CHANGE: return "avatar-change";
    case ZEL_MSG_AVATAR_DELETE: return "avatar-delete";
    case ZEL_MSG_OBJECT_CLICK: return "object-click";
    case ZEL_MSG_TRANSACTION_RESULT: return "transaction-result";
    case ZEL_MSG_USER_ATTRIBUTES: return "user-attributes";
    case ZEL_MSG_WORLD_SETTING: return "world-setting";
    case ZEL_MSG_FRIENDS: return "friends";
    case ZEL_MSG_FRIEND_ADD: return "friend-add";
    case ZEL_MSG_FRIEND_DELETE: return "friend-delete";
    case ZEL_MSG_WORLD_SETTINGS_CHANGED: return "world-settings-changed";
    case ZEL_MSG_TERRAIN_QUERY: return "terrain-query";
    case ZEL_MSG_TERRAIN_NODE_SET: return "terrain-node-set";
    case ZEL_MSG_HEARTBEAT: return "heartbeat";
    case ZEL_MSG_OBJECT_GET: return "object-get";
    case ZEL_MSG_AVATAR_CLICK: return "avatar-click";
    case ZEL_MSG_TELEPORT: return "teleport";
    case ZEL_MSG_URL: return "url";
    case ZEL_MSG_OBJECT_BUMP_BEGIN: return "object-bump-begin";
    case ZEL_MSG_OBJECT_BUMP_END: return "object-bump-end";
    case ZEL_MSG_OBJECT_LOAD: return "object-load";
    case ZEL_MSG_TERRAIN_NODE_CHANGED: return "terrain-node-changed";
    case ZEL_MSG_JOIN: return "join";
    case ZEL_MSG_JOIN_REPLY: return "join-reply";
    case ZEL_MSG_START_TLS: return "start-tls";
    case ZEL_MSG_WORLD_PERMISSION_USER_SET: return "world-permission-user-set";
    case ZEL_MSG_WORLD_PERMISSION_SESSION_SET: return "world-permission-session-set";
    case ZEL_MSG_INVITE: return "invite";
    case ZEL_MSG_INVITE_REPLY: return "invite-reply";
    case ZEL_MSG_WORLD_PERMISSION_LIST: return "world-permission-list";
    case ZEL_MSG_WORLD_PERMISSIONS_GET_MY: return "world-permissions-get-my";
    case ZEL_MSG_WORLD_PERMISSIONS_GET_BY_USER: return "world-permissions-get-by-user";
    case ZEL_MSG_WORLD_PERMISSIONS_GET_ALL: return "world-permissions-get-all";
    default: return "unknown";
  }
}

// Starting from a std::string makes every + a string concatenation, not pointer arithmetic.
// to_string promotes the unsigned char to int, so the type appears as a decimal number, not as a
// character.
std::string plainBeforeTls(const char* connection, unsigned char type) {
  return std::string("a ") + messageName(type) + " message (type " + std::to_string(type) +
         ") arrived in plain on the " + connection +
         " connection before its TLS handshake finished; the connection was closed";
}

namespace {

// Field layouts of the messages whose fields are shown by name of type:
// b u8, w u16, i i32, f f32, d f64, s string, S long string, a four address
// bytes, k a 32-byte session key and p a password string (both masked).
// Anything else, and what a layout leaves, is shown as hex.
const char* layout(bool universe, bool outgoing, unsigned char type) {
  if (universe) {
    switch (type) {
      case ZEL_MSG_LOGIN: return outgoing ? "bspsss" : "bis";
      case ZEL_MSG_ENTER: return outgoing ? "s" : "bkawsbi";
      case ZEL_MSG_TRANSACTION_RESULT: return "ib";
      case ZEL_MSG_WORLD_LIST: return outgoing ? "ii" : "bsi";
      case ZEL_MSG_START_TLS: return "";
      case ZEL_MSG_HEARTBEAT: return "i";
      default: return nullptr;
    }
  }
  switch (type) {
    case ZEL_MSG_LOGIN: return outgoing ? "kss" : "b";
    case ZEL_MSG_START_TLS: return outgoing ? "" : "b";
    case ZEL_MSG_CHAT: return outgoing ? "s" : nullptr;
    case ZEL_MSG_HEARTBEAT: return "i";
    case ZEL_MSG_AVATAR_CHANGE: return outgoing ? "fffffi" : nullptr;
    case ZEL_MSG_URL: return outgoing ? "ibS" : nullptr;
    default: return nullptr;
  }
}

// Dumps at most 64 of the unread bytes, to keep the line short. With 200 left it writes 128 hex
// digits and "..."; with none left it adds nothing, not even the " data=" label.
void appendHex(std::string& out, PacketReader& reader) {
  const std::size_t rest = reader.getRemainingBytes();
  const std::size_t shown = rest < 64 ? rest : 64;
  const char* bytes = reader.take(shown);
  if (bytes == nullptr || shown == 0) return;
  out += " data=";
  char hex[4];
  for (std::size_t k = 0; k < shown; ++k) {
    // Without the cast, a byte such as 0xff could be sign-extended where char is signed, and would
    // print more than two digits.
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(bytes[k]));
    out += hex;
  }
  if (rest > shown) out += "...";
}

// Escapes control bytes so that message text cannot break the trace line: a newline becomes \x0a.
// Quotes and backslashes are escaped too, which keeps the closing quote and the escapes
// unambiguous. Looping over unsigned char lets bytes from 0x80 up, such as UTF-8 sequences, pass
// through unchanged.
void appendText(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
    if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string traceLine(const char* connection, bool outgoing, const char* body, std::size_t length) {
  // Capped because the plain cast would wrap: a length of 65536 would become 0 and the body would
  // look empty. The head still reports the full length.
  PacketReader reader(body, static_cast<unsigned short>(length > 65535 ? 65535 : length));
  unsigned char type = 0;
  const bool typed = reader.readUInt8(&type);
  char head[160];
  std::snprintf(head, sizeof head, "%s %s %s (%d) %zu bytes:", connection, outgoing ? "out" : "in",
                typed ? messageName(type) : "empty", static_cast<int>(type), length);
  std::string out = head;
  if (!typed) return out;
  // Only this exact name selects the universe layouts; any other connection name gets the second
  // table.
  const bool universe = std::strcmp(connection, "universe") == 0;
  const char* fields = layout(universe, outgoing, type);
  // A null or empty layout skips the loop and leaves everything after the type byte to appendHex.
  for (const char* f = fields; f != nullptr && *f != '\0'; ++f) {
    char value[64];
    bool ok = true;
    out += ' ';
    switch (*f) {
      case 'b': {
        unsigned char v = 0;
        ok = reader.readUInt8(&v);
        std::snprintf(value, sizeof value, "%u", v);
        out += value;
        break;
      }
      case 'w': {
        unsigned short v = 0;
        ok = reader.readUInt16(&v);
        std::snprintf(value, sizeof value, "%u", v);
        out += value;
        break;
      }
      case 'i': {
        int v = 0;
        ok = reader.readInt32(&v);
        std::snprintf(value, sizeof value, "%d", v);
        out += value;
        break;
      }
      case 'f': {
        float v = 0;
        ok = reader.readFloat(&v);
        std::snprintf(value, sizeof value, "%g", static_cast<double>(v));
        out += value;
        break;
      }
      case 'a': {
        unsigned char a[4] = {};
        ok = reader.read(a, sizeof a);
        std::snprintf(value, sizeof value, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        out += value;
        break;
      }
      case 'k':
        // The key is consumed though never printed, so the fields after it are read from the right
        // offset.
        ok = reader.take(32) != nullptr;
        out += "key=***";
        break;
      case 'p': {
        std::string secret;
        // Read only to step over it; the text itself never reaches the line.
        ok = reader.readString(&secret);
        out += "password=***";
        break;
      }
      case 's': {
        std::string text;
        ok = reader.readString(&text);
        appendText(out, text);
        break;
      }
      case 'S': {
        std::string text;
        ok = reader.readLongString(&text);
        appendText(out, text);
        break;
      }
      default: break;
    }
    // A field that runs past the body ends the line after its value or mask. Returning before
    // appendHex also keeps the remains of a cut-off key or password out of the hex dump.
    if (!ok) {
      out += "(short)";
      return out;
    }
  }
  appendHex(out, reader);
  return out;
}

}  // namespace davize
