// audio_stream.h: the host's audio stream, what the audio player's
// NewAudioStream makes: a simulated audio device behind IAudioStream,
// IAudioStreamEx and the stream's own IObjectFactory for output buffers
// (each extra interface can be withheld).
//
// The device keeps its own time line in 64-bit sample frames at the rate
// Init gave it: `write end`, where the last accepted audio ends (none before
// the first write), and `play position`, how far the device has played. The
// time it expects next, E, is the later of the two. A block with a buffer
// and time T is taken or refused by these rules:
//   - continuation (kind 0): accepted when T lies within
//     kContinuationToleranceMs of E, and placed frame-exactly at E (the
//     write end, or the play position once the device has played past it);
//     refused when T lies further before E (it would overlap audio already
//     written or played) or further after it (it would leave a gap);
//   - timed (any other kind): accepted when T is not before E, placed at T,
//     the gap before it filled with silence; refused when T is before E.
//   - a Write with no buffer is told E, in ms, and succeeds.
// Times at the interface are unsigned 32-bit ms that wrap: T is read as the
// time nearest to E, so a stream may play past 2^32 ms.
//
// The host (the session driver, or a test) plays the device on its own
// clock with Advance. When nothing is buffered the device plays silence and
// counts an underrun. After each advance, when less than the low-water mark
// lies buffered ahead of the play position, it calls every registered sink
// with OnDryNotification(play position, low-water mark), in ms. Everything
// it played, silence included, is its loopback recording. Every write,
// refusal, underrun and notification is recorded.
//
// The device copies no audio it is given in a host buffer: it holds the
// buffer until it has played it (a shared host buffer cannot change). A
// plug-in's own buffer object is copied into a host buffer, so that nothing
// of the plug-in is held once it returns.
//
// A host that only wants the audio (a player writing a file) sets a
// recording sink: the device then hands each stretch it plays to the sink as
// it plays it, straight from the buffers written, and keeps no recording;
// with `keepWriteBytes` false its write records keep the sizes of the
// buffers, not copies of their bytes. Nothing it keeps then grows with the
// audio, only with the number of writes.
//
// On top of the device rules a test can script refusals (FailNextWrites, a
// WriteDecider): a scripted refusal wins, a scripted acceptance leaves the
// decision to the device.
//
// Threads: the renderer writes with its own lock held, from the host's
// packet and time-sync threads; the host advances the device and may call
// NotifyDry from its own (device) thread. The record sits under one mutex,
// and the stream never calls into the plug-in while it holds it: buffers are
// read, deciders and sinks called and sinks released with the mutex
// released, so a sink may write to this stream from inside its
// notification. The recording sink, too, is called with the mutex released. Registered sinks are held (ComRef) until they are removed or
// the stream is destroyed.
#ifndef KVX_HOST_DEVICE_AUDIO_STREAM_H_
#define KVX_HOST_DEVICE_AUDIO_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "host/com/accounting.h"
#include "host/device/placement.h"
#include "host/objects/buffer.h"
#include "host/objects/object_factory.h"
#include "plugin/module/com_ref.h"

