// placement.cc: the device's write rules on one stream's time line.
#include "host/device/placement.h"

#include <algorithm>

#include "contract/interfaces.h"

namespace kvx {
namespace host {
namespace {

constexpr int64_t kMsPerSecond = 1000;

}  // namespace

Placement::Placement(uint32_t samplesPerSecond, uint32_t frameBytes, int64_t startFrame)
    : samplesPerSecond_(samplesPerSecond), frameBytes_(frameBytes), playPosition_(startFrame) {}

int64_t Placement::Unwrap(uint32_t time, int64_t nearMs) {
  return nearMs + static_cast<int32_t>(time - static_cast<uint32_t>(nearMs));
}

// A timed block in the same ms as E starts at E, not on top of the frames
// before it: ms to frames rounds down, and E in ms was rounded down too.
PlacementDecision Placement::Decide(uint32_t time, uint32_t kind, uint64_t bytes) const {
  PlacementDecision decision;
  decision.expectedFrame = ExpectedFrame();
  if (bytes % frameBytes_ != 0) {
    decision.outcome = WriteOutcome::kPartialFrame;
    return decision;
  }
  decision.frames = static_cast<int64_t>(bytes / frameBytes_);
  const int64_t expectedMs = FramesToMs(decision.expectedFrame);
  const int64_t at = Unwrap(time, expectedMs);
  int64_t start = decision.expectedFrame;
  if (kind == kWriteContinuous) {
    const int64_t tolerance = kContinuationToleranceMs;
    if (at < expectedMs - tolerance) decision.outcome = WriteOutcome::kOverlap;
    if (at > expectedMs + tolerance) decision.outcome = WriteOutcome::kGap;
  } else if (at < expectedMs) {
    decision.outcome = WriteOutcome::kOverlap;
  } else {
    start = std::max(MsToFrames(at), decision.expectedFrame);
  }
  if (decision.outcome != WriteOutcome::kAccepted) return decision;
  decision.startFrame = start;
  decision.gapFrames = start - decision.expectedFrame;
  return decision;
}

void Placement::Place(const PlacementDecision& decision) {
  if (decision.outcome != WriteOutcome::kAccepted) return;
  writeEnd_ = decision.startFrame + decision.frames;
}

void Placement::PlayTo(int64_t frame) { playPosition_ = std::max(playPosition_, frame); }

void Placement::Drop(int64_t frame) {
  writeEnd_.reset();
  playPosition_ = frame;
}

int64_t Placement::ExpectedFrame() const {
  return writeEnd_ ? std::max(*writeEnd_, playPosition_) : playPosition_;
}

int64_t Placement::Buffered() const {
  if (!writeEnd_ || *writeEnd_ <= playPosition_) return 0;
  return *writeEnd_ - playPosition_;
}

int64_t Placement::FramesToMs(int64_t frames) const {
  // 64 bits hold frames * 1000 for 2^53 frames: 6,000 years at 48 kHz.
  return frames * kMsPerSecond / samplesPerSecond_;
}

int64_t Placement::MsToFrames(int64_t ms) const {
  return ms * samplesPerSecond_ / kMsPerSecond;
}

}  // namespace host
}  // namespace kvx
