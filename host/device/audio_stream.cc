// audio_stream.cc: the audio stream: its checks, its time line, its record
// and its dry notifications, in front of its device.
#include "host/device/audio_stream.h"

#include <new>
#include <utility>

#include "host/com/interface_table.h"
#include "host/com/trace.h"
#include "host/device/simulated_device.h"
#include "host/objects/buffer.h"

namespace kvx {
namespace host {
namespace {

// A format the stream can keep a time line for.
bool IsPlayable(const PcmFormat& format) {
  // Samples must fill whole bytes: 16 or 24 bits pass, 12 does not. Init divides by 8 to get the
  // frame size and relies on there being no remainder.
  return format.channels != 0 && format.samplesPerSecond != 0 && format.bitsPerSample != 0 &&
         format.bitsPerSample % 8 == 0;
}

// What the device keeps of a buffer written to it: the host buffer itself,
// or a host copy of another's buffer. Empty on out of memory.
ComRef<Buffer> HeldAudio(IBuffer* buffer) {
  // A host buffer is held by reference without copying. Data from any other implementation is
  // copied, so the device never reads the plug-in's object later. Null data or size 0 becomes an
  // empty buffer, which still goes through the write rules, not an error.
  if (ComRef<Buffer> own = AsHostBuffer(buffer)) return own;
  const uint8_t* data = buffer->Data();
  const uint32_t size = buffer->Size();
  return data == nullptr || size == 0 ? Buffer::Create() : Buffer::CreateFrom(data, size);
}

}  // namespace

AudioStream::AudioStream(const AudioStreamFeatures& features, ComRef<ObjectFactory> buffers,
                         std::unique_ptr<AudioDevice> device)
    : HostObject("AudioStream"),
      features_(features),
      buffers_(std::move(buffers)),
      device_(std::move(device)),
      record_(features.record) {
  buffers_->SetRecording(features_.record == RecordPolicy::kFull);
}

ComRef<AudioStream> AudioStream::Create(const AudioStreamFeatures& features) {
  std::unique_ptr<AudioDevice> device(new (std::nothrow) SimulatedDevice());
  if (!device) return {};
  return Create(features, std::move(device));
}

ComRef<AudioStream> AudioStream::Create(const AudioStreamFeatures& features,
                                        std::unique_ptr<AudioDevice> device) {
  ComRef<ObjectFactory> buffers = ObjectFactory::Create();
  // A null device is refused here, so the other methods use `device_` without checking it.
  if (!buffers || !device) return {};
  return ComRef<AudioStream>::Retain(
      new (std::nothrow) AudioStream(features, std::move(buffers), std::move(device)));
}

Result AudioStream::QueryInterface(const Iid& iid, void** out) {
  // IAudioStream has no IID of its own: NewAudioStream hands it out, and
  // it is the stream's identity.
  const InterfaceRow rows[] = {
      {&kIidUnknown, Row<IAudioStream>(this)},
      {&kIidAudioStreamEx, Row<IAudioStreamEx>(this), features_.streamEx},
      {&kIidObjectFactory, Row<IObjectFactory>(this), features_.objectFactory},
  };
  return AnswerQuery("AudioStream", rows, iid, out);
}

// ---------------------------------------------------------------------------
// Set-up.

Result AudioStream::Init(const PcmFormat* format, IValues* header) {
  InitRecord record{std::nullopt, header != nullptr, kOk};
  std::lock_guard<std::mutex> guard(mutex_);
  if (format != nullptr) record.format = *format;
  if (format == nullptr || !IsPlayable(*format)) {
    record.result = kInvalidArg;
  } else if (format_) {
    record.result = kWrongState;
  } else {
    record.result = features_.initResult;
  }
  if (Succeeded(record.result) && !format_) {
    Placement line(format->samplesPerSecond,
                   uint32_t{format->channels} * (format->bitsPerSample / 8u));
    const int64_t start = line.MsToFrames(static_cast<int64_t>(clockStartMs_));
    line.Drop(start);
    if (Result rc = device_->Open(*format, start, *this); Failed(rc)) {
      record.result = rc;
    } else {
      format_ = *format;
      line_ = line;
    }
  }
  record_.AddInit(record);
  TraceCall("AudioStream", "Init", record.result);
  return record.result;
}

Result AudioStream::GetFormat(PcmFormat* format) {
  if (format == nullptr) return kInvalidArg;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!format_) return kWrongState;
  *format = *format_;
  return kOk;
}

// ---------------------------------------------------------------------------
// Writes.

Result AudioStream::Write(AudioData* data) {
  if (data == nullptr) return kInvalidArg;
  if (data->buffer == nullptr) {
    std::lock_guard<std::mutex> guard(mutex_);
    const uint32_t expected = ExpectedTime_Locked();
    WriteRecord probe{false, {}, data->time, data->kind, kOk, expected, -1};
    probe.expectedBefore = expected;
    record_.AddWrite(std::move(probe));
    data->time = expected;
    return kOk;
  }

  // The buffer may be the plug-in's own object: read it unlocked.
  WriteRecord write{true, {}, data->time, data->kind, kOk, 0, -1};
  if (features_.keepWriteBytes && features_.record == RecordPolicy::kFull) {
    write.bytes = BufferBytes(data->buffer);
  }
  ComRef<Buffer> audio = HeldAudio(data->buffer);
  if (!audio) return kOutOfMemory;
  write.size = audio->Size();
  // A script is asked, unlocked, only about a write the stream could take.
  Result scripted = kOk;
  if (script_.Active()) {
    bool initialised;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      initialised = format_.has_value();
    }
    if (initialised) scripted = script_.Decide(write);
  }