namespace kvx {
namespace host {

// Below this much audio buffered ahead of the play position the device asks
// its sinks for more after every advance.
constexpr uint32_t kDefaultLowWaterMs = 200;

// What a new audio stream answers and how it answers Init.
struct AudioStreamFeatures {
  bool streamEx = true;       // answers IAudioStreamEx
  bool objectFactory = true;  // answers IObjectFactory (its own factory for output buffers)
  // What Init answers for a valid format: kOk, another success code (the
  // stream is then set up all the same), or a failure (it stays unset).
  Result initResult = kOk;
  // The low-water mark of the dry notifications, in ms; 0 never notifies.
  uint32_t lowWaterMs = kDefaultLowWaterMs;
  // Whether each write record keeps a copy of its buffer's bytes
  // (WriteRecord::bytes); without, it keeps their number alone (size).
  bool keepWriteBytes = true;
  // Whether the stream keeps a record of every write at all (Writes()); the
  // counts are kept either way. A player that only wants its summary keeps
  // none, so its memory does not grow with the stream.
  bool keepWriteRecords = true;
};

struct InitRecord {
  std::optional<PcmFormat> format;  // none when Init was given no format
  bool headerPresent;
  Result result;
};

struct WriteRecord {
  bool hasBuffer;
  // A copy of the buffer's contents; empty when the stream keeps no copies
  // (AudioStreamFeatures::keepWriteBytes).
  std::vector<uint8_t> bytes;
  uint32_t time;               // as the caller gave it
  uint32_t kind;
  Result result;
  // A write without buffer: the time it was given back. Otherwise E after
  // this write (unchanged when refused), in ms.
  uint32_t expectedAfter;
  // Where an accepted block was placed, in frames; -1 when not placed.
  int64_t placedAtFrame;
  WriteOutcome outcome = WriteOutcome::kAccepted;
  // E when the write arrived, in ms as given back to a write without buffer.
  uint32_t expectedBefore = 0;
  // Frames of silence put before an accepted timed block to fill its gap.
  int64_t gapFrames = 0;
  // The buffer's size in bytes, copies kept or not.
  uint64_t size = 0;
};

struct SinkEvent {
  bool added;  // AddUnderflowNotification, else RemoveUnderflowNotification
  IUnderflowNotification* sink;  // identity only: not a reference
  Result result;
};

// One stretch of silence the device played because nothing was buffered.
struct UnderrunRecord {
  int64_t startFrame;  // play position where it began
  int64_t frames;
};

// One round of dry notifications.
struct DryRecord {
  uint32_t streamTime;      // the play position given to the sinks, ms
  uint32_t durationNeeded;  // the low-water mark given, ms
  int64_t bufferedFrames;   // what lay buffered ahead when it was sent
  std::vector<Result> results;  // one per sink, in registration order
};

// Where the recording leaves the time line: the host dropped what was
// buffered and moved the play position (a seek).
struct RecordingJump {
  int64_t recordingFrame;  // frames recorded before the jump
  int64_t fromFrame;       // play position before
  int64_t toFrame;         // play position after
};

// The device's totals, for the host's summary.
struct DeviceCounts {
  uint32_t accepted = 0;   // writes with a buffer that were placed
  uint32_t refused = 0;    // writes with a buffer that were refused
  uint32_t underruns = 0;  // stretches of silence for want of audio
  int64_t underrunFrames = 0;
  uint32_t dryNotifications = 0;  // rounds with at least one sink
  int64_t framesPlayed = 0;       // silence included
};

class AudioStream final : public HostObject<IAudioStream, IAudioStreamEx, IObjectFactory> {
 public:
  // Decides, for a write with a buffer that the stream could take, whether
  // to refuse it: a failure refuses it, a success leaves the decision to the
  // device rules. Called on the writer's thread with no stream lock held.
  using WriteDecider = std::function<Result(const WriteRecord& write)>;
  // Takes a stretch of what the device played, as interleaved 16-bit
  // samples (converted as Recording() converts them), `count` samples, a
  // whole number of frames, with the stream's format (the one Init gave it). Called on the thread that advances the device,
  // during the advance, once for each buffer (or stretch of silence) the
  // advance played from, with no stream lock held, in play order; it may read
  // the stream's record but must not advance the device. The samples are
  // valid during the call only.
  using RecordingSink = std::function<void(AudioStream& stream, const PcmFormat& format,
                                           const int16_t* samples, size_t count)>;

  static ComRef<AudioStream> Create(const AudioStreamFeatures& features = {});

  // IUnknown (the IAudioStream face), IAudioStreamEx, IObjectFactory, as far
  // as the features allow.
  Result QueryInterface(const Iid& iid, void** out) override;

  // IAudioStream. Init once: kInvalidArg without a format or for one with
  // no channels, no rate or a sample size that is not whole bytes;
  // kWrongState when already set up. Write: kInvalidArg without a record or
  // for a buffer that is not whole frames; kWrongState for a buffer before
  // Init; kFail for a block the device rules refuse. AddUnderflowNotification:
  // kInvalidArg for null or a sink already registered.
  Result Init(const PcmFormat* format, IValues* header) override;
  Result Write(AudioData* data) override;
  Result AddUnderflowNotification(IUnderflowNotification* sink) override;

