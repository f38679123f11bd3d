// wall_clock.cc: the steady clock under a session, scaled.
#include "host/session/wall_clock.h"

#include "host/session/session_core.h"

namespace kvx {
namespace host {

// Session time is steady wall time since start_ multiplied by scale_; WaitUntil divides by it to
// get a wall deadline.
uint64_t WallClock::NowMs() const {
  // Microseconds keep fractions until after scaling: at scale 20, 1250 us gives 25 ms, not 20.
  const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - start_);
  return static_cast<uint64_t>(static_cast<double>(wall.count()) * scale_ / 1000.0);
}

uint64_t WallClock::NowUs() const {
  const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - start_);
  return static_cast<uint64_t>(static_cast<double>(wall.count()) * scale_);
}

void WallClock::Run(SessionCore& core) { core.RunThreads(); }

void WallClock::WaitUntil(std::unique_lock<SessionMutex>& lock, uint64_t dueMs,
                          const std::function<bool()>& woken) {
  const auto wall = std::chrono::microseconds(
      static_cast<int64_t>(static_cast<double>(dueMs) * 1000.0 / scale_));
  // Returns on `woken` or the deadline without saying which, so callers must look again.
  changed_.wait_until(lock, start_ + wall, woken);
}

}  // namespace host
}  // namespace kvx
