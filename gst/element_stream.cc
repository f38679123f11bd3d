// element_stream.cc: the element's audio stream, the device rules and the
// output.
#include "gst/element_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "host/com/interface_table.h"
#include "host/objects/buffer.h"

namespace kvx {
namespace gst {
namespace {

constexpr int64_t kMsPerSecond = 1000;

// The 64-bit ms time a 32-bit interface time stands for: the one nearest to
// `near`, so that times keep their meaning across the 2^32 ms wrap.
int64_t Unwrap(uint32_t time, int64_t near) {
  return near + static_cast<int32_t>(time - static_cast<uint32_t>(near));
}

}  // namespace

ComRef<ElementStream> ElementStream::Create(size_t index, uint64_t clockStartMs,
                                            OutputSink sink) {
  ElementStream* stream = new (std::nothrow) ElementStream(index, clockStartMs, std::move(sink));
  return ComRef<ElementStream>::Retain(stream);
}

ElementStream::ElementStream(size_t index, uint64_t clockStartMs, OutputSink sink)
    : HostObject("ElementStream"), index_(index), sink_(std::move(sink)),
      clockStartMs_(clockStartMs) {}

Result ElementStream::QueryInterface(const Iid& iid, void** out) {
  // IAudioStream has no IID of its own: NewAudioStream hands it out, and it
  // is the stream's identity.
  const host::InterfaceRow rows[] = {
      {&kIidUnknown, host::Row<IAudioStream>(this)},
      {&kIidAudioStreamEx, host::Row<IAudioStreamEx>(this)},
  };
  return host::AnswerQuery("ElementStream", rows, iid, out);
}

Result ElementStream::Init(const PcmFormat* format, IValues* /*header*/) {
  if (format == nullptr || format->channels == 0 || format->samplesPerSecond == 0 ||
      format->bitsPerSample != 16) {
    return kInvalidArg;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (format_) return kWrongState;
  format_ = *format;
  playPosition_ = MsToFrames_Locked(static_cast<int64_t>(clockStartMs_));
  return kOk;
}

Result ElementStream::GetFormat(PcmFormat* format) {
  if (format == nullptr) return kInvalidArg;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!format_) return kWrongState;
  *format = *format_;
  return kOk;
}

Result ElementStream::Write(AudioData* data) {
  if (data == nullptr) return kInvalidArg;
  if (data->buffer == nullptr) {
    std::lock_guard<std::mutex> guard(mutex_);
    data->time = format_ ? static_cast<uint32_t>(FramesToMs_Locked(ExpectedFrame_Locked()))
                         : static_cast<uint32_t>(clockStartMs_);
    return kOk;
  }
  // The buffer may be the plug-in's own object: read it before locking.
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  if (Failed(data->buffer->DataAndSize(&bytes, &size))) return kInvalidArg;

  std::vector<int16_t> out;
  int64_t start = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!format_) return kWrongState;
    const uint32_t frameBytes = format_->channels * 2u;
    if (size % frameBytes != 0 || (size > 0 && bytes == nullptr)) {
      ++refusals_;
      return kInvalidArg;
    }
    const int64_t expectedMs = FramesToMs_Locked(ExpectedFrame_Locked());
    const std::optional<int64_t> placed =
        Placement_Locked(Unwrap(data->time, expectedMs), data->kind);
    if (!placed) {
      ++refusals_;
      return kFail;
    }
    // The output has no holes: silence from where it ends (or, after a
    // seek, from the play position) up to the block. E is never before
    // either, so the block never starts before the output's end.
    start = outputEnd_.value_or(playPosition_);
    const size_t silence = static_cast<size_t>(std::max<int64_t>(*placed - start, 0)) *
                           format_->channels;
    const size_t samples = size / 2;
    try {
      out.assign(silence + samples, 0);
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
    if (samples > 0) std::memcpy(out.data() + silence, bytes, size);
    writeEnd_ = *placed + static_cast<int64_t>(size / frameBytes);
    outputEnd_ = writeEnd_;
  }
  if (sink_ && !out.empty()) sink_(*this, start, out.data(), out.size());
  return kOk;
}

std::optional<int64_t> ElementStream::Placement_Locked(int64_t time, uint32_t kind) const {
  const int64_t expectedFrame = ExpectedFrame_Locked();
  const int64_t expectedMs = FramesToMs_Locked(expectedFrame);
  if (kind == kWriteContinuous) {
    const int64_t tolerance = kContinuationToleranceMs;
    if (time < expectedMs - tolerance || time > expectedMs + tolerance) return std::nullopt;
    return expectedFrame;
  }
  if (time < expectedMs) return std::nullopt;
  // A timed block in the same ms as E starts at E, not on top of the frames
  // before it.
  return std::max(MsToFrames_Locked(time), expectedFrame);
}

Result ElementStream::AddUnderflowNotification(IUnderflowNotification* sink) {
  if (sink == nullptr) return kInvalidArg;
  std::lock_guard<std::mutex> guard(mutex_);
  sinks_.push_back(ComRef<IUnderflowNotification>::Retain(sink));
  return kOk;
}

Result ElementStream::RemoveUnderflowNotification(IUnderflowNotification* sink) {
  ComRef<IUnderflowNotification> removed;  // released after the lock
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = std::find_if(sinks_.begin(), sinks_.end(),
                         [sink](const ComRef<IUnderflowNotification>& s) { return s.Get() == sink; });
  if (it == sinks_.end()) return kFail;
  removed = std::move(*it);
  sinks_.erase(it);
  return kOk;
}

void ElementStream::ReleaseSinks() {
  std::vector<ComRef<IUnderflowNotification>> sinks;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    sinks.swap(sinks_);
  }
  // Released here, unlocked: the last reference may take the renderer.
}

