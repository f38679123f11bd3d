// network_watch_test.cc: the interrupt callback's judgement on a fake
// clock: when a wait is a stall (counted, waited through), when it is given
// up, that a reader resting between reads is neither, and that a quit from
// another thread ends a wait at once.
#include "host/source/network_watch.h"

#include <cstdint>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace kvx {
namespace host {
namespace {

// What happens at one time of the fake clock, then the callback's look.
struct Step {
  uint64_t atMs;
  uint64_t bytes = 0;   // bytes arriving then
  bool packet = false;  // a whole packet in then
  bool reads = true;    // a read waits from then on (false: the reader rests)
};

struct Case {
  const char* what;
  std::vector<Step> steps;
  NetworkWatch::Verdict last;  // the verdict after the last step
  uint32_t stalls;
  uint64_t stalledMs;
};

const NetworkLimits kLimits = [] {
  NetworkLimits limits;
  limits.stallMs = 500;
  limits.giveUpMs = 20000;
  return limits;
}();

using V = NetworkWatch::Verdict;

const Case kCases[] = {
    {"bytes every 300 ms (a server's normal gaps) are no stall",
     {{300, 100, true}, {600, 100, true}, {900, 100, true}, {1199}}, V::kWait, 0, 0},
    {"499 ms without bytes is no stall yet", {{499}}, V::kWait, 0, 0},
    {"500 ms without bytes is one", {{500}}, V::kWait, 1, 500},
    {"a stall's length runs from the last byte to the next",
     {{100, 10, true}, {700}, {900}, {1300, 10, true}, {1400}}, V::kWait, 1, 1200},
    {"two stalls are counted apart and summed",
     {{600}, {800, 1, true}, {1400}, {2000, 1, true}}, V::kWait, 2, 2000},
    {"no packet for the give-up time gives up", {{19999}, {20000}}, V::kGiveUp, 1, 20000},
    {"a drip of a byte a second is given up like silence",
     {{1000, 1}, {2000, 1}, {5000, 1}, {10000, 1}, {19000, 1}, {20000, 1}, {20001}},
     V::kGiveUp, 0, 0},
    {"a packet now and then keeps a slow stream going",
     {{9000, 1, true}, {18000, 1, true}, {27000, 1, true}, {36000}}, V::kWait, 1, 9000},
    {"a reader that rests (its buffer full, a pause) neither stalls nor gives up",
     {{100, 10, true, false}, {30100, 0, false, false}, {30200}, {30600}}, V::kWait, 0, 0},
    {"only the time reads wait counts towards the give-up",
     {{10000, 0, false, false}, {40000}, {49999}, {50000}}, V::kGiveUp, 2, 20000},
    {"a read that ends without bytes ends its stall",
     {{800, 0, false, false}, {5000, 0, false, false}, {5100, 10, true}}, V::kWait, 1, 800},
};

TEST(NetworkWatchTest, StallsAndGiveUps) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    uint64_t now = 0;
    NetworkWatch watch(kLimits, [&now] { return now; });
    watch.ReadBegins();
    bool reading = true;
    V verdict = V::kWait;
    for (const Step& step : c.steps) {
      now = step.atMs;
      // The callback looks once more before a read ends, as libavformat's
      // wait does every 100 ms.
      if (reading && !step.reads) verdict = watch.Check();
      if (step.bytes > 0) watch.BytesArrived(step.bytes);
      if (step.packet) watch.PacketArrived();
      if (reading != step.reads) step.reads ? watch.ReadBegins() : watch.ReadEnds();
      reading = step.reads;
      verdict = watch.Check();
    }
    EXPECT_EQ(verdict, c.last);
    EXPECT_EQ(watch.stalls(), c.stalls);
    EXPECT_EQ(watch.stalledMs(), c.stalledMs);
  }
}

TEST(NetworkWatchTest, GiveUpStaysUntilARestart) {
  uint64_t now = 0;
  NetworkWatch watch(kLimits, [&now] { return now; });
  watch.ReadBegins();
  now = 20000;
  EXPECT_EQ(watch.Check(), V::kGiveUp);
  watch.BytesArrived(100);  // too late: the read already failed
  EXPECT_EQ(watch.Check(), V::kGiveUp);
  // A reconnect starts a new wait.
  watch.Restart();
  EXPECT_EQ(watch.Check(), V::kWait);
  now = 39999;
  EXPECT_EQ(watch.Check(), V::kWait);
  now = 40000;
  EXPECT_EQ(watch.Check(), V::kGiveUp);
}

TEST(NetworkWatchTest, QuitFromAnotherThreadEndsTheWaitAtTheNextLook) {
  uint64_t now = 0;
  NetworkWatch watch(kLimits, [&now] { return now; });
  watch.ReadBegins();
  EXPECT_EQ(watch.Check(), V::kWait);
  std::thread quitter([&watch] { watch.Quit(); });
  quitter.join();
  // No time passed: the quit alone ends it, and a restart does not undo it.
  EXPECT_EQ(watch.Check(), V::kQuit);
  watch.Restart();
  EXPECT_EQ(watch.Check(), V::kQuit);
  EXPECT_TRUE(watch.quitting());
}

}  // namespace
}  // namespace host
}  // namespace kvx
