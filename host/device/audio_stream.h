// audio_stream.h: the host's audio stream, what the audio player's
// NewAudioStream makes: the COM object behind IAudioStream, IAudioStreamEx
// and the stream's own IObjectFactory for output buffers (each extra
// interface can be withheld), in front of one audio device
// (audio_device.h): the simulated one by default (simulated_device.h).
//
// The stream checks the renderer's calls and places each block on its time
// line by the device rules (placement.h): E, the time it expects next, is
// the later of the write end and the play position; a continuation goes
// frame-exactly at E when its time lies within kContinuationToleranceMs of
// it, a timed block at its time when that is not before E, the gap before
// it played as silence; a Write with no buffer is told E, in ms, and
// succeeds. Accepted blocks go to the device; the device reports how far it
// has played. After each report, when less than the low-water mark lies
// buffered ahead of the play position, the stream calls every registered
// sink with OnDryNotification(play position, low-water mark), in ms: that
// loop is written once, here, for every device.
//
// What the stream keeps is chosen by one policy (device_record.h): its
// counts always; with RecordPolicy::kFull a record of every Init, write,
// sink registration, underrun and round of notifications besides. Under
// kCounts nothing it keeps grows with the stream.
//
// On the simulated device the host plays the device on its own clock with
// AdvanceMs. Everything it played, silence included, is its loopback
// recording (loopback_recorder.h); a host that only wants the audio (a
// player writing a file) sets a recording sink instead, which gets each
// stretch as it is played, straight from the buffers written, and the
// stream keeps no recording.
//
// The device copies no audio it is given in a host buffer: it holds the
// buffer until it has played it (a shared host buffer cannot change). A
// plug-in's own buffer object is copied into a host buffer, so that nothing
// of the plug-in is held once it returns.
//
// On top of the device rules a test can script refusals (write_script.h).
//
// Threads: the renderer writes with its own lock held, from the host's
// packet and time-sync threads; the host advances the device (or the device
// reports) and may call NotifyDry from its own (device) thread. The state
// sits under one mutex, and the stream never calls into the plug-in while
// it holds it: buffers are read, deciders and sinks called and sinks
// released with the mutex released, so a sink may write to this stream from
// inside its notification. The recording sink, too, is called with the
// mutex released. Registered sinks are held (ComRef) until they are removed
// or the stream is destroyed.
#ifndef KVX_HOST_DEVICE_AUDIO_STREAM_H_
#define KVX_HOST_DEVICE_AUDIO_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "contract/com_ref.h"
#include "host/com/accounting.h"
#include "host/device/audio_device.h"
#include "host/device/device_record.h"
#include "host/device/loopback_recorder.h"
#include "host/device/placement.h"
#include "host/device/simulated_device.h"
#include "host/device/write_script.h"
#include "host/objects/buffer.h"
#include "host/objects/object_factory.h"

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
  // What the stream keeps: its counts only, or a record of every event
  // besides (device_record.h). A player that only wants its summary keeps
  // the counts, so its memory does not grow with the stream; so does the
  // stream's own factory, which then records no calls either.
  RecordPolicy record = RecordPolicy::kFull;
  // Under kFull, whether each write record keeps a copy of its buffer's
  // bytes (WriteRecord::bytes); without, it keeps their number alone (size).
  bool keepWriteBytes = true;
};

