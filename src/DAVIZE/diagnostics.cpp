// SPDX-License-Identifier: Apache-2.0
#include "diagnostics.h"

#include <mbedtls/error.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "resolver.h"

namespace davize {

namespace {
// Formats in two passes: the first only measures, the second writes. Each pass consumes its
// va_list, so the measuring one works on a copy. An empty result and a formatting error both give
// an empty string.
std::string format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::vector<char> text(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  return std::string(text.data(), static_cast<std::size_t>(n));
}
}  // namespace

void Diagnostics::emit(int level, const std::string& line) const {
  if (handler_ == nullptr || level > level_) return;
  handler_(context_, level, line.c_str());
}

// With a hook set, emit still drops a line above the hook's level; without one, the line is
// printed whatever its level.
void Diagnostics::report(int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string line = format(fmt, args);
  va_end(args);
  if (handler_ == nullptr) {
    std::printf("%s\n", line.c_str());
    return;
  }
  emit(level, line);
}

void Diagnostics::log(int level, const char* fmt, ...) {
  // Tested before formatting, so an unwanted line costs no allocation.
  if (!wants(level)) return;
  va_list args;
  va_start(args, fmt);
  const std::string line = format(fmt, args);
  va_end(args);
  emit(level, line);
}

// The detail and the count are stored before the hook runs and even when there is none, since
// connectSocket compares the count to see whether a failure was already explained.
void Diagnostics::fail(const std::string& text) {
  detail_ = text;
  ++failures_;
  if (wants(ZEL_LOG_WARNING)) emit(ZEL_LOG_WARNING, text);
}

void reportLine(Diagnostics* diagnostics, int level, const std::string& line) {
  // Passed through "%s" so that a percent sign in the line is not read as a conversion.
  if (diagnostics != nullptr) {
    diagnostics->report(level, "%s", line.c_str());
  } else {
    std::printf("%s\n", line.c_str());
  }
}

std::string describeConnectFailure(const ConnectFailure& failure, const std::string& host,
                                   unsigned short port) {
  char text[1024];
  if (failure.resolverError != 0) {
    const char* reason = resolverErrorText(failure.resolverError);
    // Text beyond 1023 characters is cut, here and in the branches below.
    std::snprintf(text, sizeof text, "name lookup of '%s' failed: %s", host.c_str(), reason);
  } else if (failure.attempts > 1) {
    std::snprintf(text, sizeof text, "connection to %s port %u failed at every address: %s",
                  host.c_str(), static_cast<unsigned>(port), failure.tried.c_str());
  } else if (failure.systemError != 0) {
    std::snprintf(text, sizeof text, "connection to %s port %u failed: %s", host.c_str(),
                  static_cast<unsigned>(port), std::strerror(failure.systemError));
  } else {
    std::snprintf(text, sizeof text, "connection to %s port %u failed", host.c_str(),
                  static_cast<unsigned>(port));
  }
  return text;
}

std::string tlsErrorText(int code) {
  char text[200];
  mbedtls_strerror(code, text, sizeof text);
  char line[260];
  // The code is negated for printing and the sign written by hand: -80 ends as "(-0x0050)".
  std::snprintf(line, sizeof line, "%s (-0x%04X)", text, static_cast<unsigned>(-code));
  return line;
}

}  // namespace davize
