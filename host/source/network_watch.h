// network_watch.h: NetworkWatch, what bounds every wait on a network
// input: libavformat calls its interrupt callback (Check here) at least
// every 100 ms while a read or a connect blocks, and the input tells it
// when a read begins and ends and of the bytes as they arrive.
//
// Only time spent waiting in a read counts: a reader that does not ask
// (its buffer is full, the listener paused) makes no stall and gives
// nothing up, however long it rests. A stall is seen passively: a read
// that has had no byte for stallMs or more is counted (and its length
// summed) while the callback still answers 0, since an answer of 1 ends an
// MMS-over-HTTP stream for good and ends an HTTP read. A server's normal
// delivery has gaps of about 0.3 s, so the threshold lies above that.
// Giving up is the only reason to answer 1 besides a quit: reads that
// waited giveUpMs together without a whole packet (the header counts as
// one), whatever dribbled in meanwhile, so that a server that sends one
// byte a second is given up as one that sends nothing.
//
// The clock is given (ms on a steady clock), so that tests drive it.
// Threads: Quit from any thread; everything else on the thread that reads
// (the session's packet thread); the counts and stalled() may be read from
// any thread.
#ifndef KVX_HOST_SOURCE_NETWORK_WATCH_H_
#define KVX_HOST_SOURCE_NETWORK_WATCH_H_

#include <atomic>
#include <cstdint>
#include <functional>

namespace kvx {
namespace host {

struct NetworkLimits {
  // A read with no byte for this long is a stall, counted but waited
  // through.
  uint32_t stallMs = 500;
  // Reads that waited this long together without a whole packet: the input
  // is given up.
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

  // The reader waits for the network from ReadBegins to ReadEnds (a read,
  // a connect, a seek's request); nested pairs count as the outer one.
  void ReadBegins();
  void ReadEnds();
  // A new wait for a packet starts: a seek's new request.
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

  // Whether a read waits with no byte for stallMs, as of the last Check.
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
  int depth_ = 0;                  // ReadBegins not yet ended
  uint64_t readSinceMs_ = 0;       // when the read going on began (or last had a packet)
  uint64_t waitedMs_ = 0;          // read time since the last packet, of reads that ended
  uint64_t lastByteMs_ = 0;
  uint64_t stallStartMs_ = 0;      // where the stall going on began
  uint64_t stallCountedMs_ = 0;    // how much of it is in stalledMs_
  std::atomic<bool> stalled_{false};
  std::atomic<uint32_t> stalls_{0};
  std::atomic<uint64_t> stalledMs_{0};
};

// The steady clock in ms, the watch's clock outside the tests.
uint64_t SteadyNowMs();

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SOURCE_NETWORK_WATCH_H_
