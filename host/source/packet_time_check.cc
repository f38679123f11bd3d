// packet_time_check.cc: plausible packet times.
#include "host/source/packet_time_check.h"

#include <algorithm>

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
                            std::optional<int64_t> afterNext, bool afterGap) {
  missing_ = Missing{};
  Track& track = last_.at(key);
  const std::optional<int64_t>& last = track.time;
  // Neighbours beyond the span do not count, neither for nor against.
  const bool hasNext = next.has_value() && InSpan(*next);
  const bool hasAfterNext = afterNext.has_value() && InSpan(*afterNext);
  const bool alone = !last.has_value() && !hasNext && !hasAfterNext;
  const bool agrees = (last.has_value() && Agree(ms, *last)) || (hasNext && Agree(ms, *next)) ||
                      (hasAfterNext && Agree(ms, *afterNext));
  if (!InSpan(ms) || (!alone && !agrees)) {
    // A damaged packet still takes its place in the spacing: the packet
    // after it is no gap.
    if (track.time && track.spacingMs > 0) track.time = *track.time + track.spacingMs;
    return false;
  }
  CountMissing(track, ms, afterGap);
  track.time = ms;
  return true;
}

void PacketTimeCheck::CountMissing(Track& track, int64_t ms, bool afterGap) {
  if (!track.time) return;
  const int64_t gap = ms - *track.time;
  const int64_t spacing = track.spacingMs;
  if (afterGap && spacing > 0 && gap > kPacketTimeToleranceMs) {
    const int64_t count = (gap + spacing / 2) / spacing - 1;
    missing_ = Missing{static_cast<uint32_t>(std::min<int64_t>(count, kMaxGapPackets)),
                       *track.time, spacing};
    return;
  }
  if (gap <= 0 || gap > kPacketTimeToleranceMs) {
    track.spacingMs = 0;  // a jump: the spacing starts again
    return;
  }
  if (spacing > 0 && 2 * gap > 3 * spacing) {
    const int64_t count = (gap + spacing / 2) / spacing - 1;
    missing_ = Missing{static_cast<uint32_t>(std::min<int64_t>(count, kMaxMissingPackets)),
                       *track.time, spacing};
    return;  // the spacing stays that of the steady run
  }
  track.spacingMs = gap;
}

void PacketTimeCheck::Forget() {
  for (Track& track : last_) track = Track{};
  missing_ = Missing{};
}

}  // namespace host
}  // namespace kvx
