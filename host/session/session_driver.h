// session_driver.h: SessionDriver, which plays one stream from a source
// through one renderer, as a media player does, on a virtual clock: single
// thread, deterministic, as fast as the CPU allows.
//
// The call order:
//   AttachHost, OpenStream, OnStreamHeader, OnBuffering, the packets up to
//   the preroll, OnPlaybackBegin; then the clock advances in steps: packets
//   are delivered up to the play position plus the source's lead,
//   OnTimeSync(play position) every 100 ms, the devices play and notify.
//   At the end of the source: OnPacketsEnd, the devices play out what was
//   written, CloseStream, the last Release (and for a loaded plug-in
//   CanUnload2 and the unload).
//
// Two clocks run. The session clock (elapsed) always advances, one step at
// a time; the play position advances with it only while playing: not while
// paused, and not while the renderer rebuffers. Each audio stream's device
// clock starts at the play position when the stream is made (the first at
// the first packet's time), so its recording opens with what it played, not
// with silence before the stream began.
//
// Scripted events, in order, each once, when the play position first
// reaches its time after the one before has happened:
//   seek AT->TO   OnSeekBegin, every device drops what it has not played
//                 and moves to TO, the source seeks, OnSeekEnd; packets
//                 come from TO and the clock goes on from there;
//   pause AT FOR  OnPause; the play position stands still for FOR ms of the
//                 session clock, then OnTimeSync resumes;
//   stall AT FOR  the source delivers nothing for FOR ms of the session
//                 clock (a slow network), which provokes underflow;
//   end AT        the source has nothing after AT: OnPacketsEnd.
// A rebuffer report (1, 0) from the renderer stops the play position; the
// driver tells the renderer it is buffering (OnBuffering), so that the
// packets the source goes on delivering are decoded as they arrive, and
// the clock resumes with an OnTimeSync after the report (1, 1).
//
// Statistics: when the host context answers IRegistry, the driver makes the
// renderer's node there, calls InitStatistics once at the start and
// RefreshStatistics once a second of session time.
//
// One driver runs one session at a time on the caller's thread. It calls
// the renderer with no host lock held; the renderer calls the devices back
// on that same thread.
#ifndef KVX_HOST_SESSION_SESSION_DRIVER_H_
#define KVX_HOST_SESSION_SESSION_DRIVER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/device/audio_stream.h"
#include "host/objects/host_context.h"
#include "host/objects/media_stream.h"
#include "host/loader/plugin_loader.h"
#include "host/objects/registry.h"
#include "host/source/stream_source.h"
#include "plugin/module/com_ref.h"

namespace kvx {
namespace host {

// One scripted event of a session; times in ms of the stream's time line,
// durations in ms of the session clock.
struct SessionEvent {
  enum class Kind { kSeek, kPause, kStall, kEnd };
  Kind kind;
  uint64_t atMs;
  uint64_t toOrForMs;  // the seek target, or how long a pause or stall lasts