  // IAudioStreamEx. Remove: kFail for a sink not registered. GetFormat:
  // kWrongState before Init, then the format Init was given.
  Result RemoveUnderflowNotification(IUnderflowNotification* sink) override;
  Result GetFormat(PcmFormat* format) override;

  // IObjectFactory: the stream's own factory (see factory()).
  Result CreateInstance(const Iid& classId, void** out) override;
  Result CreateAggregated(const Iid& classId, IUnknown** out, IUnknown* outer) override;

  // ---- Host-only: the device's clock.

  // Where the play position starts, in ms of the stream's time line: the
  // session starts a device at the time of the first packet (or the seek
  // target) so that its recording does not open with silence it never
  // played. May be called before Init (it takes effect there); kWrongState
  // once anything was written or played.
  Result StartClockAt(uint64_t ms);
  // Plays `ms` of audio (or `frames` frames) at the format's rate; whole ms
  // add up without rounding drift at any rate. Nothing happens before Init.
  // Then sends the dry notifications when they are due, with no lock held.
  void AdvanceMs(uint32_t ms);
  void AdvanceFrames(int64_t frames);
  // Drops everything buffered and not yet played, forgets the write end and
  // moves the play position to `ms`: what a seek does to a device. The
  // recording goes on from there (a RecordingJump marks the place).
  void DropUnplayed(uint64_t ms);
  // Hands what the device plays to `sink` from now on, instead of keeping it
  // in the recording (which then stays empty). kWrongState once anything was
  // played: the audio would be split between the two. An empty sink goes
  // back to recording.
  Result SetRecordingSink(RecordingSink sink);

  // ---- Host-only: the record.

  std::vector<InitRecord> Inits() const;
  std::optional<PcmFormat> Format() const;
  std::vector<WriteRecord> Writes() const;
  std::vector<SinkEvent> SinkEvents() const;
  std::vector<ComRef<IUnderflowNotification>> Sinks() const;
  // E, the time a write without buffer would be given now, in ms.
  uint32_t ExpectedTime() const;
  // The play position and the audio buffered ahead of it, in frames (0
  // before Init).
  int64_t PlayPositionFrames() const;
  int64_t BufferedFrames() const;
  // The same in ms, rounded down.
  uint64_t PlayPositionMs() const;
  uint32_t BufferedMs() const;
  std::vector<UnderrunRecord> Underruns() const;
  std::vector<DryRecord> DryNotifications() const;
  DeviceCounts Counts() const;
  // The loopback recording: everything the device played, in order, silence
  // included, as interleaved 16-bit samples (8-bit samples are centred and
  // scaled up, wider ones keep their top 16 bits). It starts at
  // RecordingStartFrame() of the time line: where the clock was started.
  std::vector<int16_t> Recording() const;
  // The write record and the recording moved out of the stream, which holds
  // neither afterwards: for the host at the end of a session, once nothing
  // writes or plays any more, so that the audio is not held twice.
  std::vector<WriteRecord> TakeWrites();
  std::vector<int16_t> TakeRecording();
  int64_t RecordingStartFrame() const;
  std::vector<RecordingJump> RecordingJumps() const;
  // The factory behind the stream's IObjectFactory, for its record and its
  // failure injection.
  ObjectFactory& factory() { return *buffers_.Get(); }

  // Calls OnDryNotification(streamTime, durationNeeded) on every registered
  // sink, in registration order, with no stream lock held; their results.
  // Recorded as a round of dry notifications when there is a sink.
  std::vector<Result> NotifyDry(uint32_t streamTime, uint32_t durationNeeded);

  // Scripted writes: the next `count` writes with a buffer are refused with
  // `rc`; a decider is asked about every write after that (until set empty).
  void FailNextWrites(int count, Result rc = kFail);
  void SetWriteDecider(WriteDecider decider);

