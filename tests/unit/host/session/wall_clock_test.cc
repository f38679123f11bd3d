// wall_clock_test.cc: the wall clock under a threaded session: its time runs
// at the scale it was given, a wait ends when its time falls due on that
// scaled time (not a wall-clock ms later for every session ms), and a
// wake-up ends a wait whose condition then holds.
#include "host/session/wall_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace kvx {
namespace host {
namespace {

using Steady = std::chrono::steady_clock;

TEST(WallClock, TimeRunsAtItsScale) {
  WallClock clock(50.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(clock.NowMs(), 1000u) << "20 wall ms at 50x are at least a second";
}

TEST(WallClock, WaitEndsWhenItsTimeFallsDueOnTheScaledClock) {
  // 2 s of session time at 1000x are 2 ms of wall time.
  WallClock clock(1000.0);
  SessionMutex mutex(true);
  std::unique_lock<SessionMutex> lock(mutex);
  const uint64_t due = clock.NowMs() + 2000;
  const Steady::time_point start = Steady::now();
  clock.WaitUntil(lock, due, [] { return false; });
  EXPECT_GE(clock.NowMs(), due);
  EXPECT_LT(Steady::now() - start, std::chrono::seconds(1))
      << "the wait ran on session ms as if they were wall ms";
  EXPECT_TRUE(lock.owns_lock());
}

TEST(WallClock, WakeEndsAWaitWhoseConditionHolds) {
  WallClock clock;
  SessionMutex mutex(true);
  bool flag = false;
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      std::lock_guard<SessionMutex> guard(mutex);
      flag = true;
    }
    clock.Wake();
  });
  std::unique_lock<SessionMutex> lock(mutex);
  const Steady::time_point start = Steady::now();
  clock.WaitUntil(lock, clock.NowMs() + 60000, [&] { return flag; });
  EXPECT_TRUE(flag);
  EXPECT_LT(Steady::now() - start, std::chrono::seconds(30)) << "the wake-up was missed";
  lock.unlock();
  waker.join();
}

}  // namespace
}  // namespace host
}  // namespace kvx
