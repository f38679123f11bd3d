// element_stream.h: the element's own audio stream (IAudioStream,
// IAudioStreamEx): a device that plays nothing itself. What the renderer
// writes is placed on the stream's time line by the device rules and handed
// on at once, as the element's output; keeping time is the job of the sink
// downstream. Its play position follows the timestamps of the element's
// input (FollowTo), and it is that position that the dry notifications
// report.
//
// The time line and its write rules are the reference host's device's
// (host/device/placement.h), at the rate Init gave: a continuation goes
// frame-exactly at E, the later of the write end and the play position; a
// timed block at its time when that is not before E; a write without
// buffer is told E. Whatever lies between the end of the output so far and
// an accepted block
// (a timed gap, or a play position that ran past the written audio) goes
// out as silence first, so the output has no holes: its frames are the
// time line's, one after another, from where the clock started.
//
// Owned by the element's audio player, which keeps every stream it made;
// the renderer holds the ones it opened. The element uses it from its
// streaming thread, and so does the renderer (it writes inside the calls
// the element makes). The stream calls the output sink and its underflow
// sinks with its own lock released, so a sink may write to it again.
#ifndef KVX_GST_ELEMENT_STREAM_H_
#define KVX_GST_ELEMENT_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "contract/com_ref.h"
#include "host/com/accounting.h"
#include "host/device/placement.h"

namespace kvx {
namespace gst {

// Below this much audio written ahead of the play position the stream asks
// its underflow sinks for more.
constexpr uint32_t kLowWaterMs = 200;

class ElementStream final : public host::HostObject<IAudioStream, IAudioStreamEx> {
 public:
  // Receives each stretch of output as it is placed: interleaved 16-bit
  // samples (`count` of them) starting at `startFrame` of the stream's time
  // line, in the stream's format. Called with no stream lock held.
  using OutputSink = std::function<void(ElementStream& stream, int64_t startFrame,
                                        const int16_t* samples, size_t count)>;

  // A stream whose clock starts at `clockStartMs` of the element's time
  // line; `index` counts the streams of one player from 0. Empty on out of
  // memory.
  static ComRef<ElementStream> Create(size_t index, uint64_t clockStartMs, OutputSink sink);

  // IUnknown (the IAudioStream face) and IAudioStreamEx.
  Result QueryInterface(const Iid& iid, void** out) override;

  // IAudioStream. Init takes 16-bit PCM only (the renderer's output), once.
  Result Init(const PcmFormat* format, IValues* header) override;
  Result Write(AudioData* data) override;
  Result AddUnderflowNotification(IUnderflowNotification* sink) override;
  // IAudioStreamEx.
  Result RemoveUnderflowNotification(IUnderflowNotification* sink) override;
  Result GetFormat(PcmFormat* format) override;

  // Host-only.
  size_t index() const { return index_; }
  std::optional<PcmFormat> Format() const;
  // Moves the play position forward to `ms` (never back), then, when less
  // than kLowWaterMs is written ahead of it, calls every underflow sink with
  // OnDryNotification(play position, kLowWaterMs). Before Init it only
  // moves the clock's start.
  void FollowTo(uint64_t ms);
  // A seek: the write end is forgotten and the play position is `ms`; the
  // output goes on from there.
  void SeekTo(uint64_t ms);
  // Where the written audio ends, in ms: none before the first write and
  // after a seek.
  std::optional<uint64_t> WriteEndMs() const;
  // Counts, for the element's debug output and the tests.
  uint32_t refusals() const;
  uint32_t dryNotifications() const;
  // Lets go of the registered sinks (the renderer's), before the renderer
  // goes: the stream would otherwise keep it alive.
  void ReleaseSinks();

 private:
  ElementStream(size_t index, uint64_t clockStartMs, OutputSink sink);
  ~ElementStream() override = default;

  bool DryNotificationDue_Locked() const;

  const size_t index_;
  const OutputSink sink_;

  mutable std::mutex mutex_;
  // Everything below is accessed under `mutex_`.
  std::optional<PcmFormat> format_;  // set by the one successful Init
  uint64_t clockStartMs_;            // where the play position starts at Init
  // The write end and the play position, and the rules; made by Init.
  std::optional<host::Placement> timeLine_;
  // Where the output handed on so far ends; none before the first output
  // and after a seek (the output then starts at the play position).
  std::optional<int64_t> outputEnd_;
  std::vector<ComRef<IUnderflowNotification>> sinks_;
  uint32_t refusals_ = 0;
  uint32_t dryNotifications_ = 0;
  // End of what `mutex_` guards.
};

}  // namespace gst
}  // namespace kvx

#endif  // KVX_GST_ELEMENT_STREAM_H_
