// time_line.cc: how the renderer follows the host's time line: time syncs
// pull audio, a seek restarts the format at the seek time, pause and
// buffering change the state, the end of packets lets the format drain, and
// a dry audio stream makes the renderer catch up or ask the host to
// rebuffer.
//
// Under `lock`: OnTimeSync from its pump on, OnSeekBegin, OnPause,
// OnDryNotification from its second step, and the rebuffer end of
// OnPacketsEnd. Without it: OnSeekEnd, OnBuffering, OnPlaybackBegin, the state
// change of OnTimeSync, and the flag of OnPacketsEnd (those fields are
// atomic).
// OnDryNotification comes from the audio stream's own thread.
#include "plugin/renderer/renderer.h"
#include "plugin/support/time_ms.h"

namespace kvx {
namespace {

// A dry notification this far past the written audio means the device has
// played beyond it; within it, the difference is block-time rounding.
constexpr int32_t kPlayedPastToleranceMs = 5;
// Less than this much written audio beyond the device's position counts as
// running dry.
constexpr int32_t kDryMarginMs = 5;

constexpr uint32_t kPumpOneBlock = 1;
constexpr uint32_t kRebufferNeeded = 1;

}  // namespace

Result Renderer::OnTimeSync(uint32_t time) {
  (void)ReportDebugDetail("OTS(%lu)\n", static_cast<unsigned long>(time));
  if (!ReadyForStreaming()) return kFail;
  state = RendererState::Playing;
  MutexGuard guard(*lock);
  // The time itself takes no part: each sync writes about 200 ms.
  (void)PumpAudio(0);
  return kOk;
}

Result Renderer::OnSeekBegin(uint32_t /*currentTime*/, uint32_t seekTime) {
  if (!ReadyForStreaming()) return kFail;
  MutexGuard guard(*lock);
  streamEnded = false;
  packetsEnded = false;
  seeking = true;
  awaitingPacket = true;
  state = RendererState::Seeking;
  writtenEnd = kNoTime;
  if (rebufferTarget != kNoTime) EndRebuffer();
  // After a seek the seek time, not the first packet's, restarts the format.
  format->startTime = seekTime;
  (void)format->Reset();
  return kOk;
}

Result Renderer::OnSeekEnd(uint32_t /*currentTime*/, uint32_t /*seekTime*/) {
  seeking = false;
  return kOk;
}

Result Renderer::OnPause(uint32_t /*time*/) {
  if (lock == nullptr) return kFail;
  MutexGuard guard(*lock);
  state = RendererState::Paused;
  return kOk;
}

Result Renderer::OnPlaybackBegin(uint32_t /*time*/) { return kOk; }

Result Renderer::OnBuffering(uint32_t /*first*/, uint32_t /*second*/) {
  state = RendererState::Buffering;
  return kOk;
}

Result Renderer::OnPacketsEnd() {
  if (lock == nullptr) return kFail;
  packetsEnded = true;
  // Returns only after any packet, sync or underflow processing that holds
  // the lock has finished. The rebuffer ends under the lock: a dry
  // notification on the device's thread may be starting one right now, and
  // a look at the target from outside the lock could miss it, leaving the
  // host rebuffering for ever (once the lock is ours, any later
  // notification sees `packetsEnded` and starts none).
  MutexGuard guard(*lock);
  if (rebufferTarget != kNoTime) EndRebuffer();
  return kOk;
}

Result Renderer::OnDryNotification(uint32_t t, uint32_t needed) {
  (void)ReportDebug("ODN (%lu,%lu)\n", static_cast<unsigned long>(t),
                    static_cast<unsigned long>(needed));
  if (lock == nullptr) return kOk;
  MutexGuard guard(*lock);
  if (streamEnded || !format) return kOk;
  if (writtenEnd != kNoTime && TimeDiff(t, writtenEnd) > kPlayedPastToleranceMs) writtenEnd = t;
  if (awaitingPacket) return kOk;

  // Catch up when the stream is inside the preroll-adjusted window and less
  // than 5 ms of written audio lies beyond t.
  const bool pastStartWindow = static_cast<int32_t>(t + preroll - delay) > 0;
  const bool runningDry =
      writtenEnd == kNoTime || static_cast<int32_t>(t - writtenEnd + kDryMarginMs) > 0;
  if (!pastStartWindow || !runningDry) return kOk;

  const uint32_t target = t + needed;
  Result rc = CatchUp(target);
  // Start a rebuffer only when:
  //   1. the catch-up failed or found no decoded audio,
  //   2. more packets are still expected,
  //   3. the stream is past the header's delay, and
  //   4. the written audio still ends before the target.
  const bool starved = Failed(rc) || rc == kNoData;
  if (starved && !packetsEnded && !IsBefore(t, delay) && IsBefore(writtenEnd, target)) {
    StartRebuffer(target);
    return kRebufferStarted;
  }
  return kOk;
}

Result Renderer::CatchUp(uint32_t target) {
  // With nothing written the difference is target + 1: the loop runs.
  while (TimeDiff(target, writtenEnd) >= 0) {
    Result rc = PumpAudio(kPumpOneBlock);
    if (rc != kOk) return rc;
  }
  return kOk;
}

void Renderer::StartRebuffer(uint32_t target) {
  if (!audioReportStream && !plainStream) return;  // nobody to tell; no target kept
  rebufferTarget = target;
  ReportRebufferToStream(0);
}

void Renderer::EndRebuffer() {
  rebufferTarget = kNoTime;
  ReportRebufferToStream(1);
}

void Renderer::ReportRebufferToStream(uint32_t available) {
  if (hasAudioReport && audioReportStream) {
    (void)audioReportStream->ReportAudioRebuffer(kRebufferNeeded, available);
  } else if (plainStream) {
    (void)plainStream->ReportRebuffer(kRebufferNeeded, available);
  }
}

}  // namespace kvx
