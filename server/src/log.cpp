#include "log.hpp"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "clock.hpp"

namespace zeldev {

int32_t SystemClock::unixSeconds() const { return static_cast<int32_t>(std::time(nullptr)); }

void Log::operator()(const char* fmt, ...) const {
  if (quiet_) return;
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::time_t t = std::time(nullptr);
  char ts[32];
  std::tm local{};
  std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", localtime_r(&t, &local));
  std::fprintf(stderr, "%s zel-devserver: %s\n", ts, line);
}

}  // namespace zeldev
