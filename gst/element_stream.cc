// element_stream.cc: the element's audio stream, the device rules and the
// output.
#include "gst/element_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "host/com/interface_table.h"

namespace kvx {
namespace gst {

// Stands in for an audio device on a time line counted in frames. Init fixes the format and
// creates the line, Write places blocks on it and passes them on with gaps filled by silence, and
// FollowTo moves the play position and asks the renderer for more when little is buffered. Until
// Init, only the start time can move. One mutex guards the state, and it is released before the
// output or an underflow sink is called.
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
  // Samples go out as int16_t, so no width but 16 bits is taken.
  if (format == nullptr || format->channels == 0 || format->samplesPerSecond == 0 ||
      format->bitsPerSample != 16) {
    return kInvalidArg;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  // The format is set once; another one needs another stream.
  if (format_) return kWrongState;
  format_ = *format;
  timeLine_.emplace(format->samplesPerSecond, format->channels * 2u, 0);
  // Starts the line at the clock start instead of frame 0: 2000 ms at 44100 Hz is frame 88200.
  timeLine_->Drop(timeLine_->MsToFrames(static_cast<int64_t>(clockStartMs_)));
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
  // A write without a buffer only asks for the time at which the next block is expected; nothing
  // is placed.
  if (data->buffer == nullptr) {
    std::lock_guard<std::mutex> guard(mutex_);
    data->time = timeLine_ ? timeLine_->ExpectedTime() : static_cast<uint32_t>(clockStartMs_);
    return kOk;
  }
  // The buffer may be the plug-in's own object: read it before locking.
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  if (Failed(data->buffer->DataAndSize(&bytes, &size)) || (size > 0 && bytes == nullptr)) {
    return kInvalidArg;
  }

  std::vector<int16_t> out;
  int64_t start = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!timeLine_) return kWrongState;
    const host::PlacementDecision decision = timeLine_->Decide(data->time, data->kind, size);
    if (decision.outcome != host::WriteOutcome::kAccepted) {
      ++refusals_;
      return decision.outcome == host::WriteOutcome::kPartialFrame ? kInvalidArg : kFail;
    }
    // The output has no holes: silence from where it ends (or, after a
    // seek, from the play position) up to the block. E is never before
    // either, so the block never starts before the output's end.
    start = outputEnd_.value_or(timeLine_->PlayPosition());
    // Counted in samples, not frames: a stereo gap of 441 frames needs 882 zeros. The clamp keeps
    // a negative difference from becoming a huge unsigned size.
    const size_t silence =
        static_cast<size_t>(std::max<int64_t>(decision.startFrame - start, 0)) * format_->channels;
    const size_t samples = size / 2;
    try {
      out.assign(silence + samples, 0);
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
    // An empty block may come with a null pointer, which memcpy must not be given.
    if (samples > 0) std::memcpy(out.data() + silence, bytes, size);
    // Placed only once the output copy exists, so running out of memory leaves the line and the
    // output end as they were.
    timeLine_->Place(decision);
    outputEnd_ = timeLine_->WriteEnd();
  }
  // Called unlocked because the host's callback asks this stream for its Format, which takes the
  // same mutex. `start` is the first frame of the silence when there is any.
  if (sink_ && !out.empty()) sink_(*this, start, out.data(), out.size());
  return kOk;
}

Result ElementStream::AddUnderflowNotification(IUnderflowNotification* sink) {
  if (sink == nullptr) return kInvalidArg;
  std::lock_guard<std::mutex> guard(mutex_);
  // Duplicates are kept: a sink added twice is notified twice and needs two removals.
  sinks_.push_back(ComRef<IUnderflowNotification>::Retain(sink));
  return kOk;
}

Result ElementStream::RemoveUnderflowNotification(IUnderflowNotification* sink) {
  // Locals are destroyed in reverse order, so being declared before the guard makes this outlive
  // it.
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
    if (!timeLine_) {
      // Before Init the clock only moves forward here; SeekTo may also set it back.
      clockStartMs_ = std::max(clockStartMs_, ms);
      return;
    }
    timeLine_->PlayTo(timeLine_->MsToFrames(static_cast<int64_t>(ms)));
    // Tested on each step, not just when the mark is crossed, so notifications repeat until enough
    // is written. Without sinks none is counted.
    if (!DryNotificationDue_Locked() || sinks_.empty()) return;
    ++dryNotifications_;
    position = static_cast<uint32_t>(timeLine_->FramesToMs(timeLine_->PlayPosition()));
    sinks = sinks_;  // AddRef under the lock; called and released after it
  }
  // Going through a copy lets a sink write or remove itself during the call without deadlock or a
  // broken loop.
  for (const ComRef<IUnderflowNotification>& sink : sinks) {
    (void)sink->OnDryNotification(position, kLowWaterMs);
  }
}

void ElementStream::SeekTo(uint64_t ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!timeLine_) {
    clockStartMs_ = ms;
    return;
  }
  timeLine_->Drop(timeLine_->MsToFrames(static_cast<int64_t>(ms)));
  // Makes the next Write measure silence from the new play position. With the old end kept, a seek
  // from 10 s to 60 s would put out 50 s of silence.
  outputEnd_.reset();
}

std::optional<uint64_t> ElementStream::WriteEndMs() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!timeLine_ || !timeLine_->WriteEnd()) return std::nullopt;
  return static_cast<uint64_t>(timeLine_->FramesToMs(*timeLine_->WriteEnd()));
}

uint32_t ElementStream::refusals() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return refusals_;
}

uint32_t ElementStream::dryNotifications() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return dryNotifications_;
}

// The caller holds the mutex and has checked that the time line exists. Exactly the low-water
// amount is not yet due.
bool ElementStream::DryNotificationDue_Locked() const {
  return timeLine_->Buffered() < timeLine_->MsToFrames(kLowWaterMs);
}

}  // namespace gst
}  // namespace kvx
