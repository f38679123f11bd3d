// audio_stream.h: the host's audio stream, what the audio player's
// NewAudioStream makes: IAudioStream, IAudioStreamEx and the stream's own
// IObjectFactory for output buffers (each extra interface can be withheld).
//
// For now it is a recording stream: it keeps every Init, every Write (the
// bytes copied, time, kind, result), every sink registered and removed. Its
// time line is the end of the last accepted write, in 64-bit sample frames
// at the stream's rate; a Write without a buffer is told that end, in ms
// (0 before any write). Which writes it accepts and where it places them is
// decided in one place (DecideWrite, PlaceWrite_Locked); by default it
// accepts everything, and a test can script refusals.
//
// Threads: the renderer writes with its own lock held, from the host's
// packet and time-sync threads; the host (or a test) calls NotifyDry from
// its own thread. The record sits under one mutex, and the stream never
// calls into the plug-in while it holds it: buffers are read, sinks called
// and released with the mutex released. Registered sinks are held (ComRef)
// until they are removed or the stream is destroyed.
#ifndef KVX_HOST_AUDIO_STREAM_H_
#define KVX_HOST_AUDIO_STREAM_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "host/accounting.h"
#include "host/object_factory.h"
#include "plugin/module/com_ref.h"

namespace kvx {
namespace host {

// What a new audio stream answers and how it answers Init.
struct AudioStreamFeatures {
  bool streamEx = true;       // answers IAudioStreamEx
  bool objectFactory = true;  // answers IObjectFactory (its own factory for output buffers)
  // What Init answers for a valid format: kOk, another success code (the
  // stream is then set up all the same), or a failure (it stays unset).
  Result initResult = kOk;
};

struct InitRecord {
  std::optional<PcmFormat> format;  // none when Init was given no format
  bool headerPresent;
  Result result;
};

struct WriteRecord {
  bool hasBuffer;
  std::vector<uint8_t> bytes;  // a copy of the buffer's contents
  uint32_t time;               // as the caller gave it
  uint32_t kind;
  Result result;
  // A write without buffer: the time it was given back. Otherwise the time
  // line's end after this write (unchanged when refused), in ms.
  uint32_t expectedAfter;
  // Where an accepted block was placed, in frames; -1 when not placed.
  int64_t placedAtFrame;
};

struct SinkEvent {
  bool added;  // AddUnderflowNotification, else RemoveUnderflowNotification
  IUnderflowNotification* sink;  // identity only: not a reference
  Result result;
};

class AudioStream final : public HostObject<IAudioStream, IAudioStreamEx, IObjectFactory> {
 public:
  // Decides, for a write with a buffer that the stream could take, what it
  // answers: a success places the block, a failure refuses it. Called on
  // the writer's thread with no stream lock held.
  using WriteDecider = std::function<Result(const WriteRecord& write)>;

  static ComRef<AudioStream> Create(const AudioStreamFeatures& features = {});

  // IUnknown (the IAudioStream face), IAudioStreamEx, IObjectFactory, as far
  // as the features allow.
  Result QueryInterface(const Iid& iid, void** out) override;

  // IAudioStream. Init once: kInvalidArg without a format or for one with
  // no channels, no rate or a sample size that is not whole bytes;
  // kWrongState when already set up. Write: kInvalidArg without a record;
  // kWrongState for a buffer before Init. AddUnderflowNotification:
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

  // Host-only: the record.
  std::vector<InitRecord> Inits() const;
  std::optional<PcmFormat> Format() const;
  std::vector<WriteRecord> Writes() const;
  std::vector<SinkEvent> SinkEvents() const;
  std::vector<ComRef<IUnderflowNotification>> Sinks() const;
  // The time a write without buffer would be given now, in ms.
  uint32_t ExpectedTime() const;
  // The factory behind the stream's IObjectFactory, for its record and its
  // failure injection.
  ObjectFactory& factory() { return *buffers_.Get(); }

  // Calls OnDryNotification(streamTime, durationNeeded) on every registered
  // sink, in registration order, with no stream lock held; their results.
  std::vector<Result> NotifyDry(uint32_t streamTime, uint32_t durationNeeded);

  // Scripted writes: the next `count` writes with a buffer are refused with
  // `rc`; a decider answers every write after that (until set empty).
  void FailNextWrites(int count, Result rc = kFail);
  void SetWriteDecider(WriteDecider decider);

 private:
  AudioStream(const AudioStreamFeatures& features, ComRef<ObjectFactory> buffers);
  ~AudioStream() override = default;

  // Write handling: whether a block is taken (scripted refusals, then the
  // decider, else accepted), and where an accepted block goes on the time
  // line.
  Result DecideWrite(const WriteRecord& write);
  void PlaceWrite_Locked(WriteRecord& write);

  uint32_t FramesToMs_Locked(int64_t frames) const;
  int64_t MsToFrames_Locked(uint32_t ms) const;
  uint32_t ExpectedTime_Locked() const;

  const AudioStreamFeatures features_;
  const ComRef<ObjectFactory> buffers_;

  mutable std::mutex mutex_;
  // Everything below is accessed under `mutex_`.
  std::optional<PcmFormat> format_;  // set by a successful Init
  // End of the last accepted write, in frames at the stream's rate; none
  // before the first.
  std::optional<int64_t> writeEnd_;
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

#endif  // KVX_HOST_AUDIO_STREAM_H_
