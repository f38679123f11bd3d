// clock.cc: the wall clock through gettimeofday.
#include "plugin/support/clock.h"

#include <sys/time.h>

namespace kvx {

uint32_t NowMilliseconds() {
  timeval now{};
  gettimeofday(&now, nullptr);
  // Unsigned arithmetic wraps modulo 2^32, which is the value wanted.
  return static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_usec) / 1000u;
}

}  // namespace kvx
