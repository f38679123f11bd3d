// audio_stream.cc: the simulated audio device: its write rules, its clock,
// its loopback recording and its dry notifications.
#include "host/device/audio_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "host/objects/buffer.h"
#include "host/com/interface_table.h"
#include "host/com/trace.h"

namespace kvx {
namespace host {
namespace {

constexpr int64_t kMsPerSecond = 1000;

// A format the stream can keep a time line for.
bool IsPlayable(const PcmFormat& format) {
  return format.channels != 0 && format.samplesPerSecond != 0 && format.bitsPerSample != 0 &&
         format.bitsPerSample % 8 == 0;
}

// The 64-bit ms time a 32-bit interface time stands for: the one nearest to
// `near`, so that times keep their meaning across the 2^32 ms wrap.
int64_t Unwrap(uint32_t time, int64_t near) {
  return near + static_cast<int32_t>(time - static_cast<uint32_t>(near));
}

// One sample of `bytesPerSample` little-endian bytes as a 16-bit sample.
int16_t ToSixteenBits(const uint8_t* sample, uint32_t bytesPerSample) {
  if (bytesPerSample == 1) return static_cast<int16_t>((sample[0] - 128) * 256);
  // The top two bytes of a wider sample are its most significant.
  const uint8_t* top = sample + bytesPerSample - 2;
  return static_cast<int16_t>(static_cast<uint16_t>(top[0] | (top[1] << 8)));
}

// `size` bytes of PCM in the stream's format as 16-bit samples, into
// `samples`.
void ToSamples(const uint8_t* bytes, size_t size, uint32_t bytesPerSample,
               std::vector<int16_t>& samples) {
  samples.clear();
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // 16-bit little-endian PCM is already what the caller wants: one copy,
  // not a conversion call per sample.
  if (bytesPerSample == 2) {
    samples.resize(size / 2);
    if (!samples.empty()) std::memcpy(samples.data(), bytes, samples.size() * 2);
    return;
  }
#endif
  samples.reserve(size / bytesPerSample);
  for (size_t at = 0; at + bytesPerSample <= size; at += bytesPerSample) {
    samples.push_back(ToSixteenBits(bytes + at, bytesPerSample));
  }
}

// What the device keeps of a buffer written to it: the host buffer itself,
// or a host copy of another's buffer. Empty on out of memory.
ComRef<Buffer> HeldAudio(IBuffer* buffer) {
  if (ComRef<Buffer> own = AsHostBuffer(buffer)) return own;
  const uint8_t* data = buffer->Data();
  const uint32_t size = buffer->Size();
  return data == nullptr || size == 0 ? Buffer::Create() : Buffer::CreateFrom(data, size);
}

}  // namespace

AudioStream::AudioStream(const AudioStreamFeatures& features, ComRef<ObjectFactory> buffers)
    : HostObject("AudioStream"), features_(features), buffers_(std::move(buffers)) {}

ComRef<AudioStream> AudioStream::Create(const AudioStreamFeatures& features) {
  ComRef<ObjectFactory> buffers = ObjectFactory::Create();
  if (!buffers) return {};
  return ComRef<AudioStream>::Retain(new (std::nothrow) AudioStream(features, std::move(buffers)));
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
    if (Succeeded(record.result)) {
      format_ = *format;
      playPosition_ = MsToFrames_Locked(static_cast<int64_t>(clockStartMs_));
      recordingStart_ = playPosition_;
    }
  }
  inits_.push_back(record);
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
    uint32_t expected = ExpectedTime_Locked();
    WriteRecord probe{false, {}, data->time, data->kind, kOk, expected, -1};
    probe.expectedBefore = expected;
    if (features_.keepWriteRecords) writes_.push_back(std::move(probe));
    data->time = expected;
    return kOk;
  }

