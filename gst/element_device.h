// element_device.h: ElementDevice, the GStreamer element's audio device
// (host/device/audio_device.h) under the host's audio stream. It plays
// nothing itself: keeping time is the job of the sink downstream. Its play
// position follows the element's input (FollowTo), and each report of it
// lets the stream send the dry notifications that are due.
//
// What the stream queues is the element's output. The output has no holes:
// whatever lies between the end of the output so far and a queued block (a
// timed write's gap, or a play position that ran past the written audio)
// goes out as silence before it, so its frames are the time line's, one
// after another, from where the clock started (or, after a Drop, from the
// play position at the next block). Each block is held, as the host buffer
// it came in, until the element takes the output: TakePending writes the
// silence and the blocks into the element's output buffer, the one copy of
// the audio between the renderer's write and the output.
//
// Plays 16-bit PCM only, the renderer's output; Open refuses anything else.
//
// Owned by its audio stream; the element host keeps a pointer to each
// device its audio player made, valid while the player lives. Everything
// happens on the element's streaming thread; the device's state sits under
// its own lock all the same, and it reports to the stream with that lock
// released.
#ifndef KVX_GST_ELEMENT_DEVICE_H_
#define KVX_GST_ELEMENT_DEVICE_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "host/device/audio_device.h"

namespace kvx {
namespace gst {

class ElementDevice final : public host::AudioDevice {
 public:
  // host::AudioDevice. Open: kInvalidArg for a format that is not 16-bit.
  Result Open(const PcmFormat& format, int64_t startFrame,
              host::AudioDeviceClient& client) override;
  Result Queue(int64_t startFrame, const ComRef<host::Buffer>& audio) override;
  void Drop(int64_t frame) override;

  // ---- The element's. Nothing happens before Open.

  // Moves the play position forward to `ms` of the time line (never back)
  // and reports it; frames played past the written audio are an underrun.
  // The stream then sends the dry notifications when they are due.
  void FollowTo(uint64_t ms);
  // The format Open was given; none before.
  std::optional<PcmFormat> Format() const;
  // Where the written audio ends, in ms: none before the first block and
  // after a Drop.
  std::optional<uint64_t> WriteEndMs() const;
  // The output not yet taken, in bytes: the blocks queued since the last
  // take and the silence before each.
  size_t PendingBytes() const;
  // The frame of the time line (frames from 0 ms at the device's rate)
  // where that output begins; none when there is none.
  std::optional<int64_t> PendingStartFrame() const;
  // Writes that output into `out`, which holds PendingBytes() bytes, and
  // lets the blocks go.
  void TakePending(uint8_t* out);
  // Writes the first `bytes` of it (whole frames) into `out`, or lets them
  // go unwritten when `out` is null; the rest stays pending, and begins
  // that many frames later.
  void TakePending(uint8_t* out, size_t bytes);
  // Lets the output not yet taken go unwritten (a flush).
  void DiscardPending();

 private:
  // A block of output: `silenceFrames` of silence, then `audio`; its
  // first `taken` bytes went out already.
  struct Piece {
    int64_t silenceFrames;
    ComRef<host::Buffer> audio;
    size_t taken = 0;
  };

  int64_t MsToFrames(uint64_t ms) const;

  mutable std::mutex mutex_;
  // Everything below is accessed under `mutex_`.
  host::AudioDeviceClient* client_ = nullptr;  // set by Open
  std::optional<PcmFormat> format_;
  int64_t frameBytes_ = 0;
  int64_t position_ = 0;  // the play position, in frames of the time line
  // Where the output ends (the end of the last block queued); none before
  // the first and after a Drop, when the next starts at the play position.
  std::optional<int64_t> end_;
  std::vector<Piece> pending_;
  size_t pendingBytes_ = 0;
  int64_t pendingStart_ = 0;  // the frame where pending_ begins, when it holds any
  // End of what `mutex_` guards.
};

}  // namespace gst
}  // namespace kvx

#endif  // KVX_GST_ELEMENT_DEVICE_H_
