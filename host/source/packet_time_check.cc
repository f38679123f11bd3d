// packet_time_check.cc: plausible packet times.
#include "host/source/packet_time_check.h"

namespace kvx {
namespace host {
namespace {

bool Agree(int64_t a, int64_t b) {
  return a - b <= kPacketTimeToleranceMs && b - a <= kPacketTimeToleranceMs;
}

}  // namespace

PacketTimeCheck::PacketTimeCheck(size_t subStreams, std::optional<int64_t> durationMs)
    : durationMs_(durationMs), last_(subStreams) {}

bool PacketTimeCheck::InSpan(int64_t ms) const {
  if (ms < -kPacketTimeToleranceMs) return false;
  return !durationMs_ || ms <= *durationMs_ + kPacketTimeToleranceMs;
}

bool PacketTimeCheck::Judge(size_t key, int64_t ms, std::optional<int64_t> next,
                            std::optional<int64_t> afterNext) {
  if (!InSpan(ms)) return false;
  // Neighbours beyond the span do not count, neither for nor against.
  const bool hasNext = next.has_value() && InSpan(*next);
  const bool hasAfterNext = afterNext.has_value() && InSpan(*afterNext);
  std::optional<int64_t>& last = last_.at(key);
  const bool alone = !last.has_value() && !hasNext && !hasAfterNext;
  const bool agrees = (last.has_value() && Agree(ms, *last)) || (hasNext && Agree(ms, *next)) ||
                      (hasAfterNext && Agree(ms, *afterNext));
  if (!alone && !agrees) return false;
  last = ms;
  return true;
}

void PacketTimeCheck::Forget() {
  for (std::optional<int64_t>& last : last_) last.reset();
}

}  // namespace host
}  // namespace kvx
