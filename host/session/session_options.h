// session_options.h: SessionOptions, what one session of a renderer is
// asked to do (the scripted events, the clock's step, the devices' set-up,
// what is kept), and SessionEvent, one scripted event. Every session takes
// the same options: the one on the virtual clock (session_driver.h) and
// the threaded one on the wall clock (threaded_session.h).
// A value type: the caller fills it, the session copies it at construction
// and reads it from its own threads without a lock.
#ifndef KVX_HOST_SESSION_SESSION_OPTIONS_H_
#define KVX_HOST_SESSION_SESSION_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "contract/com_ref.h"
#include "host/device/audio_device.h"
#include "host/device/audio_stream.h"
#include "host/driver/host_timing.h"
#include "host/objects/host_context.h"
#include "host/session/session_control.h"
#include "host/trace/session_tracer.h"
#include "host/trace/trace_writer.h"

namespace kvx {
namespace host {

// One scripted event of a session; times in ms of the stream's time line,
// durations in ms of the session clock.
struct SessionEvent {
  enum class Kind { kSeek, kPause, kStall, kEnd };
  Kind kind;
  uint64_t atMs;
  uint64_t toMs = 0;       // a seek's target
  uint64_t lastingMs = 0;  // how long a pause or a stall lasts

  static SessionEvent Seek(uint64_t at, uint64_t to) { return {Kind::kSeek, at, to, 0}; }
  static SessionEvent Pause(uint64_t at, uint64_t lasting) {
    return {Kind::kPause, at, 0, lasting};
  }
  static SessionEvent Stall(uint64_t at, uint64_t lasting) {
    return {Kind::kStall, at, 0, lasting};
  }
  static SessionEvent End(uint64_t at) { return {Kind::kEnd, at, 0, 0}; }
};

struct SessionOptions {
  std::vector<SessionEvent> events;
  // The clock's step; the devices play this much between two looks at the
  // source.
  uint32_t stepMs = kHostTiming.stepMs;
  // Whether a clock that steps plays the steps in which nothing but the
  // devices' play would happen together with the step before them
  // (SessionCore::QuietSteps): the session is the same either way, only
  // cheaper. False plays every step on its own.
  bool mergeQuietSteps = true;
  uint32_t timeSyncIntervalMs = kHostTiming.timeSyncIntervalMs;
  // The devices' low-water mark.
  uint32_t lowWaterMs = kHostTiming.lowWaterMs;
  // A rebuffer longer than this (session clock) ends the session with an
  // error rather than running on for ever.
  uint64_t rebufferLimitMs = kHostTiming.rebufferLimitMs;
  // The most media the devices may play forward in one session (ms the
  // play position advances past the furthest it had reached, silence
  // included: seeks, replays after a seek back, pauses and rebuffers do not
  // count); 0: no bound. A session that reaches it ends with kFail and a
  // reason naming the bound, so that a file whose times or sizes lie cannot
  // make the host play for days.
  uint64_t maxPlayedMs = 0;
  // For a clock that follows a sound server (pulse_clock.h): how long the
  // server may send nothing while it plays before the session ends.
  uint64_t serverSilenceLimitMs = kHostTiming.serverSilenceLimitMs;
  // The host context to attach with (a test's, with its registry and
  // services); empty: the driver makes a fresh one.
  ComRef<HostContext> context;
  // Called after every step of the clock with the play position, for a
  // player's progress display; on the session's thread, no host lock held.
  std::function<void(uint64_t positionMs)> progress;
  // Called with the progress, for the same display: while the renderer
  // rebuffers, how far the audio written ahead has got towards what it
  // waits for (the devices' low-water mark), 0 to 99; none otherwise.
  std::function<void(std::optional<uint32_t> percent)> buffering;
  // The stream object's rebuffer channel: with false it withholds
  // IMediaStreamAudio, so reports come through IMediaStream.
  bool offerAudioReport = true;
  // When set, every audio stream the renderer opens hands what it plays to
  // this sink as it plays it, with the stream's index (0 for the first; a
  // format change opens a second) and its format, and keeps no recording:
  // SessionResult::streams[i].samples stay empty. Called on the thread that
  // advances the devices, with no host lock held. The samples are valid
  // during the call only, unless `holder` is set: the host buffer they lie
  // in, which nobody changes (SimulatedDevice::RecordingSink).
  std::function<void(size_t stream, const PcmFormat& format, const int16_t* samples,
                     size_t count, IBuffer* holder)>
      recordingSink;
  // With false the devices' write records keep the sizes of the buffers,
  // not copies of their bytes (WriteRecord::bytes stay empty).
  bool keepWriteBytes = true;
  // With false the devices keep no write records and the result no call
  // list (SessionResult::calls): only the counts, for a player's summary.
  bool keepRecords = true;
  // When set, every audio stream the renderer opens plays on a device this
  // makes (the sound server's, say) instead of the simulated one; called
  // inside the renderer's NewAudioStream. The clock must be one that plays
  // such devices (host/session/pulse_clock.h).
  std::function<std::unique_ptr<AudioDevice>()> deviceMaker;
  // Commands from outside while the session runs (a player's keys), taken
  // by the control thread; not owned, outlives the session.
  SessionControl* control = nullptr;
  // When set, the session writes its time line to this trace
  // (host/trace/session_tracer.h), stamped with the session clock; not
  // owned, outlives the session. A renderer call becomes a span there when
  // it really lasts (on the steady clock) `traceCallsOverUs` or longer.
  TraceWriter* trace = nullptr;
  uint64_t traceCallsOverUs = SessionTracer::kCallSpanUs;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SESSION_SESSION_OPTIONS_H_