class AudioStream final : public HostObject<IAudioStream, IAudioStreamEx, IObjectFactory>,
                          public AudioDeviceClient {
 public:
  using WriteDecider = WriteScript::Decider;
  // Takes a stretch of what the simulated device played, as interleaved
  // 16-bit samples (converted as Recording() converts them), `count`
  // samples, a whole number of frames, with the stream's format (the one
  // Init gave it). Called on the thread that advances the device, during
  // the advance, once for each buffer (or stretch of silence) the advance
  // played from, with no stream lock held, in play order; it may read the
  // stream's record but must not advance the device. The samples are valid
  // during the call only.
  using RecordingSink = std::function<void(AudioStream& stream, const PcmFormat& format,
                                           const int16_t* samples, size_t count)>;

  // A stream on the simulated device.
  static ComRef<AudioStream> Create(const AudioStreamFeatures& features = {});
  // A stream on `device` (not null), which it owns from now on; empty on
  // out of memory.
  static ComRef<AudioStream> Create(const AudioStreamFeatures& features,
                                    std::unique_ptr<AudioDevice> device);

  // IUnknown (the IAudioStream face), IAudioStreamEx, IObjectFactory, as far
  // as the features allow.
  Result QueryInterface(const Iid& iid, void** out) override;

  // IAudioStream. Init once: kInvalidArg without a format or for one with
  // no channels, no rate or a sample size that is not whole bytes;
  // kWrongState when already set up; the device's failure when it cannot
  // play the format. Write: kInvalidArg without a record or for a buffer
  // that is not whole frames; kWrongState for a buffer before Init; kFail
  // for a block the device rules refuse (or the device could not take).
  // AddUnderflowNotification: kInvalidArg for null or a sink already
  // registered.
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

  // AudioDeviceClient: the device's report of what it played (see
  // audio_device.h); then the dry notifications when they are due, with no
  // lock held. Nothing happens before Init.
  void Played(const DeviceProgress& progress) override;

  // ---- Host-only: the device's clock.

  // Where the play position starts, in ms of the stream's time line: the
  // session starts a device at the time of the first packet (or the seek
  // target) so that its recording does not open with silence it never
  // played. May be called before Init (it takes effect there); kWrongState
  // once anything was written or played.
  Result StartClockAt(uint64_t ms);
  // The simulated device only (nothing happens on another, nor before
  // Init): plays `ms` of audio (or `frames` frames) at the format's rate;
  // whole ms add up without rounding drift at any rate. Then sends the dry
  // notifications when they are due, with no lock held.
  void AdvanceMs(uint32_t ms);
  void AdvanceFrames(int64_t frames);
  // Drops everything buffered and not yet played, forgets the write end and
  // moves the play position to `ms`: what a seek does to a device. The
  // recording goes on from there (a RecordingJump marks the place).
  void DropUnplayed(uint64_t ms);
  // The simulated device only: hands what the device plays to `sink` from
  // now on, instead of keeping it in the recording (which then stays
  // empty). kWrongState once anything was played (the audio would be split
  // between the two), or on another device. An empty sink goes back to
  // recording.
  Result SetRecordingSink(RecordingSink sink);

  // ---- Host-only: the record (device_record.h; the lists stay empty under
  // RecordPolicy::kCounts).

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
  // The loopback recording of the simulated device: everything it played,
  // in order, silence included, as interleaved 16-bit samples (8-bit
  // samples are centred and scaled up, wider ones keep their top 16 bits).
  // It starts at RecordingStartFrame() of the time line: where the clock
  // was started.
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
  // One round of dry notifications to send once the lock is let go; no
  // sinks: none is due.
  struct DryRound {
    uint32_t streamTime = 0;
    uint32_t durationNeeded = 0;
    int64_t bufferedFrames = 0;
    std::vector<ComRef<IUnderflowNotification>> sinks;
  };

  AudioStream(const AudioStreamFeatures& features, ComRef<ObjectFactory> buffers,
              std::unique_ptr<AudioDevice> device);
  ~AudioStream() override = default;

  // Plays the simulated device for `ms` of its clock, or else `frames`
  // frames; then the dry notifications when due.
  void Advance(std::optional<uint32_t> ms, int64_t frames);
  // The device rules for a write with a buffer: places it and hands it to
  // the device, or says why not.
  void PlaceWrite_Locked(WriteRecord& write, const ComRef<Buffer>& audio);
  // Takes the device's report: the time line, the record, and the round of
  // dry notifications now due (none when enough is buffered).
  DryRound Played_Locked(const DeviceProgress& progress);
  // The one loop over the sinks, with no lock held; the round recorded
  // when it reached a sink. The sinks' results.
  std::vector<Result> SendDryRound(DryRound round);
  uint32_t ExpectedTime_Locked() const;

  const AudioStreamFeatures features_;
  const ComRef<ObjectFactory> buffers_;
  const std::unique_ptr<AudioDevice> device_;
  // `device_` when it is the simulated device, else null; not owning.
  SimulatedDevice* const simulated_;
  WriteScript script_;

  // Held by the thread that plays the simulated device while it hands audio
  // to the recording sink, so that stretches arrive in play order; taken
  // before `mutex_`, never after it.
  std::mutex handOffMutex_;
  std::vector<PlayedPiece> played_;  // one advance's stretches; under `handOffMutex_`

  mutable std::mutex mutex_;
  // Everything below is accessed under `mutex_` (the loopback's sink under
  // `handOffMutex_` too, see loopback_recorder.h).
  std::optional<PcmFormat> format_;  // set by a successful Init
  std::optional<Placement> line_;    // the time line, set with `format_`
  // Where the clock starts, in ms, until Init turns it into frames.
  uint64_t clockStartMs_ = 0;
  bool touched_ = false;  // something was written or played
  LoopbackRecorder loopback_;
  DeviceRecord record_;
  std::vector<ComRef<IUnderflowNotification>> sinks_;
  // End of what `mutex_` guards.
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DEVICE_AUDIO_STREAM_H_
