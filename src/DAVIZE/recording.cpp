// SPDX-License-Identifier: Apache-2.0
#include "recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "packetreader.h"
#include "trace.h"
#include "zel.h"

namespace davize {

namespace {

// Named field layouts, as the server's recordings name them: "code:name"
// words; b u8, w u16, i i32, f f32, s string, S long string, a four address
// bytes, k a session key and p a password (both masked). outgoing: sent by
// the client. Kinds without one carry only raw.
const char* layout(bool universe, bool outgoing, unsigned char type) {
  // The same message type can have a different layout on each connection, so the connection is
  // looked at first. A null result and an empty one differ: null leaves the fields out of the
  // line, empty writes them as {}.
  if (universe) {
    switch (type) {
      case ZEL_MSG_LOGIN:
        return outgoing ? "b:format s:name p:password s:avatar" : "b:result i:user_id s:avatar";
      case ZEL_MSG_ENTER:
        return outgoing ? "s:world" : "b:result k:key a:address w:port s:host b:tls i:session";
      case ZEL_MSG_START_TLS: return "";
      default: return nullptr;
    }
  }
  // The world connection. A kind whose body holds a key or password must name it here with k or p,
  // since message() masks only along a layout.
  switch (type) {
    case ZEL_MSG_LOGIN: return outgoing ? "k:key s:application s:version" : "b:result";
    case ZEL_MSG_START_TLS: return outgoing ? "" : "b:result";
    case ZEL_MSG_CHAT: return outgoing ? "s:text" : "s:name s:text i:session b:chat_type";
    case ZEL_MSG_AVATAR_CHANGE:
      return outgoing ? "f:x f:y f:z f:pitch f:yaw i:type"
                      : "i:session f:x f:y f:z f:pitch f:yaw i:type s:name";
    case ZEL_MSG_AVATAR_DELETE: return outgoing ? nullptr : "i:session s:name";
    case ZEL_MSG_URL: return "i:session b:frame S:url";
    default: return nullptr;
  }
}

void appendHex(std::string& out, const char* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  // The high half of a byte comes first, so 0x4f gives "4f" and the text is twice as long as the
  // body.
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
}

// A JSON string; bytes that are not UTF-8 become U+FFFD.
void appendJsonString(std::string& out, const std::string& s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7F) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        out += esc;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n == 3) {
      const unsigned char d = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);  // overlong, surrogates
    }
    if (ok && n == 4) {
      const unsigned char d = static_cast<unsigned char>(s[i + 1]);
      // F0 followed by less than 0x90 is an overlong form, and F4 followed by 0x90 or more lies
      // beyond U+10FFFF.
      ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
    }
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\\ufffd";
      // Stepping one byte, not n, lets the next character survive: C3 41 gives U+FFFD and then A.
      ++i;
    }
  }
  out += '"';
}

// Decodes along the layout into fields (a JSON object's members) and the
// body with its secrets blanked: a password's string left empty, a key
// zeroed. False when the body ends before the layout.
bool decode(const char* spec, PacketReader& reader, const char* body, std::string& fields,
            std::string& blanked) {
  const char* p = spec;
  bool first = true;
  while (*p != '\0') {
    const char code = p[0];
    // Skips the letter and its colon; the name then runs to the next space or the end. "b:result
    // k:key" gives b with result, then k with key.
    p += 2;
    const char* end = std::strchr(p, ' ');
    const std::string name(p, end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p));
    p = end != nullptr ? end + 1 : p + name.size();
    // The difference in remaining bytes tells below how much of the body the field used, whatever
    // its type.
    const std::size_t before = reader.getRemainingBytes();
    const char* at = reader.take(0);
    std::string value;
    char number[64];
    bool ok = true;
    switch (code) {
      case 'b': {
        unsigned char v = 0;
        ok = reader.readUInt8(&v);
        std::snprintf(number, sizeof number, "%u", v);
        value = number;
        break;
      }
      case 'w': {
        unsigned short v = 0;
        ok = reader.readUInt16(&v);
        std::snprintf(number, sizeof number, "%u", v);
        value = number;
        break;
      }
      case 'i': {
        int v = 0;
        ok = reader.readInt32(&v);
        std::snprintf(number, sizeof number, "%d", v);
        value = number;
        break;
      }
      case 'f': {
        float v = 0;
        ok = reader.readFloat(&v);
        if (v != v || v - v != 0)
          value = "null";  // JSON has no NaN or infinity
        else {
          // Nine significant digits are enough to read the same float back; 0.1f is written as
          // 0.100000001.
          std::snprintf(number, sizeof number, "%.9g", static_cast<double>(v));
          value = number;
        }
        break;
      }
      case 'a': {
        unsigned char a[4] = {};
        ok = reader.read(a, sizeof a);
        std::snprintf(number, sizeof number, "\"%u.%u.%u.%u\"", a[0], a[1], a[2], a[3]);
        value = number;
        break;
      }
      case 'k':
        ok = reader.take(32) != nullptr;
        value = "\"***\"";
        break;
      case 'p':
      case 's':
      case 'S': {
        // A password is read like any other string, because the reader has to get past it to reach
        // the next field, but its text goes no further than this block.
        std::string text;
        ok = code == 'S' ? reader.readLongString(&text) : reader.readString(&text);
        if (code == 'p')
          value = "\"***\"";
        else
          appendJsonString(value, text);
        break;
      }
      // An unknown letter has no known width, so nothing after it could be placed; it ends the
      // decoding as a short body does.
      default: ok = false; break;
    }
    // The fields decoded so far stay in the caller's string, which is why message() can still
    // write them beside its truncated mark.
    if (!ok) return false;
    if (!first) fields += ',';
    first = false;
    appendJsonString(fields, name);
    fields += ':';
    fields += value;
    const std::size_t used = before - reader.getRemainingBytes();
    // A key is replaced by as many zeros as it had bytes, so the raw body keeps its length there;
    // a password shrinks to a single zero byte. Everything else is copied as it came.
    if (code == 'k')
      blanked.append(32, '\0');
    else if (code == 'p')
      blanked += '\0';
    else
      blanked.append(at != nullptr ? at : body, used);
  }
  return true;
}

}  // namespace