  // The buffer may be the plug-in's own object: read it unlocked.
  WriteRecord write{true, {}, data->time, data->kind, kOk, 0, -1};
  if (features_.keepWriteBytes) write.bytes = BufferBytes(data->buffer);
  ComRef<Buffer> audio = HeldAudio(data->buffer);
  if (!audio) return kOutOfMemory;
  write.size = audio->Size();
  bool initialised;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    initialised = format_.has_value();
  }
  Result scripted = initialised ? ScriptedDecision(write) : kWrongState;

  std::lock_guard<std::mutex> guard(mutex_);
  write.expectedBefore = ExpectedTime_Locked();
  if (!initialised) {
    write.outcome = WriteOutcome::kNotInitialised;
    write.result = kWrongState;
  } else if (Failed(scripted)) {
    write.outcome = WriteOutcome::kScripted;
    write.result = scripted;
  } else {
    PlaceWrite_Locked(write, std::move(audio));
  }
  if (write.outcome == WriteOutcome::kAccepted) {
    ++counts_.accepted;
  } else {
    ++counts_.refused;
  }
  write.expectedAfter = ExpectedTime_Locked();
  const Result rc = write.result;
  if (features_.keepWriteRecords) writes_.push_back(std::move(write));
  TraceCall("AudioStream", "Write", rc);
  return rc;
}

Result AudioStream::ScriptedDecision(const WriteRecord& write) {
  WriteDecider decider;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (failWrites_ > 0) {
      --failWrites_;
      return failWritesResult_;
    }
    decider = decider_;
  }
  // Test code: run it unlocked, so that it may look at the stream.
  return decider ? decider(write) : kOk;
}

// The device rules. A continuation goes frame-exactly at E when its time
// is close enough to E; a timed block goes at its time when that is not
// before E, and the frames between E and it become silence. A timed block
// in the same ms as E starts at E, not on top of the frames before it.
void AudioStream::PlaceWrite_Locked(WriteRecord& write, ComRef<Buffer> audio) {
  const int64_t frameBytes = FrameBytes_Locked();
  const int64_t size = static_cast<int64_t>(write.size);
  if (size % frameBytes != 0) {
    write.outcome = WriteOutcome::kPartialFrame;
    write.result = kInvalidArg;
    return;
  }
  const int64_t expectedFrame = ExpectedFrame_Locked();
  const int64_t expectedMs = FramesToMs_Locked(expectedFrame);
  const int64_t time = Unwrap(write.time, expectedMs);

  int64_t start = expectedFrame;
  if (write.kind == kWriteContinuous) {
    const int64_t tolerance = kContinuationToleranceMs;
    if (time < expectedMs - tolerance) write.outcome = WriteOutcome::kOverlap;
    if (time > expectedMs + tolerance) write.outcome = WriteOutcome::kGap;
  } else if (time < expectedMs) {
    write.outcome = WriteOutcome::kOverlap;
  } else {
    start = std::max(MsToFrames_Locked(time), expectedFrame);
  }
  if (write.outcome != WriteOutcome::kAccepted) {
    write.result = kFail;
    return;
  }

  write.placedAtFrame = start;
  write.gapFrames = start - expectedFrame;
  touched_ = true;
  // One segment per write, even where it adjoins the one before: a segment
  // is let go once it has been played, and one that every continuation grew
  // would keep all the audio of a stream that is written ahead of its play
  // position until the end (and copy it again at each growth).
  if (size > 0) segments_.push_back(Segment{start, std::move(audio)});
  writeEnd_ = start + size / frameBytes;
}

void AudioStream::FailNextWrites(int count, Result rc) {
  std::lock_guard<std::mutex> guard(mutex_);
  failWrites_ = count > 0 ? count : 0;
  failWritesResult_ = rc;
}

void AudioStream::SetWriteDecider(WriteDecider decider) {
  std::lock_guard<std::mutex> guard(mutex_);
  decider_ = std::move(decider);
}

// ---------------------------------------------------------------------------
// The clock.

Result AudioStream::StartClockAt(uint64_t ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (touched_) return kWrongState;
  clockStartMs_ = ms;
  if (format_) {
    playPosition_ = MsToFrames_Locked(static_cast<int64_t>(ms));
    recordingStart_ = playPosition_;
    frameRemainder_ = 0;
  }
  return kOk;
}