  std::lock_guard<std::mutex> guard(mutex_);
  write.expectedBefore = ExpectedTime_Locked();
  if (!format_) {
    write.outcome = WriteOutcome::kNotInitialised;
    write.result = kWrongState;
  } else if (Failed(scripted)) {
    write.outcome = WriteOutcome::kScripted;
    write.result = scripted;
  } else {
    PlaceWrite_Locked(write, audio);
  }
  write.expectedAfter = ExpectedTime_Locked();
  const Result rc = write.result;
  if (watcher_.write) watcher_.write(write);
  record_.AddWrite(std::move(write));
  TraceCall("AudioStream", "Write", rc);
  return rc;
}

// Needs `mutex_` held and the stream initialised, since it uses `line_` unchecked. It decides,
// queues and only then commits, filling in `write` as it goes.
void AudioStream::PlaceWrite_Locked(WriteRecord& write, const ComRef<Buffer>& audio) {
  const PlacementDecision decision = line_->Decide(write.time, write.kind, write.size);
  write.outcome = decision.outcome;
  if (decision.outcome != WriteOutcome::kAccepted) {
    // A partial frame is the caller's mistake and gives kInvalidArg; the other refusals by the
    // placement rules give kFail.
    write.result = decision.outcome == WriteOutcome::kPartialFrame ? kInvalidArg : kFail;
    return;
  }
  // Queued before Place moves the time line: if the device refuses, the expected time is unchanged
  // and the same write can be tried again.
  if (Failed(device_->Queue(decision.startFrame, audio))) {
    write.outcome = WriteOutcome::kDeviceFailed;
    write.result = kFail;
    return;
  }
  line_->Place(decision);
  write.placedAtFrame = decision.startFrame;
  write.gapFrames = decision.gapFrames;
  // From here on StartClockAt is refused. Refused writes do not get this far, so they leave the
  // clock's start open to change.
  touched_ = true;
}

void AudioStream::FailNextWrites(int count, Result rc) { script_.FailNext(count, rc); }

void AudioStream::SetWriteDecider(WriteDecider decider) { script_.SetDecider(std::move(decider)); }

// ---------------------------------------------------------------------------
// The clock.

Result AudioStream::StartClockAt(uint64_t ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (touched_) return kWrongState;
  clockStartMs_ = ms;
  if (line_) {
    const int64_t start = line_->MsToFrames(static_cast<int64_t>(ms));
    line_->Drop(start);
    device_->Restart(start);
  }
  return kOk;
}