std::unique_ptr<SessionRecording> SessionRecording::create(const char* path, std::string& error) {
  // O_EXCL makes the check and the creation one step, so nothing can appear at the path in
  // between. O_CLOEXEC keeps the descriptor out of programs the process starts.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::string("cannot create the recording ") + path + ": " + std::strerror(errno) +
            (errno == EEXIST ? " (a recording never replaces a file)" : "");
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot reach it. From here on the object owns
  // the descriptor and closes it.
  std::unique_ptr<SessionRecording> r(new SessionRecording(fd));
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // The header line only goes into the buffer; nothing reaches the file before the first flush.
  r->buffer_ = std::string("{\"format\":\"zel-recording\",\"source\":\"client\",\"started\":\"") +
               when + "\",\"version\":1}\n";
  return r;
}

SessionRecording::~SessionRecording() {
  // The buffered lines must go out while the descriptor is still open.
  flush();
  ::close(fd_);
}

void SessionRecording::message(const char* connection, bool outgoing, const char* body,
                               std::size_t length) {
  // After a failed write the recording stays silent for good. The length test also guards the read
  // of the type byte below.
  if (failed_ || length == 0) return;
  const unsigned char type = static_cast<unsigned char>(body[0]);
  if (type == ZEL_MSG_HEARTBEAT) return;
  const bool universe = std::strcmp(connection, "universe") == 0;
  // The steady clock keeps times from running backwards when the system clock is set; only the
  // header holds a calendar time.
  const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - start_)
                           .count();
  char head[160];
  // Time is in milliseconds with three decimals: 1234567 microseconds become 1234.567. The
  // direction is the server's view, so what this client sends is "in".
  std::snprintf(head, sizeof head, "{\"t\":%lld.%03lld,\"conn\":%d,\"on\":\"%s\",\"dir\":\"%s\",",
                us / 1000, us % 1000, universe ? 1 : 2, universe ? "universe" : "world",
                outgoing ? "in" : "out");
  std::string line = head;
  line += "\"kind\":";
  appendJsonString(line, messageName(type));
  line += ",\"type\":" + std::to_string(type);
  // The type byte is not part of a layout, so it is put in by hand and the reader starts one byte
  // later.
  std::string blanked(body, 1);
  bool whole = true;
  const char* spec = layout(universe, outgoing, type);
  bool secret = false;
  if (spec != nullptr) {
    PacketReader reader(body + 1, static_cast<unsigned short>(length - 1));
    std::string fields;
    whole = decode(spec, reader, body + 1, fields, blanked);
    // Judged from the layout and not from what was decoded, since a body cut short may end before
    // its secret field is reached.
    secret = std::strchr(spec, 'k') != nullptr || std::strstr(spec, "p:") != nullptr;
    line += ",\"fields\":{" + fields;
    if (!whole) line += std::string(fields.empty() ? "" : ",") + "\"truncated\":true";
    line += '}';
    const std::size_t rest = reader.getRemainingBytes();
    // Bytes beyond the layout have no field to show them, but are kept in raw.
    if (whole && rest > 0) blanked.append(reader.take(rest), rest);
  } else {
    blanked.assign(body, length);
  }
  // A body whose secret could not be found is not kept at all.
  if (whole || !secret) {
    // A short body without a secret is written as received, because the decoded copy stops at the
    // field that failed.
    if (!whole) blanked.assign(body, length);
    line += ",\"raw\":\"";
    appendHex(line, blanked.data(), blanked.size());
    line += '"';
  }
  line += "}\n";
  buffer_ += line;
  // Bounds the memory held to about 64 KiB plus one line, and saves a system call for each
  // message.
  if (buffer_.size() >= 64 * 1024) flush();
}

void SessionRecording::flush() {
  std::size_t done = 0;
  // write may take only part of the buffer, so the loop goes on from where it stopped; an
  // interrupted call is simply repeated.
  while (!failed_ && done < buffer_.size()) {
    const ssize_t w = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      failed_ = true;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  // Cleared after a failure too: the unwritten lines are dropped, not tried again.
  buffer_.clear();
}

}  // namespace davize
