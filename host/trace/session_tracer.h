// session_tracer.h: SessionTracer, what a session writes to its trace
// (trace_writer.h): the tracks it names, the spans of the renderer's calls
// on the track of the thread that makes them, the spans of its states
// (buffering, rebuffer, seek, pause, stall, a sound server's corks) each on
// a track of its own, the instants of what happened (on the source's track
// what it delivered, on the audio streams' what the renderer wrote and was
// told), and the counters of each audio stream. Every host of the renderer
// (the session, the element) writes its trace through one.
//
// Off (no writer) every call returns after one test of a pointer. The
// spans of a state are kept balanced: a Begin while one is open and an End
// with none open write nothing, and Finish ends what is still open.
// Safe to call from any thread; it calls nothing but the writer.
#ifndef KVX_HOST_TRACE_SESSION_TRACER_H_
#define KVX_HOST_TRACE_SESSION_TRACER_H_

#include <cstdint>
#include <mutex>
#include <string>

#include "host/trace/trace_writer.h"

namespace kvx {
class IPlugin;

namespace host {

class AudioStream;

// What the trace's metadata says of the stream a host plays.
struct TracedStream {
  std::string process;    // the process's name in the viewer
  TraceArgs identity;     // what names the stream (its file, its element)
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t samplesPerSecond = 0;
  uint32_t bitsPerSecond = 0;
  uint16_t bitsPerSample = 0;
};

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
  // A renderer call is a span on its thread's track when it lasts this
  // long or longer (a host may choose its own threshold).
  static constexpr uint64_t kCallSpanUs = 1000;

  // `writer` (may be null: tracing off) outlives the tracer.
  explicit SessionTracer(TraceWriter* writer) : writer_(writer) {}

  bool on() const { return writer_ != nullptr; }
  TraceWriter* writer() const { return writer_; }

  // Names the tracks; `callerThread` is the name of the thread that sets
  // the renderer up; the session's other threads only with
  // `sessionThreads` (an element makes every call from one thread).
  void NameTracks(const char* callerThread = "caller thread", bool sessionThreads = true);
  // Metadata: the process named after the stream, its labels and the
  // stream's record.
  void DescribeStream(const TracedStream& stream);
  // Metadata: the plug-in's version and description and the preroll it
  // took, when `plugin` describes itself.
  void DescribePlugin(IPlugin* plugin, uint32_t prerollMs);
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
  // Has `stream` (the host's `index`-th audio stream, made at play
  // position `atMs`) tell the trace of its writes and dry notices: the
  // first stream's instant or a format change, each refused write and the
  // write that repairs it, each gap, each dry notice with the renderer's
  // answers. Nothing when off.
  void WatchStream(AudioStream& stream, int64_t index, uint64_t atMs);
  // The counters of the host's `index`-th audio stream once it has a
  // format: what lies written ahead of its play position, what its device
  // holds.
  void StreamCounters(size_t index, const AudioStream& stream);
  // A packet delivered `aheadMs` ahead of the play position (the source's
  // counter), and a lost one at `timeMs` (its instant).
  void Delivered(int64_t aheadMs) {
    if (writer_) writer_->Counter("source", TraceArgs().Add("delivered ahead ms", aheadMs));
  }
  void LostPacket(uint32_t timeMs) {
    if (writer_) writer_->Instant(kSourceTrack, "lost packet", TraceArgs().Add("time ms", timeMs));
  }
  // A codec block the decoder could not decode, with its report.
  void DecoderFailure(const std::string& text) {
    if (writer_) writer_->Instant(kStreamTrack, "decoder failure", TraceArgs().Add("text", text));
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