void AudioStream::Played(const DeviceProgress& progress) {
  DryRound round;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Init holds the lock across Open, so a report from the device's own thread waits for it to
    // end and is dropped if Init failed.
    if (!format_) return;
    if (progress.framesPlayed > 0) touched_ = true;
    round = Played_Locked(progress);
  }
  SendDryRound(std::move(round));
}

AudioStream::DryRound AudioStream::Played_Locked(const DeviceProgress& progress) {
  // The position moves first, so the low-water test below counts what is left after this stretch.
  line_->PlayTo(progress.playPosition);
  record_.AddPlayed(progress.playPosition, progress.framesPlayed, progress.underrunFrames);
  DryRound round;
  // A mark of 100 ms at 48000 Hz is 4800 frames: 4799 buffered is due, 4800 is not. There is no
  // memory of earlier rounds, so each report below the mark sends again. A mark of 0 turns the
  // notifications off.
  const bool due = features_.lowWaterMs != 0 &&
                   line_->Buffered() < line_->MsToFrames(features_.lowWaterMs);
  if (!due) return round;
  // Cut to 32 bits, as times at the interface wrap.
  round.streamTime = static_cast<uint32_t>(line_->FramesToMs(line_->PlayPosition()));
  round.durationNeeded = features_.lowWaterMs;
  round.bufferedFrames = line_->Buffered();
  // The copies AddRef the sinks under the lock; they are called, and
  // released, only after it.
  round.sinks = sinks_;
  return round;
}

std::vector<Result> AudioStream::SendDryRound(DryRound round) {
  if (round.sinks.empty()) return {};
  DryRecord record{round.streamTime, round.durationNeeded, round.bufferedFrames, {}};
  for (const ComRef<IUnderflowNotification>& sink : round.sinks) {
    record.results.push_back(sink->OnDryNotification(round.streamTime, round.durationNeeded));
  }
  std::vector<Result> results = record.results;
  if (watcher_.dry) watcher_.dry(record);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    record_.AddDryRound(std::move(record));
  }
  return results;  // the sinks are released here, with no lock held
}

// Sends the caller's figures to the current sinks whether or not the buffer is low. It works
// before Init too, when there is no buffered amount to fill in.
std::vector<Result> AudioStream::NotifyDry(uint32_t streamTime, uint32_t durationNeeded) {
  DryRound round;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    round.streamTime = streamTime;
    round.durationNeeded = durationNeeded;
    if (line_) round.bufferedFrames = line_->Buffered();
    round.sinks = sinks_;
  }
  return SendDryRound(std::move(round));
}

void AudioStream::DropUnplayed(uint64_t ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!format_) {
    clockStartMs_ = ms;
    return;
  }
  const int64_t to = line_->MsToFrames(static_cast<int64_t>(ms));
  line_->Drop(to);
  device_->Drop(to);
  record_.EndUnderrun();
  touched_ = true;
}

// Needs `mutex_` held. The cast keeps the low 32 bits: a clock start of 4294967301 ms reads as 5.
uint32_t AudioStream::ExpectedTime_Locked() const {
  // Before Init E is the clock's start. Times at the interface are
  // unsigned 32-bit ms and wrap.
  if (!line_) return static_cast<uint32_t>(clockStartMs_);
  return line_->ExpectedTime();
}

// ---------------------------------------------------------------------------
// Underflow sinks.

Result AudioStream::AddUnderflowNotification(IUnderflowNotification* sink) {
  std::lock_guard<std::mutex> guard(mutex_);
  Result rc = kOk;
  if (sink == nullptr) {
    rc = kInvalidArg;
  } else {
    // Sinks are compared by pointer. Refusing one that is already held means a round calls it once
    // and a single Remove takes it out.
    for (const ComRef<IUnderflowNotification>& held : sinks_) {
      if (held.Get() == sink) rc = kInvalidArg;
    }
  }
  // AddRef on the plug-in's object under the lock is safe: it cannot call
  // back into the stream.
  if (Succeeded(rc)) sinks_.push_back(ComRef<IUnderflowNotification>::Retain(sink));
  record_.AddSinkEvent(SinkEvent{true, sink, rc});
  return rc;
}

