// audio_stream.cc: the recording audio stream.
#include "host/audio_stream.h"

#include <new>
#include <utility>

#include "host/buffer.h"
#include "host/interface_table.h"
#include "host/trace.h"

namespace kvx {
namespace host {
namespace {

constexpr int64_t kMsPerSecond = 1000;

// A format the stream can keep a time line for.
bool IsPlayable(const PcmFormat& format) {
  return format.channels != 0 && format.samplesPerSecond != 0 && format.bitsPerSample != 0 &&
         format.bitsPerSample % 8 == 0;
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
    if (Succeeded(record.result)) format_ = *format;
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
    writes_.push_back(WriteRecord{false, {}, data->time, data->kind, kOk, expected, -1});
    data->time = expected;
    return kOk;
  }

  // The buffer may be the plug-in's own object: read it unlocked.
  WriteRecord write{true, BufferBytes(data->buffer), data->time, data->kind, kOk, 0, -1};
  bool initialised;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    initialised = format_.has_value();
  }
  Result rc = initialised ? DecideWrite(write) : kWrongState;

  std::lock_guard<std::mutex> guard(mutex_);
  write.result = rc;
  if (Succeeded(rc)) PlaceWrite_Locked(write);
  write.expectedAfter = ExpectedTime_Locked();
  writes_.push_back(std::move(write));
  TraceCall("AudioStream", "Write", rc);
  return rc;
}

Result AudioStream::DecideWrite(const WriteRecord& write) {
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

// A continuation goes frame-exactly at the end of the time line; a timed
// block, or the first block, at its own time. The time line then ends
// after the block.
void AudioStream::PlaceWrite_Locked(WriteRecord& write) {
  int64_t frameBytes = int64_t{format_->channels} * (format_->bitsPerSample / 8);
  int64_t frames = static_cast<int64_t>(write.bytes.size()) / frameBytes;
  int64_t start = (write.kind == kWriteContinuous && writeEnd_) ? *writeEnd_
                                                                 : MsToFrames_Locked(write.time);
  write.placedAtFrame = start;
  writeEnd_ = start + frames;
}

uint32_t AudioStream::FramesToMs_Locked(int64_t frames) const {
  // Times at the interface are unsigned 32-bit ms and wrap.
  return static_cast<uint32_t>(frames * kMsPerSecond / format_->samplesPerSecond);
}

int64_t AudioStream::MsToFrames_Locked(uint32_t ms) const {
  return int64_t{ms} * format_->samplesPerSecond / kMsPerSecond;
}

uint32_t AudioStream::ExpectedTime_Locked() const {
  if (!writeEnd_ || !format_) return 0;
  return FramesToMs_Locked(*writeEnd_);
}

uint32_t AudioStream::ExpectedTime() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return ExpectedTime_Locked();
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
  std::vector<ComRef<IUnderflowNotification>> sinks = Sinks();
  std::vector<Result> results;
  for (const ComRef<IUnderflowNotification>& sink : sinks) {
    results.push_back(sink->OnDryNotification(streamTime, durationNeeded));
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

}  // namespace host
}  // namespace kvx