  static SessionEvent Seek(uint64_t at, uint64_t to) { return {Kind::kSeek, at, to}; }
  static SessionEvent Pause(uint64_t at, uint64_t lasting) { return {Kind::kPause, at, lasting}; }
  static SessionEvent Stall(uint64_t at, uint64_t lasting) { return {Kind::kStall, at, lasting}; }
  static SessionEvent End(uint64_t at) { return {Kind::kEnd, at, 0}; }
};

struct SessionOptions {
  std::vector<SessionEvent> events;
  // The clock's step; the devices play this much between two looks at the
  // source.
  uint32_t stepMs = 10;
  uint32_t timeSyncIntervalMs = 100;
  // The devices' low-water mark.
  uint32_t lowWaterMs = kDefaultLowWaterMs;
  // A rebuffer longer than this (session clock) ends the session with an
  // error rather than running on for ever.
  uint64_t rebufferLimitMs = 60000;
  // The host context to attach with (a test's, with its registry and
  // services); empty: the driver makes a fresh one.
  ComRef<HostContext> context;
  // Called after every step of the clock with the play position, for a
  // player's progress display; on the session's thread, no host lock held.
  std::function<void(uint64_t positionMs)> progress;
  // The stream object's rebuffer channel: with false it withholds
  // IMediaStreamAudio, so reports come through IMediaStream.
  bool offerAudioReport = true;
  // When set, every audio stream the renderer opens hands what it plays to
  // this sink as it plays it, with the stream's index (0 for the first; a
  // format change opens a second) and its format, and keeps no recording:
  // SessionResult::streams[i].samples stay empty. Called on the thread that
  // advances the devices, with no host lock held.
  std::function<void(size_t stream, const PcmFormat& format, const int16_t* samples,
                     size_t count)>
      recordingSink;
  // With false the devices' write records keep the sizes of the buffers,
  // not copies of their bytes (WriteRecord::bytes stay empty).
  bool keepWriteBytes = true;
  // With false the devices keep no write records and the result no call
  // list (SessionResult::calls): only the counts, for a player's summary.
  bool keepRecords = true;
};

// The audio stream features and the stream set-up a session's options ask
// for, shared by the session driver and the threaded session: the features
// for the player, and, for each new stream (the index-th the renderer
// opened), its clock start and its recording sink.
AudioStreamFeatures StreamFeatures(const SessionOptions& options);
void SetUpStream(const SessionOptions& options, AudioStream& stream, size_t index,
                 uint64_t clockStartMs);

// One call the driver made on the renderer.
struct SessionCall {
  enum class Kind {
    kAttachHost, kOpenStream, kOnStreamHeader, kOnBuffering, kOnStreamPacket,
    kOnPlaybackBegin, kOnTimeSync, kOnSeekBegin, kOnSeekEnd, kOnPause, kOnPacketsEnd,
    kCloseStream, kInitStatistics, kRefreshStatistics,
  };
  Kind kind;
  // The call's time or first argument: a packet's time, the time of a
  // sync, pause or seek; for InitStatistics the registry node's id.
  uint32_t first;
  // The second argument where there is one (the seek target); for a packet
  // 1 when it was delivered lost.
  uint32_t second;
  Result result;
  uint64_t elapsedMs;   // the session clock when it was made
  uint64_t positionMs;  // the play position then
};

// What one audio stream (one device) did in the session.
struct StreamRecording {
  std::optional<PcmFormat> format;  // none when Init never succeeded
  // The recording: interleaved 16-bit samples from `startFrame` of the
  // stream's time line, in play order; `jumps` mark where a seek moved it.
  std::vector<int16_t> samples;
  int64_t startFrame = 0;
  std::vector<RecordingJump> jumps;
  std::vector<WriteRecord> writes;
  std::vector<UnderrunRecord> underruns;
  std::vector<DryRecord> dryNotifications;
  DeviceCounts counts;
};

struct SessionResult {
  // kOk when the stream played to its end; otherwise the failure that ended
  // it, with `error` naming the cause in one line.
  Result result = kOk;
  std::string error;

  // Totals over every stream: buffer writes placed and refused, underruns
  // and their silence, rounds of dry notifications.
  uint32_t writes = 0;
  uint32_t refusals = 0;
  uint32_t underruns = 0;
  uint64_t underrunMs = 0;
  uint32_t dryNotifications = 0;
  std::vector<RebufferReport> rebuffers;
  // One per audio stream the renderer opened, in order (a format change
  // opens a second one).
  std::vector<StreamRecording> streams;

  // The renderer's statistics as the registry held them at the end of the
  // stream, after a last refresh and before the renderer went (it removes
  // what it published when it goes).
  std::vector<RegistryEntry> statistics;

  uint32_t packetsDelivered = 0;
  uint32_t packetsLost = 0;
  uint32_t timeSyncs = 0;
  uint32_t statisticsRefreshes = 0;
  uint64_t endPositionMs = 0;  // the play position at the end
  uint64_t elapsedMs = 0;      // the session clock at the end
  std::vector<SessionCall> calls;

  // Whether the host's census was back where it started once the session
  // let everything go; what lives otherwise.
  bool allReleased = false;
  std::string leftovers;
  // For a loaded plug-in: CanUnload2 after the last Release, and whether
  // the library was unloaded.
  std::optional<Result> canUnload;
  bool unloaded = false;
};

class SessionDriver {
 public:
  explicit SessionDriver(SessionOptions options = {});
  ~SessionDriver();
  SessionDriver(const SessionDriver&) = delete;
  SessionDriver& operator=(const SessionDriver&) = delete;

  // Plays `source` through a renderer the caller made (a test renderer
  // linked in). The driver takes over the caller's reference and makes the
  // last Release itself, so that the census check can see everything go.
  SessionResult Run(ComRef<IUnknown> renderer, StreamSource& source);

  // Plays `source` through a renderer of the plug-in `loader` has loaded
  // (and handed its directories): KVXCreateInstance, the session, then
  // CanUnload2 and the unload once the last reference is gone.
  SessionResult Run(PluginLoader& loader, StreamSource& source);

 private:
  class Session;
  const SessionOptions options_;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SESSION_SESSION_DRIVER_H_
