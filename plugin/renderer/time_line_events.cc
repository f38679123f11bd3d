// time_line_events.cc: how the renderer follows the host's time line: time syncs
// pull audio, a seek restarts the format at the seek time, pause and
// buffering change the state, the end of packets lets the format drain, and
// a dry audio stream makes the renderer catch up or ask the host to
// rebuffer.
//
// Under `lock_`: OnTimeSync, OnSeekBegin, OnPause, OnDryNotification from its
// second step, and the rebuffer end of OnPacketsEnd. Without it: OnSeekEnd,
// OnBuffering, OnPlaybackBegin, and the flag of OnPacketsEnd (those fields
// are atomic). Whether the renderer is ready to stream is asked under the
// lock: a sub-stream switch on the packet thread may be replacing the
// audio stream table at that moment.
// OnDryNotification comes from the audio stream's own thread. The rules
// themselves are the TimeLine's; these calls apply them and tell the host.
#include "plugin/renderer/renderer.h"
#include "plugin/support/time_ms.h"

namespace kvx {
namespace {

// Every rebuffer report says that audio is needed; the second value says
// whether it is now available.
constexpr uint32_t kRebufferNeeded = 1;

}  // namespace

Result Renderer::OnTimeSync(uint32_t time) {
  (void)ReportDebugDetail("OTS(%lu)\n", static_cast<unsigned long>(time));
  if (lock_ == nullptr) return kFail;
  MutexGuard guard(*lock_);
  if (!ReadyForStreaming()) return kFail;
  state_ = RendererState::kPlaying;
  // The time itself takes no part: each sync writes about 200 ms.
  (void)PumpAudio(PumpMode::kFillAhead);
  return kOk;
}

Result Renderer::OnSeekBegin(uint32_t /*currentTime*/, uint32_t seekTime) {
  if (lock_ == nullptr) return kFail;
  MutexGuard guard(*lock_);
  if (!ReadyForStreaming()) return kFail;
  streamEnded_ = false;
  packetsEnded_ = false;
  seeking_ = true;
  awaitingPacket_ = true;
  state_ = RendererState::kSeeking;
  timeLine_.Restart();
  if (timeLine_.Rebuffering()) EndRebuffer();
  // After a seek the seek time, not the first packet's, restarts the format.
  format_->startTime = seekTime;
  (void)format_->Reset();
  return kOk;
}

Result Renderer::OnSeekEnd(uint32_t /*currentTime*/, uint32_t /*seekTime*/) {
  seeking_ = false;
  return kOk;
}

Result Renderer::OnPause(uint32_t /*time*/) {
  if (lock_ == nullptr) return kFail;
  MutexGuard guard(*lock_);
  state_ = RendererState::kPaused;
  return kOk;
}

Result Renderer::OnPlaybackBegin(uint32_t /*time*/) { return kOk; }

Result Renderer::OnBuffering(uint32_t /*first*/, uint32_t /*second*/) {
  state_ = RendererState::kBuffering;
  return kOk;
}

Result Renderer::OnPacketsEnd() {
  if (lock_ == nullptr) return kFail;
  packetsEnded_ = true;
  // Returns only after any packet, sync or underflow processing that holds
  // the lock has finished. The rebuffer ends under the lock: a dry
  // notification on the device's thread may be starting one right now, and
  // a look at the target from outside the lock could miss it, leaving the
  // host rebuffering for ever (once the lock is ours, any later
  // notification sees `packetsEnded_` and starts none).
  MutexGuard guard(*lock_);
  if (timeLine_.Rebuffering()) EndRebuffer();
  return kOk;
}

Result Renderer::OnDryNotification(uint32_t t, uint32_t needed) {
  (void)ReportDebug("ODN (%lu,%lu)\n", static_cast<unsigned long>(t),
                    static_cast<unsigned long>(needed));
  if (lock_ == nullptr) return kOk;
  MutexGuard guard(*lock_);
  if (streamEnded_ || !format_) return kOk;
  timeLine_.NotePlayedTo(t);
  if (awaitingPacket_) return kOk;
  if (!timeLine_.NeedsCatchUp(t)) return kOk;

  const uint32_t target = t + needed;
  Result rc = CatchUp(target);
  const bool starved = Failed(rc) || rc == kNoData;
  if (timeLine_.ShouldRebuffer(t, target, starved, packetsEnded_)) {
    StartRebuffer(target);
    return kRebufferStarted;
  }
  return kOk;
}

Result Renderer::CatchUp(uint32_t target) {
  // With nothing written the loop runs.
  while (!timeLine_.Reached(target)) {
    Result rc = PumpAudio(PumpMode::kOneBlock);
    if (rc != kOk) return rc;
  }
  return kOk;
}

void Renderer::StartRebuffer(uint32_t target) {
  if (!audioReportStream_ && !plainStream_) return;  // nobody to tell; no target kept
  timeLine_.StartRebuffer(target);
  ReportRebufferToStream(0);
}

void Renderer::EndRebuffer() {
  timeLine_.EndRebuffer();
  ReportRebufferToStream(1);
}

void Renderer::ReportRebufferToStream(uint32_t available) {
  if (hasAudioReport_ && audioReportStream_) {
    (void)audioReportStream_->ReportAudioRebuffer(kRebufferNeeded, available);
  } else if (plainStream_) {
    (void)plainStream_->ReportRebuffer(kRebufferNeeded, available);
  }
}

}  // namespace kvx
