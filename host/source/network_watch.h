// network_watch.h: NetworkWatch, what bounds every wait on a network
// input: libavformat calls its interrupt callback (Interrupt here) at
// least every 100 ms while a read or a connect blocks, and the read
// callback tells it of the bytes as they arrive.
//
// Two times are kept. A stall is seen passively: no byte for stallMs or
// more is counted (and its length summed) while the callback still answers
// 0, since an answer of 1 ends an MMS-over-HTTP stream for good and ends an
// HTTP read. A server's normal delivery has gaps of about 0.3 s, so the
// threshold lies above that. Giving up is the only reason to answer 1
// besides a quit: no whole packet (the header counts as one) for
// giveUpMs, whatever dribbles in meanwhile, so that a server that sends one
// byte a second is given up as one that sends nothing.
//
// The clock is given (ms on a steady clock), so that tests drive it.
// Threads: Quit from any thread; everything else on the thread that reads
// (the session's packet thread); the counts may be read from any thread.
#ifndef KVX_HOST_SOURCE_NETWORK_WATCH_H_
#define KVX_HOST_SOURCE_NETWORK_WATCH_H_

#include <atomic>
#include <cstdint>
#include <functional>

namespace kvx {
namespace host {

struct NetworkLimits {
  // No byte for this long is a stall, counted but waited through.
  uint32_t stallMs = 500;
  // No whole packet for this long: the input is given up.
  uint32_t giveUpMs = 20000;
  // A dropped connection is tried again this many times, the waits between
  // doubling from the first.
  uint32_t reconnectTries = 4;
  uint32_t firstRetryWaitMs = 250;
};

class NetworkWatch {
 public:
  enum class Verdict { kWait, kQuit, kGiveUp };

  NetworkWatch(const NetworkLimits& limits, std::function<uint64_t()> nowMs);

  // A new wait for a packet starts: at the open and at each reconnect.
  void Restart();
  // `count` bytes arrived (more than 0).
  void BytesArrived(uint64_t count);
  // A whole packet (or the whole header) is in.
  void PacketArrived();
  // From any thread: every wait ends at the next callback.
  void Quit() { quit_.store(true); }
  bool quitting() const { return quit_.load(); }

  // The interrupt callback's judgement: kWait (answer 0) while bytes may
  // still come, kQuit or kGiveUp (answer 1). A give-up stays given.
  Verdict Check();
  Verdict verdict() const { return verdict_; }

  // Whether no byte has come for stallMs as of the last Check.
  bool stalled() const { return stalled_.load(); }
  // Stalls seen, and their time together (a stall still going counts up
  // to the last Check).
  uint32_t stalls() const { return stalls_.load(); }
  uint64_t stalledMs() const { return stalledMs_.load(); }
  const NetworkLimits& limits() const { return limits_; }

 private:
  void EndStall(uint64_t now);

  const NetworkLimits limits_;
  const std::function<uint64_t()> nowMs_;
  std::atomic<bool> quit_{false};
  Verdict verdict_ = Verdict::kWait;
  uint64_t lastByteMs_ = 0;
  uint64_t lastPacketMs_ = 0;
  uint64_t stallStartMs_ = 0;      // the last byte before the stall going on
  uint64_t stallCountedMs_ = 0;    // how much of that stall is in stalledMs_
  std::atomic<bool> stalled_{false};
  std::atomic<uint32_t> stalls_{0};
  std::atomic<uint64_t> stalledMs_{0};
};

// The steady clock in ms, the watch's clock outside the tests.
uint64_t SteadyNowMs();

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SOURCE_NETWORK_WATCH_H_