 private:
  // Audio buffered ahead of the play position: the bytes of `audio` from
  // `startFrame`. The segment holds the host buffer that was written (a
  // shared host buffer cannot change), or a host copy of a plug-in's own
  // buffer. Segments lie in order and never overlap; what lies between two
  // (or between the play position and the first) is silence a timed write
  // left.
  struct Segment {
    int64_t startFrame;
    ComRef<Buffer> audio;
  };
  // A stretch of one advance: `size` bytes of `audio` from `offset`, or, with
  // no `audio`, `size` bytes of silence. It holds its buffer, so it may be
  // read after the stream's lock is let go.
  struct PlayedPiece {
    ComRef<Buffer> audio;
    size_t offset;
    size_t size;
  };

  AudioStream(const AudioStreamFeatures& features, ComRef<ObjectFactory> buffers);
  ~AudioStream() override = default;

  // Scripted refusals, asked unlocked; kOk lets the device decide.
  Result ScriptedDecision(const WriteRecord& write);
  // The device rules for a write with a buffer: places it, or says why not.
  void PlaceWrite_Locked(WriteRecord& write, ComRef<Buffer> audio);
  // Plays `frames` frames: the stretches they came from, onto `out`.
  void Play_Locked(int64_t frames, std::vector<PlayedPiece>& out);
  void PlaySilence_Locked(int64_t frames, std::vector<PlayedPiece>& out);
  // Appends the stretches to the recording.
  void Record_Locked(const std::vector<PlayedPiece>& pieces);
  // Hands the stretches to the recording sink as 16-bit samples.
  void HandToSink(const std::vector<PlayedPiece>& pieces, const PcmFormat& format);
  // The recording as 16-bit samples (see Recording()).
  std::vector<int16_t> Recording_Locked() const;
  // Whether a dry notification is due after an advance.
  bool DryNotificationDue_Locked() const;

  int64_t FrameBytes_Locked() const;
  // E in frames: the later of the write end and the play position.
  int64_t ExpectedFrame_Locked() const;
  uint32_t ExpectedTime_Locked() const;
  int64_t Buffered_Locked() const;
  // Frames to ms, rounded down; ms to frames, rounded down.
  int64_t FramesToMs_Locked(int64_t frames) const;
  int64_t MsToFrames_Locked(int64_t ms) const;

  const AudioStreamFeatures features_;
  const ComRef<ObjectFactory> buffers_;

  // Held by the thread that plays while it hands audio to the recording
  // sink, so that stretches arrive in play order; taken before `mutex_`,
  // never after it.
  std::mutex sinkMutex_;
  // Accessed with `sinkMutex_` held; `recordingSink_` is set with `mutex_`
  // held too, so that Play_Locked may look at it.
  RecordingSink recordingSink_;
  std::vector<PlayedPiece> played_;  // one advance's stretches
  std::vector<int16_t> converted_;   // one stretch as 16-bit samples, when it is not

  mutable std::mutex mutex_;
  // Everything below is accessed under `mutex_`.
  std::optional<PcmFormat> format_;  // set by a successful Init
  // Where the clock starts, in ms, until Init turns it into frames.
  uint64_t clockStartMs_ = 0;
  // End of the last accepted write, in frames; none before the first and
  // after DropUnplayed.
  std::optional<int64_t> writeEnd_;
  int64_t playPosition_ = 0;  // frames played since time 0 of the time line
  // Thousandths of a frame owed by AdvanceMs: whole ms at 22050 Hz are
  // fractional frames, and dropping them would drift.
  int64_t frameRemainder_ = 0;
  std::deque<Segment> segments_;  // buffered audio ahead of `playPosition_`
  bool inUnderrun_ = false;       // the last frame played was an underrun's
  bool touched_ = false;          // something was written or played
  std::vector<uint8_t> recording_;  // bytes in the stream's format
  int64_t recordingStart_ = 0;      // frame of the time line it starts at
  std::vector<RecordingJump> jumps_;
  std::vector<UnderrunRecord> underruns_;
  std::vector<DryRecord> dryRecords_;
  DeviceCounts counts_;
  std::vector<InitRecord> inits_;
  std::vector<WriteRecord> writes_;
  std::vector<SinkEvent> sinkEvents_;
  std::vector<ComRef<IUnderflowNotification>> sinks_;
  int failWrites_ = 0;
  Result failWritesResult_ = kFail;
  WriteDecider decider_;
  // End of what `mutex_` guards.
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DEVICE_AUDIO_STREAM_H_
