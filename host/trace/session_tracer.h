// session_tracer.h: SessionTracer, what a session writes to its trace
// (trace_writer.h): the tracks it names, the spans of the renderer's calls
// on the track of the thread that makes them, the spans of its states
// (buffering, rebuffer, seek, pause, stall, a sound server's corks) each on
// a track of its own, the instants of what happened (on the source's track
// what it delivered, on the audio streams' what the renderer wrote and was
// told), and the counters of each audio stream.
//
// Off (no writer) every call returns after one test of a pointer. The
// spans of a state are kept balanced: a Begin while one is open and an End
// with none open write nothing, and Finish ends what is still open.
// Safe to call from any thread; it calls nothing but the writer.
#ifndef KVX_HOST_TRACE_SESSION_TRACER_H_
#define KVX_HOST_TRACE_SESSION_TRACER_H_

#include <cstdint>
#include <mutex>

#include "host/trace/trace_writer.h"

namespace kvx {
namespace host {

class SessionTracer {
 public:
  // The tracks, in the order a viewer lists them. The thread tracks follow
  // the session's roles, the caller's first.
  enum Track {
    kCallerTrack = 1, kPacketTrack, kSyncTrack, kDeviceTrack, kControlTrack,
    kBufferingTrack = 10, kRebufferTrack, kSeekTrack, kPauseTrack, kStallTrack, kCorkTrack,
    kSourceTrack = 20, kStreamTrack,
  };
  static constexpr int kStates = kCorkTrack - kBufferingTrack + 1;

  // `writer` (may be null: tracing off) outlives the tracer.
  explicit SessionTracer(TraceWriter* writer) : writer_(writer) {}

  bool on() const { return writer_ != nullptr; }
  TraceWriter* writer() const { return writer_; }

  // Names every track.
  void NameTracks();
  // The time now on the writer's clock, µs; 0 when off.
  uint64_t NowUs() const { return writer_ ? writer_->NowUs() : 0; }
  // The steady clock in µs, for how long a call really took (the session
  // clock stands still in a call offline, and a sound server's moves in
  // whole ms); 0 when off.
  uint64_t SteadyUs() const;
  // A renderer call on `track` that began at `startUs` on the writer's
  // clock and `steadyStartUs` on the steady one, as a span of its real
  // length when that is `thresholdUs` or longer.
  void Call(int track, const char* name, uint64_t startUs, uint64_t steadyStartUs,
            uint64_t thresholdUs, int64_t first, int64_t result);
  // A state's span; `track` one of the state tracks.
  void Begin(Track track, const char* name, const TraceArgs& args = {});
  void End(Track track);
  // A state's span of known length, from now.
  void Span(Track track, const char* name, uint64_t durationUs, const TraceArgs& args = {});
  void Instant(Track track, const char* name, const TraceArgs& args = {}) {
    if (writer_) writer_->Instant(track, name, args);
  }
  void Counter(const char* name, const TraceArgs& args) {
    if (writer_) writer_->Counter(name, args);
  }
  // Ends every state span still open.
  void Finish();

 private:
  TraceWriter* const writer_;
  std::mutex mutex_;
  bool open_[kStates] = {};  // under `mutex_`
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_TRACE_SESSION_TRACER_H_
