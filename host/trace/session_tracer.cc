// session_tracer.cc: the session's tracks and the balance of its spans.
#include "host/trace/session_tracer.h"

#include <chrono>

namespace kvx {
namespace host {

void SessionTracer::NameTracks() {
  if (!writer_) return;
  static const struct {
    int track;
    const char* name;
  } kTracks[] = {
      {kCallerTrack, "caller thread"},   {kPacketTrack, "packet thread"},
      {kSyncTrack, "time-sync thread"},  {kDeviceTrack, "device thread"},
      {kControlTrack, "control thread"},
      {kBufferingTrack, "buffering"},    {kRebufferTrack, "rebuffer"},
      {kSeekTrack, "seek"},              {kPauseTrack, "pause"},
      {kStallTrack, "source stall"},     {kCorkTrack, "sound server cork"},
      {kSourceTrack, "source"},          {kStreamTrack, "audio streams"},
  };
  for (const auto& track : kTracks) writer_->NameTrack(track.track, track.name);
}

uint64_t SessionTracer::SteadyUs() const {
  if (!writer_) return 0;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

void SessionTracer::Call(int track, const char* name, uint64_t startUs, uint64_t steadyStartUs,
                         uint64_t thresholdUs, int64_t first, int64_t result) {
  if (!writer_) return;
  const uint64_t now = SteadyUs();
  const uint64_t lasted = now > steadyStartUs ? now - steadyStartUs : 0;
  if (lasted < thresholdUs) return;
  writer_->Complete(track, name, startUs, lasted,
                    TraceArgs().Add("first", first).Add("result", result));
}

void SessionTracer::Begin(Track track, const char* name, const TraceArgs& args) {
  if (!writer_) return;
  std::lock_guard<std::mutex> guard(mutex_);
  bool& open = open_[track - kBufferingTrack];
  if (open) return;
  open = true;
  writer_->Begin(track, name, args);
}

void SessionTracer::End(Track track) {
  if (!writer_) return;
  std::lock_guard<std::mutex> guard(mutex_);
  bool& open = open_[track - kBufferingTrack];
  if (!open) return;
  open = false;
  writer_->End(track);
}

void SessionTracer::Span(Track track, const char* name, uint64_t durationUs,
                         const TraceArgs& args) {
  if (!writer_) return;
  writer_->Complete(track, name, writer_->NowUs(), durationUs, args);
}

void SessionTracer::Finish() {
  if (!writer_) return;
  for (int track = kBufferingTrack; track <= kCorkTrack; ++track) End(static_cast<Track>(track));
}

}  // namespace host
}  // namespace kvx