std::optional<PcmFormat> ElementStream::Format() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return format_;
}

void ElementStream::FollowTo(uint64_t ms) {
  std::vector<ComRef<IUnderflowNotification>> sinks;
  uint32_t position = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!format_) {
      clockStartMs_ = std::max(clockStartMs_, ms);
      return;
    }
    playPosition_ = std::max(playPosition_, MsToFrames_Locked(static_cast<int64_t>(ms)));
    if (!DryNotificationDue_Locked() || sinks_.empty()) return;
    ++dryNotifications_;
    position = static_cast<uint32_t>(FramesToMs_Locked(playPosition_));
    sinks = sinks_;  // AddRef under the lock; called and released after it
  }
  for (const ComRef<IUnderflowNotification>& sink : sinks) {
    (void)sink->OnDryNotification(position, kLowWaterMs);
  }
}

void ElementStream::SeekTo(uint64_t ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!format_) {
    clockStartMs_ = ms;
    return;
  }
  playPosition_ = MsToFrames_Locked(static_cast<int64_t>(ms));
  writeEnd_.reset();
  outputEnd_.reset();
}

uint64_t ElementStream::PositionMs() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!format_) return clockStartMs_;
  return static_cast<uint64_t>(FramesToMs_Locked(playPosition_));
}

std::optional<uint64_t> ElementStream::WriteEndMs() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!format_ || !writeEnd_) return std::nullopt;
  return static_cast<uint64_t>(FramesToMs_Locked(*writeEnd_));
}

int64_t ElementStream::MsToFrames(uint64_t ms) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return format_ ? MsToFrames_Locked(static_cast<int64_t>(ms)) : 0;
}

uint32_t ElementStream::refusals() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return refusals_;
}

uint32_t ElementStream::dryNotifications() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return dryNotifications_;
}

int64_t ElementStream::ExpectedFrame_Locked() const {
  return writeEnd_ ? std::max(*writeEnd_, playPosition_) : playPosition_;
}

bool ElementStream::DryNotificationDue_Locked() const {
  const int64_t buffered = writeEnd_ && *writeEnd_ > playPosition_ ? *writeEnd_ - playPosition_ : 0;
  return buffered < MsToFrames_Locked(kLowWaterMs);
}

int64_t ElementStream::FramesToMs_Locked(int64_t frames) const {
  return frames * kMsPerSecond / format_->samplesPerSecond;
}

int64_t ElementStream::MsToFrames_Locked(int64_t ms) const {
  return ms * format_->samplesPerSecond / kMsPerSecond;
}

}  // namespace gst
}  // namespace kvx
