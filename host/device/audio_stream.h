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
// loop is written once, here, for every device. The stream is the same
// whichever device it plays on; what a device does beyond the interface
// (the simulated device's clock and recording, say) is the device's own,
// reached through the device.
//
// What the stream keeps is chosen by one policy (device_record.h): its
// counts always; with RecordPolicy::kFull a record of every Init, write,
// sink registration, underrun and round of notifications besides. Under
// kCounts nothing it keeps grows with the stream.
//
// The device is given every block in a host buffer, which nobody changes
// while it is held: a host buffer written to the stream is handed on as it
// is, and a plug-in's own buffer object is copied into a host buffer, so
// that nothing of the plug-in is held once it returns.
//
// On top of the device rules a test can script refusals (write_script.h).
//
// Threads: the renderer writes with its own lock held, from the host's
// packet and time-sync threads; the device reports (and the host may call
// NotifyDry) from its own thread. The state sits under one mutex, and the
// stream never calls into the plug-in while it holds it: buffers are read,
// deciders and sinks called and sinks released with the mutex released, so
// a sink may write to this stream from inside its notification. Registered
// sinks are held (ComRef) until they are removed or the stream is
// destroyed.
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
#include "host/device/placement.h"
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

  // ---- Host-only: the device and its clock.

  // The device the stream plays on, for what it does beyond the interface.
  AudioDevice& device() { return *device_; }
  // Where the play position starts, in ms of the stream's time line: the
  // session starts a device at the time of the first packet (or the seek
  // target) so that its recording does not open with silence it never
  // played. May be called before Init (it takes effect there: the device's
  // Open gets it; after Init its Restart); kWrongState once anything was
  // written or played.
  Result StartClockAt(uint64_t ms);
  // Drops everything buffered and not yet played, forgets the write end and
  // moves the play position to `ms`: what a seek does to a device (its
  // Drop). Before Init it only moves where the clock starts.
  void DropUnplayed(uint64_t ms);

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
  // How many ms the device may go on playing, with nothing more written,
  // and leave every report of it as quiet as it is now: no dry
  // notification due (at least the low-water mark still buffered) and no
  // underrun. For a device that plays whole ms at the format's rate and
  // carries the fraction of a frame (the simulated device): in M ms it
  // plays fewer than M ms at the rate plus one frame. 0 before Init.
  uint64_t QuietPlayMs() const;
  std::vector<UnderrunRecord> Underruns() const;
  std::vector<DryRecord> DryNotifications() const;
  DeviceCounts Counts() const;
  // The write record moved out of the stream, which keeps none of it
  // afterwards (the later writes are recorded afresh).
  std::vector<WriteRecord> TakeWrites();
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

  // Told of what happens as it happens, for a trace: every write with a
  // buffer, inside the renderer's Write with the stream's lock held, and
  // every round of dry notifications with the renderer's answers, on the
  // thread that plays the device with no lock held. Set before the stream
  // is handed out (the session's stream hook); takes no lock the renderer
  // holds.
  struct Watcher {
    std::function<void(const WriteRecord&)> write;
    std::function<void(const DryRecord&)> dry;
  };
  void SetWatcher(Watcher watcher) { watcher_ = std::move(watcher); }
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
  WriteScript script_;
  Watcher watcher_;  // set before the stream is used, then only read

  mutable std::mutex mutex_;
  // Everything below is accessed under `mutex_`.
  std::optional<PcmFormat> format_;  // set by a successful Init
  std::optional<Placement> line_;    // the time line, set with `format_`
  // Where the clock starts, in ms, until Init turns it into frames.
  uint64_t clockStartMs_ = 0;
  bool touched_ = false;  // something was written or played
  DeviceRecord record_;
  std::vector<ComRef<IUnderflowNotification>> sinks_;
  // End of what `mutex_` guards.
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DEVICE_AUDIO_STREAM_H_
