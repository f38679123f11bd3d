// network_watch.cc: stalls seen, and the give-up, for a network input.
#include "host/source/network_watch.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace kvx {
namespace host {

uint64_t SteadyNowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

NetworkWatch::NetworkWatch(const NetworkLimits& limits, std::function<uint64_t()> nowMs)
    : limits_(limits), nowMs_(std::move(nowMs)) {
  lastByteMs_ = readSinceMs_ = nowMs_();
}

void NetworkWatch::ReadBegins() {
  if (depth_++ > 0) return;
  readSinceMs_ = nowMs_();
}

void NetworkWatch::ReadEnds() {
  if (depth_ == 0 || --depth_ > 0) return;
  const uint64_t now = nowMs_();
  waitedMs_ += now - readSinceMs_;
  if (stalled_.load()) EndStall(now);
}

void NetworkWatch::Restart() {
  const uint64_t now = nowMs_();
  if (stalled_.load()) EndStall(now);
  waitedMs_ = 0;
  readSinceMs_ = lastByteMs_ = now;
  if (verdict_ == Verdict::kGiveUp) verdict_ = Verdict::kWait;
}

void NetworkWatch::EndStall(uint64_t now) {
  stalledMs_.fetch_add(now - stallStartMs_ - stallCountedMs_);
  stallCountedMs_ = 0;
  stalled_.store(false);
}

void NetworkWatch::BytesArrived(uint64_t count) {
  if (count == 0) return;
  const uint64_t now = nowMs_();
  if (stalled_.load()) EndStall(now);
  lastByteMs_ = now;
}

void NetworkWatch::PacketArrived() {
  waitedMs_ = 0;
  readSinceMs_ = nowMs_();
}

NetworkWatch::Verdict NetworkWatch::Check() {
  if (quit_.load()) return verdict_ = Verdict::kQuit;
  if (verdict_ != Verdict::kWait || depth_ == 0) return verdict_;
  const uint64_t now = nowMs_();
  // The silence of this read: since its last byte, or since it began.
  const uint64_t quietSince = std::max(lastByteMs_, readSinceMs_);
  if (now - quietSince >= limits_.stallMs) {
    if (!stalled_.load()) {
      stalled_.store(true);
      stalls_.fetch_add(1);
      stallStartMs_ = quietSince;
      stallCountedMs_ = 0;
    }
    // The stall so far is counted as it goes, so that a give-up (which
    // never sees its end) still reports it.
    const uint64_t sofar = now - stallStartMs_;
    stalledMs_.fetch_add(sofar - stallCountedMs_);
    stallCountedMs_ = sofar;
  }
  if (waitedMs_ + (now - readSinceMs_) >= limits_.giveUpMs) verdict_ = Verdict::kGiveUp;
  return verdict_;
}

}  // namespace host
}  // namespace kvx
