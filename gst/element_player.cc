// element_player.cc: the element's audio player.
#include "gst/element_player.h"

#include <new>
#include <utility>

#include "host/com/interface_table.h"

namespace kvx {
namespace gst {

// Gives the renderer a new stream on each request and keeps a reference to it, so the host can
// later move its clock, read its counts and detach its sinks. The list of streams is the state
// shared by these methods, and one mutex guards it. The last entry is the current stream.
ComRef<ElementPlayer> ElementPlayer::Create(ClockStart clockStart,
                                            ElementStream::OutputSink sink) {
  ElementPlayer* player = new (std::nothrow) ElementPlayer(std::move(clockStart), std::move(sink));
  return ComRef<ElementPlayer>::Retain(player);
}

ElementPlayer::ElementPlayer(ClockStart clockStart, ElementStream::OutputSink sink)
    : HostObject("ElementPlayer"), clockStart_(std::move(clockStart)), sink_(std::move(sink)) {}

Result ElementPlayer::QueryInterface(const Iid& iid, void** out) {
  const host::InterfaceRow rows[] = {
      {&kIidUnknown, host::Row<IAudioPlayer>(this)},
      {&kIidAudioPlayer, host::Row<IAudioPlayer>(this)},
  };
  return host::AnswerQuery("ElementPlayer", rows, iid, out);
}

Result ElementPlayer::NewAudioStream(IAudioStream** stream) {
  if (stream == nullptr) return kInvalidArg;
  *stream = nullptr;
  // The clock start is asked for with no player lock held: it reads the
  // element's time line.
  const uint64_t start = clockStart_ ? clockStart_() : 0;
  std::lock_guard<std::mutex> guard(mutex_);
  // The index is the list size under the same lock as the push, so it matches the stream's place:
  // 0, then 1. After Clear it starts from 0 again.
  ComRef<ElementStream> made = ElementStream::Create(streams_.size(), start, sink_);
  if (!made) return kOutOfMemory;
  try {
    streams_.push_back(made);
  } catch (const std::bad_alloc&) {
    // The caller's pointer is still null here, and `made` lets go of the stream.
    return kOutOfMemory;
  }
  *stream = made.Detach();
  return kOk;
}

std::vector<ComRef<ElementStream>> ElementPlayer::Streams() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return streams_;
}

ComRef<ElementStream> ElementPlayer::Current() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return streams_.empty() ? ComRef<ElementStream>() : streams_.back();
}

void ElementPlayer::Clear() {
  std::vector<ComRef<ElementStream>> streams;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Swapped out so that the sinks are released unlocked: a release may run renderer code that
    // calls back into the player.
    streams.swap(streams_);
  }
  for (const ComRef<ElementStream>& stream : streams) stream->ReleaseSinks();
}

}  // namespace gst
}  // namespace kvx
