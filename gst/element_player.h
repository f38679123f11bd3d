// element_player.h: the element's audio player (IAudioPlayer), the object
// the element hands to the renderer's OpenStream. Each NewAudioStream makes
// an ElementStream whose clock starts where the element's time line stands
// and whose output goes to the element.
//
// The player keeps every stream it made, oldest first, until Clear: the
// renderer writes to the newest alone (a format change opens a new one).
// Used from the element's streaming thread.
#ifndef KVX_GST_ELEMENT_PLAYER_H_
#define KVX_GST_ELEMENT_PLAYER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "contract/com_ref.h"
#include "gst/element_stream.h"
#include "host/com/accounting.h"

namespace kvx {
namespace gst {

class ElementPlayer final : public host::HostObject<IAudioPlayer> {
 public:
  // Where a new stream's clock starts, in ms of the element's time line.
  using ClockStart = std::function<uint64_t()>;

  // Empty on out of memory.
  static ComRef<ElementPlayer> Create(ClockStart clockStart, ElementStream::OutputSink sink);

  // IUnknown (the IAudioPlayer face) and IAudioPlayer.
  Result QueryInterface(const Iid& iid, void** out) override;
  // A new stream with one reference for the caller; kInvalidArg for a null
  // out-pointer, kOutOfMemory.
  Result NewAudioStream(IAudioStream** stream) override;

  // Host-only: the streams made, oldest first; the newest, or empty.
  std::vector<ComRef<ElementStream>> Streams() const;
  ComRef<ElementStream> Current() const;
  // Lets go of every stream and the sinks they hold.
  void Clear();

 private:
  ElementPlayer(ClockStart clockStart, ElementStream::OutputSink sink);
  ~ElementPlayer() override = default;

  const ClockStart clockStart_;
  const ElementStream::OutputSink sink_;

  mutable std::mutex mutex_;
  std::vector<ComRef<ElementStream>> streams_;  // guarded by `mutex_`
};

}  // namespace gst
}  // namespace kvx

#endif  // KVX_GST_ELEMENT_PLAYER_H_