Result AudioStream::RemoveUnderflowNotification(IUnderflowNotification* sink) {
  // Declared before the guard, so it is destroyed after it: the last release may run the sink's
  // destructor, which must not happen under the lock. A dry round that copied the list earlier
  // holds its own reference and may still call the sink after this returns.
  ComRef<IUnderflowNotification> removed;  // released after the lock
  std::lock_guard<std::mutex> guard(mutex_);
  // Stands when the sink is null or not in the list; the attempt is recorded either way.
  Result rc = kFail;
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if (sink != nullptr && it->Get() == sink) {
      removed = std::move(*it);
      sinks_.erase(it);
      rc = kOk;
      break;
    }
  }
  record_.AddSinkEvent(SinkEvent{false, sink, rc});
  return rc;
}

// ---------------------------------------------------------------------------
// The stream's own factory.

Result AudioStream::CreateInstance(const Iid& classId, void** out) {
  return buffers_->CreateInstance(classId, out);
}

Result AudioStream::CreateAggregated(const Iid& classId, IUnknown** out, IUnknown* outer) {
  return buffers_->CreateAggregated(classId, out, outer);
}

// ---------------------------------------------------------------------------
// The record.

std::vector<InitRecord> AudioStream::Inits() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return record_.inits();
}

std::optional<PcmFormat> AudioStream::Format() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return format_;
}

std::vector<WriteRecord> AudioStream::Writes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return record_.writes();
}

std::vector<SinkEvent> AudioStream::SinkEvents() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return record_.sinkEvents();
}

std::vector<ComRef<IUnderflowNotification>> AudioStream::Sinks() const {
  // The copies AddRef the sinks under the lock: a reference count cannot
  // call back into the stream, and taking them unlocked would race a
  // Remove that drops the last one.
  std::lock_guard<std::mutex> guard(mutex_);
  // Each copy holds a reference, so a sink stays alive while the caller keeps the returned list,
  // even after it is removed.
  return sinks_;
}

uint32_t AudioStream::ExpectedTime() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return ExpectedTime_Locked();
}

int64_t AudioStream::PlayPositionFrames() const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Gives 0 before Init even if a clock start is set, as there is no sample rate to turn it into
  // frames. PlayPositionMs gives the start itself.
  return line_ ? line_->PlayPosition() : 0;
}

int64_t AudioStream::BufferedFrames() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return line_ ? line_->Buffered() : 0;
}

uint64_t AudioStream::PlayPositionMs() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!line_) return clockStartMs_;
  return static_cast<uint64_t>(line_->FramesToMs(line_->PlayPosition()));
}

uint32_t AudioStream::BufferedMs() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return line_ ? static_cast<uint32_t>(line_->FramesToMs(line_->Buffered())) : 0;
}

uint64_t AudioStream::QuietPlayMs() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!line_) return 0;
  // A report sends the dry notifications once less than the mark is
  // buffered; with no mark, the device must not run out.
  const int64_t floor = features_.lowWaterMs != 0 ? line_->MsToFrames(features_.lowWaterMs) : 0;
  const int64_t spare = line_->Buffered() - floor;
  // M ms play at most (M * rate + 999) / 1000 frames: M * rate + 999 must
  // stay within spare * 1000 + 999.
  if (spare <= 0) return 0;
  return static_cast<uint64_t>(spare * 1000 / line_->samplesPerSecond());
}

std::vector<UnderrunRecord> AudioStream::Underruns() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return record_.underruns();
}

std::vector<DryRecord> AudioStream::DryNotifications() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return record_.dryRounds();
}

DeviceCounts AudioStream::Counts() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return record_.counts();
}

std::vector<WriteRecord> AudioStream::TakeWrites() {
  std::lock_guard<std::mutex> guard(mutex_);
  return record_.TakeWrites();
}

}  // namespace host
}  // namespace kvx