void AudioStream::AdvanceMs(uint32_t ms) {
  int64_t frames = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!format_) return;
    // Whole frames now, the thousandths carried to the next advance.
    const int64_t owed = int64_t{ms} * format_->samplesPerSecond + frameRemainder_;
    frames = owed / kMsPerSecond;
    frameRemainder_ = owed % kMsPerSecond;
  }
  AdvanceFrames(frames);
}

Result AudioStream::SetRecordingSink(RecordingSink sink) {
  std::lock_guard<std::mutex> sinkGuard(sinkMutex_);
  std::lock_guard<std::mutex> guard(mutex_);
  if (counts_.framesPlayed > 0) return kWrongState;
  recordingSink_ = std::move(sink);
  return kOk;
}

void AudioStream::AdvanceFrames(int64_t frames) {
  bool due = false;
  uint32_t streamTime = 0;
  uint32_t lowWater = 0;
  int64_t buffered = 0;
  std::vector<ComRef<IUnderflowNotification>> sinks;
  {
    // Held until the stretch is handed on: a second thread advancing the
    // device cannot hand its later stretch on first.
    std::lock_guard<std::mutex> sinkGuard(sinkMutex_);
    PcmFormat format{};
    played_.clear();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!format_ || frames < 0) return;
      Play_Locked(frames, played_);
      format = *format_;
      if (!recordingSink_) {
        Record_Locked(played_);
        played_.clear();
      }
      due = DryNotificationDue_Locked();
      if (due) {
        streamTime = static_cast<uint32_t>(FramesToMs_Locked(playPosition_));
        lowWater = features_.lowWaterMs;
        buffered = Buffered_Locked();
        // The copies AddRef the sinks under the lock; they are called, and
        // released, only after it.
        sinks = sinks_;
      }
    }
    HandToSink(played_, format);
    // The buffers played are let go now, not at the next advance.
    played_.clear();
  }
  if (!due || sinks.empty()) return;
  DryRecord record{streamTime, lowWater, buffered, {}};
  for (const ComRef<IUnderflowNotification>& sink : sinks) {
    record.results.push_back(sink->OnDryNotification(streamTime, lowWater));
  }
  std::lock_guard<std::mutex> guard(mutex_);
  ++counts_.dryNotifications;
  dryRecords_.push_back(std::move(record));
}

bool AudioStream::DryNotificationDue_Locked() const {
  if (features_.lowWaterMs == 0) return false;
  return Buffered_Locked() < MsToFrames_Locked(features_.lowWaterMs);
}

void AudioStream::Play_Locked(int64_t frames, std::vector<PlayedPiece>& out) {
  const int64_t frameBytes = FrameBytes_Locked();
  if (frames > 0) touched_ = true;
  while (frames > 0) {
    const int64_t end = writeEnd_ ? *writeEnd_ : playPosition_;
    if (playPosition_ >= end) {
      // Nothing buffered: silence, and an underrun until audio comes.
      if (!inUnderrun_) {
        ++counts_.underruns;
        underruns_.push_back(UnderrunRecord{playPosition_, 0});
        inUnderrun_ = true;
      }
      underruns_.back().frames += frames;
      counts_.underrunFrames += frames;
      PlaySilence_Locked(frames, out);
      playPosition_ += frames;
      return;
    }
    inUnderrun_ = false;
    const int64_t next = segments_.empty() ? end : segments_.front().startFrame;
    if (next > playPosition_) {
      // Silence a timed write left before its block.
      const int64_t gap = std::min(frames, next - playPosition_);
      PlaySilence_Locked(gap, out);
      playPosition_ += gap;
      frames -= gap;
      continue;
    }
    Segment& front = segments_.front();
    const int64_t into = playPosition_ - front.startFrame;
    const int64_t available = static_cast<int64_t>(front.audio->Size()) / frameBytes - into;
    const int64_t take = std::min(frames, available);
    PlayedPiece piece{front.audio, static_cast<size_t>(into * frameBytes),
                      static_cast<size_t>(take * frameBytes)};
    counts_.framesPlayed += take;
    playPosition_ += take;
    frames -= take;
    if (take == available) {
      piece.audio = std::move(front.audio);
      segments_.pop_front();
    }
    out.push_back(std::move(piece));
  }
}

