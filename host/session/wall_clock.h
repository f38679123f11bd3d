// wall_clock.h: WallClock, the session clock of a real player: the steady
// clock since the clock was made, scaled by `scale` session ms per wall ms
// (1 is real time; 20 plays the same threads twenty times faster, as the
// stress tests do). The session runs on the core's four threads
// (SessionCore::RunThreads), which wait on this clock; the device thread
// plays the simulated devices by the session time that went by.
#ifndef KVX_HOST_SESSION_WALL_CLOCK_H_
#define KVX_HOST_SESSION_WALL_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "host/session/session_clock.h"

namespace kvx {
namespace host {

class WallClock : public SessionClock {
 public:
  // Real time.
  static constexpr double kRealTime = 1.0;

  // `scale` must be positive; anything else counts as real time.
  explicit WallClock(double scale = kRealTime)
      : scale_(scale > 0 ? scale : kRealTime), start_(Steady::now()) {}

  uint64_t NowMs() const override;
  uint64_t NowUs() const override;
  void Run(SessionCore& core) override;
  void PlayDevices(const std::vector<ComRef<AudioStream>>& streams, uint32_t ms,
                   bool packetsEnded) override {
    PlaySimulatedDevices(streams, ms, packetsEnded);
  }
  bool RunsThreads() const override { return true; }
  void WaitUntil(std::unique_lock<SessionMutex>& lock, uint64_t dueMs,
                 const std::function<bool()>& woken) override;
  void Wake() override { changed_.notify_all(); }

 private:
  using Steady = std::chrono::steady_clock;

  const double scale_;
  const Steady::time_point start_;  // session clock 0
  // Signalled on every change a waiting thread may look for; waited on
  // with the session core's state mutex.
  std::condition_variable_any changed_;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SESSION_WALL_CLOCK_H_
