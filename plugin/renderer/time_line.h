// time_line.h: TimeLine, the renderer's record of how far it has written on
// the stream's time line, and the rules that follow from it: which kind of
// write a block gets, when a pump call stops, when a dry audio stream calls
// for a catch-up or a rebuffer, and when a rebuffer is over.
//
// A value held by the renderer; every call runs with the renderer's lock
// held. All times are unsigned 32-bit milliseconds compared by their signed
// difference; kNoTime is none. The time line knows nothing of the host: the
// renderer asks it and then acts (writes, reports the rebuffer).
#ifndef KVX_PLUGIN_RENDERER_TIME_LINE_H_
#define KVX_PLUGIN_RENDERER_TIME_LINE_H_

#include <cstdint>

#include "contract/interfaces.h"
#include "plugin/support/time_ms.h"

namespace kvx {

// What one pump call does.
enum class PumpMode : uint32_t {
  kFillAhead = 0,  // writes blocks until kPumpChunkMs of new audio is written
  kOneBlock = 1,   // writes one block (the catch-up after a dry notification)
};

// One kFillAhead pump call stops once this much new audio has been written,
// so packet and time-sync calls stay short.
constexpr uint32_t kPumpChunkMs = 200;
// Less than this much written audio beyond the device's position counts as
// running dry.
constexpr int32_t kDryMarginMs = 5;

class TimeLine {
 public:
  // The header's preroll and "Delay", ms.
  void SetPreroll(uint32_t preroll) { preroll_ = preroll; }
  void SetDelay(uint32_t delay) { delay_ = delay; }
  uint32_t preroll() const { return preroll_; }
  uint32_t delay() const { return delay_; }

  // End of the furthest audio written; kNoTime before the first write and
  // after a seek.
  uint32_t writtenEnd() const { return writtenEnd_; }
  // Audio must reach this before a rebuffer ends; kNoTime when none runs.
  uint32_t rebufferTarget() const { return rebufferTarget_; }
  bool Rebuffering() const { return rebufferTarget_ != kNoTime; }

  // A seek: nothing is written on the new time line yet.
  void Restart() { writtenEnd_ = kNoTime; }

  // The write kind of a block starting at `start`: a continuation when it
  // starts no more than the rounding tolerance after the written end (or
  // overlaps it), else timed.
  uint32_t WriteKindFor(uint32_t start) const;
  // A block from `start` lasting `durationMs` was written (or counted as
  // written); the written end never moves backwards here.
  void NoteWritten(uint32_t start, uint32_t durationMs);
  // True when a pump call that began with `endAtStart` written must stop
  // after its last write. With nothing written at the start the difference
  // is writtenEnd + 1.
  bool PumpDone(PumpMode mode, uint32_t endAtStart) const;
  // True once the written audio ends after `target` (a catch-up's goal).
  bool Reached(uint32_t target) const { return TimeDiff(target, writtenEnd_) < 0; }

  // A dry notification at device position `t`: the written end moves up to
  // t when the device has played past it by more than the tolerance.
  void NotePlayedTo(uint32_t t);
  // True when a dry notification at `t` calls for a catch-up: the stream is
  // inside the preroll-adjusted window and less than kDryMarginMs of written
  // audio lies beyond t.
  bool NeedsCatchUp(uint32_t t) const;
  // True when a catch-up towards `target` from a notification at `t` must
  // start a rebuffer.
  bool ShouldRebuffer(uint32_t t, uint32_t target, bool starved, bool packetsEnded) const;
  void StartRebuffer(uint32_t target) { rebufferTarget_ = target; }
  void EndRebuffer() { rebufferTarget_ = kNoTime; }
  // True when a rebuffer runs and the written audio has reached its target.
  bool RebufferReached() const {
    return Rebuffering() && !IsBefore(writtenEnd_, rebufferTarget_);
  }

 private:
  uint32_t preroll_ = 0;              // effective preroll, ms
  uint32_t delay_ = 0;                // the header's "Delay", ms
  uint32_t writtenEnd_ = kNoTime;     // see writtenEnd()
  uint32_t rebufferTarget_ = kNoTime; // see rebufferTarget()
};

// The rules are small and run for every block written: inline, so that the
// data path pays no call for them.

inline uint32_t TimeLine::WriteKindFor(uint32_t start) const {
  if (writtenEnd_ != kNoTime && TimeDiff(start, writtenEnd_) <= kRoundingToleranceMs) {
    return kWriteContinuous;
  }
  return kWriteTimed;
}

inline void TimeLine::NoteWritten(uint32_t start, uint32_t durationMs) {
  const uint32_t end = start + durationMs;
  if (writtenEnd_ == kNoTime || IsBefore(writtenEnd_, end)) writtenEnd_ = end;
}

inline bool TimeLine::PumpDone(PumpMode mode, uint32_t endAtStart) const {
  switch (mode) {
    case PumpMode::kOneBlock:
      return true;
    case PumpMode::kFillAhead:
      return writtenEnd_ - endAtStart >= kPumpChunkMs;
  }
  return true;  // unreachable: every mode is listed above
}

inline void TimeLine::NotePlayedTo(uint32_t t) {
  // Within the tolerance the difference is block-time rounding.
  if (writtenEnd_ != kNoTime && TimeDiff(t, writtenEnd_) > kRoundingToleranceMs) writtenEnd_ = t;
}

inline bool TimeLine::NeedsCatchUp(uint32_t t) const {
  const bool pastStartWindow = static_cast<int32_t>(t + preroll_ - delay_) > 0;
  const bool runningDry =
      writtenEnd_ == kNoTime || static_cast<int32_t>(t - writtenEnd_ + kDryMarginMs) > 0;
  return pastStartWindow && runningDry;
}

inline bool TimeLine::ShouldRebuffer(uint32_t t, uint32_t target, bool starved,
                              bool packetsEnded) const {
  // A rebuffer starts only when:
  //   1. the catch-up failed or found no decoded audio (`starved`),
  //   2. more packets are still expected,
  //   3. the stream is past the header's delay, and
  //   4. the written audio still ends before the target.
  return starved && !packetsEnded && !IsBefore(t, delay_) && IsBefore(writtenEnd_, target);
}

}  // namespace kvx

#endif  // KVX_PLUGIN_RENDERER_TIME_LINE_H_