void AudioStream::PlaySilence_Locked(int64_t frames, std::vector<PlayedPiece>& out) {
  out.push_back(PlayedPiece{{}, 0, static_cast<size_t>(frames * FrameBytes_Locked())});
  counts_.framesPlayed += frames;
}

void AudioStream::Record_Locked(const std::vector<PlayedPiece>& pieces) {
  // 8-bit PCM is unsigned: its silence is 0x80.
  const uint8_t silence = format_->bitsPerSample == 8 ? 0x80 : 0x00;
  for (const PlayedPiece& piece : pieces) {
    if (!piece.audio) {
      recording_.insert(recording_.end(), piece.size, silence);
      continue;
    }
    const uint8_t* from = piece.audio->Data() + piece.offset;
    recording_.insert(recording_.end(), from, from + piece.size);
  }
}

void AudioStream::HandToSink(const std::vector<PlayedPiece>& pieces, const PcmFormat& format) {
  const uint32_t bytesPerSample = format.bitsPerSample / 8;
  for (const PlayedPiece& piece : pieces) {
    const size_t samples = piece.size / bytesPerSample;
    if (samples == 0) continue;
    if (!piece.audio) {
      // Silence of any sample size is 0 as a 16-bit sample.
      converted_.assign(samples, 0);
      recordingSink_(*this, format, converted_.data(), samples);
      continue;
    }
    const uint8_t* from = piece.audio->Data() + piece.offset;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // 16-bit little-endian PCM is already what the sink takes: handed
    // straight from the buffer written, without a copy. The buffer's bytes
    // come from operator new and every stretch starts on a whole frame, so
    // the samples are aligned.
    if (bytesPerSample == 2) {
      recordingSink_(*this, format, reinterpret_cast<const int16_t*>(from), samples);
      continue;
    }
#endif
    ToSamples(from, piece.size, bytesPerSample, converted_);
    recordingSink_(*this, format, converted_.data(), converted_.size());
  }
}

void AudioStream::DropUnplayed(uint64_t ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!format_) {
    clockStartMs_ = ms;
    return;
  }
  const int64_t to = MsToFrames_Locked(static_cast<int64_t>(ms));
  // The frames played so far: the recording's length, or what went to the
  // recording sink.
  const int64_t recorded = counts_.framesPlayed;
  jumps_.push_back(RecordingJump{recorded, playPosition_, to});
  segments_.clear();
  writeEnd_.reset();
  playPosition_ = to;
  frameRemainder_ = 0;
  inUnderrun_ = false;
  touched_ = true;
}

// ---------------------------------------------------------------------------
// Time line arithmetic, all with `mutex_` held and a format set (the
// callers check; before Init E is the clock's start).

int64_t AudioStream::FrameBytes_Locked() const {
  return int64_t{format_->channels} * (format_->bitsPerSample / 8);
}

int64_t AudioStream::ExpectedFrame_Locked() const {
  return writeEnd_ ? std::max(*writeEnd_, playPosition_) : playPosition_;
}

uint32_t AudioStream::ExpectedTime_Locked() const {
  // Times at the interface are unsigned 32-bit ms and wrap.
  if (!format_) return static_cast<uint32_t>(clockStartMs_);
  return static_cast<uint32_t>(FramesToMs_Locked(ExpectedFrame_Locked()));
}

int64_t AudioStream::Buffered_Locked() const {
  if (!writeEnd_ || *writeEnd_ <= playPosition_) return 0;
  return *writeEnd_ - playPosition_;
}

int64_t AudioStream::FramesToMs_Locked(int64_t frames) const {
  // 64 bits hold frames * 1000 for 2^53 frames: 6,000 years at 48 kHz.
  return frames * kMsPerSecond / format_->samplesPerSecond;
}

int64_t AudioStream::MsToFrames_Locked(int64_t ms) const {
  return ms * format_->samplesPerSecond / kMsPerSecond;
}

// ---------------------------------------------------------------------------
// Underflow sinks.

