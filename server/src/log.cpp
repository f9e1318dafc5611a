// SPDX-License-Identifier: Apache-2.0
#include "log.hpp"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "clock.hpp"

namespace zeldev {

// Turns a printf-style message into one timestamped line on standard error, and supplies the wall
// clock in seconds. The message is formatted first and escaped second, so bytes that came in
// through an argument are escaped like the rest. escapeForLog walks the line once, copying
// acceptable characters whole and writing the others byte by byte.
int32_t SystemClock::unixSeconds() const { return static_cast<int32_t>(std::time(nullptr)); }

std::string escapeForLog(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  auto hex = [&out](unsigned char b) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[b >> 4];
    out += digits[b & 15];
  };
  size_t i = 0;
  while (i < line.size()) {
    auto b = static_cast<unsigned char>(line[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7f || b == '\\')
        hex(b);
      else
        out += char(b);
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence stays as it is, unless it is a C1
    // control or a line or paragraph separator.
    size_t n = b >= 0xf0 && b <= 0xf4  ? 4
               : b >= 0xe0 && b < 0xf0 ? 3
               : b >= 0xc2 && b < 0xe0 ? 2
                                       : 0;
    // Takes the payload bits of the lead byte: C3 A9 starts with 3, and the loop makes it E9 hex.
    uint32_t cp = n == 2 ? b & 0x1fu : n == 3 ? b & 0x0fu : b & 0x07u;
    bool ok = n != 0 && i + n <= line.size();
    for (size_t k = 1; ok && k < n; ++k) {
      auto c = static_cast<unsigned char>(line[i + k]);
      ok = (c & 0xc0) == 0x80;
      cp = cp << 6 | (c & 0x3fu);
    }
    // Also refuses overlong forms, surrogates and values past 10FFFF hex, which valid UTF-8 does
    // not contain.
    if (ok)
      ok = !(n == 3 && cp < 0x800) && !(n == 4 && (cp < 0x10000 || cp > 0x10ffff)) &&
           !(cp >= 0xd800 && cp <= 0xdfff) && !(cp >= 0x80 && cp <= 0x9f) && cp != 0x2028 &&
           cp != 0x2029;
    if (!ok) {
      // Only one byte is consumed, so a good character right behind a broken lead byte survives.
      hex(b);
      ++i;
      continue;
    }
    out.append(line, i, n);
    i += n;
  }
  return out;
}

void Log::operator()(const char* fmt, ...) const {
  if (quiet_) return;
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut to 1023 bytes, before escaping.
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::time_t t = std::time(nullptr);
  char ts[32];
  std::tm local{};
  std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", localtime_r(&t, &local));
  std::fprintf(stderr, "%s zel-devserver: %s\n", ts, escapeForLog(line).c_str());
}

}  // namespace zeldev