Result AudioStream::AddUnderflowNotification(IUnderflowNotification* sink) {
  std::lock_guard<std::mutex> guard(mutex_);
  Result rc = kOk;
  if (sink == nullptr) {
    rc = kInvalidArg;
  } else {
    for (const ComRef<IUnderflowNotification>& held : sinks_) {
      if (held.Get() == sink) rc = kInvalidArg;
    }
  }
  // AddRef on the plug-in's object under the lock is safe: it cannot call
  // back into the stream.
  if (Succeeded(rc)) sinks_.push_back(ComRef<IUnderflowNotification>::Retain(sink));
  sinkEvents_.push_back(SinkEvent{true, sink, rc});
  return rc;
}

Result AudioStream::RemoveUnderflowNotification(IUnderflowNotification* sink) {
  ComRef<IUnderflowNotification> removed;  // released after the lock
  std::lock_guard<std::mutex> guard(mutex_);
  Result rc = kFail;
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if (sink != nullptr && it->Get() == sink) {
      removed = std::move(*it);
      sinks_.erase(it);
      rc = kOk;
      break;
    }
  }
  sinkEvents_.push_back(SinkEvent{false, sink, rc});
  return rc;
}

std::vector<Result> AudioStream::NotifyDry(uint32_t streamTime, uint32_t durationNeeded) {
  std::vector<ComRef<IUnderflowNotification>> sinks;
  int64_t buffered = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    sinks = sinks_;
    if (format_) buffered = Buffered_Locked();
  }
  DryRecord record{streamTime, durationNeeded, buffered, {}};
  for (const ComRef<IUnderflowNotification>& sink : sinks) {
    record.results.push_back(sink->OnDryNotification(streamTime, durationNeeded));
  }
  std::vector<Result> results = record.results;
  if (!sinks.empty()) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++counts_.dryNotifications;
    dryRecords_.push_back(std::move(record));
  }
  return results;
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
  return inits_;
}

std::optional<PcmFormat> AudioStream::Format() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return format_;
}

std::vector<WriteRecord> AudioStream::Writes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return writes_;
}

std::vector<SinkEvent> AudioStream::SinkEvents() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return sinkEvents_;
}

std::vector<ComRef<IUnderflowNotification>> AudioStream::Sinks() const {
  // The copies AddRef the sinks under the lock: a reference count cannot
  // call back into the stream, and taking them unlocked would race a
  // Remove that drops the last one.
  std::lock_guard<std::mutex> guard(mutex_);
  return sinks_;
}

uint32_t AudioStream::ExpectedTime() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return ExpectedTime_Locked();
}

int64_t AudioStream::PlayPositionFrames() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return format_ ? playPosition_ : 0;
}

int64_t AudioStream::BufferedFrames() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return format_ ? Buffered_Locked() : 0;
}

uint64_t AudioStream::PlayPositionMs() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!format_) return clockStartMs_;
  return static_cast<uint64_t>(FramesToMs_Locked(playPosition_));
}

uint32_t AudioStream::BufferedMs() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return format_ ? static_cast<uint32_t>(FramesToMs_Locked(Buffered_Locked())) : 0;
}

std::vector<UnderrunRecord> AudioStream::Underruns() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return underruns_;
}

std::vector<DryRecord> AudioStream::DryNotifications() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return dryRecords_;
}

DeviceCounts AudioStream::Counts() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return counts_;
}

std::vector<int16_t> AudioStream::Recording() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return Recording_Locked();
}

std::vector<int16_t> AudioStream::TakeRecording() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<int16_t> samples = Recording_Locked();
  std::vector<uint8_t>().swap(recording_);  // gives the memory back
  return samples;
}

std::vector<WriteRecord> AudioStream::TakeWrites() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<WriteRecord> writes = std::move(writes_);
  writes_.clear();  // a moved-from vector is valid but unspecified
  return writes;
}

std::vector<int16_t> AudioStream::Recording_Locked() const {
  if (!format_) return {};
  std::vector<int16_t> samples;
  ToSamples(recording_.data(), recording_.size(), format_->bitsPerSample / 8, samples);
  return samples;
}

int64_t AudioStream::RecordingStartFrame() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return recordingStart_;
}

std::vector<RecordingJump> AudioStream::RecordingJumps() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return jumps_;
}

}  // namespace host
}  // namespace kvx
