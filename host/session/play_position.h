// play_position.h: PlayPosition, the session's play position on the
// stream's time line, in ms, and the one place that moves the devices'
// clocks with it: each audio stream starts its clock at the position, and a
// seek moves the position and every stream together. Between the two the
// devices play as far as the position moved (the clock's PlayDevices), so
// that what the session reads here is where the devices are.
//
// Read from any thread (the stream hook reads it inside a renderer call);
// moved under the session's device mutex (the device thread's plays, the
// packet thread's seeks), or by the caller's thread before the threads
// start.
#ifndef KVX_HOST_SESSION_PLAY_POSITION_H_
#define KVX_HOST_SESSION_PLAY_POSITION_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "host/device/audio_stream.h"
#include "contract/com_ref.h"

namespace kvx {
namespace host {

class PlayPosition {
 public:
  uint64_t Ms() const { return ms_.load(); }

  // The start: the position and the clock of every stream of `streams`.
  void StartAt(uint64_t ms, const std::vector<ComRef<AudioStream>>& streams) {
    ms_ = ms;
    for (const ComRef<AudioStream>& stream : streams) (void)stream->StartClockAt(ms);
  }
  // A stream made later starts where the position is.
  void StartStream(AudioStream& stream) const { (void)stream.StartClockAt(ms_.load()); }
  // The devices are about to play `ms` further.
  void Advance(uint64_t ms) { ms_ += ms; }
  // A seek: every stream drops what it has not played and moves to `ms`
  // with the position.
  void JumpTo(uint64_t ms, const std::vector<ComRef<AudioStream>>& streams) {
    for (const ComRef<AudioStream>& stream : streams) stream->DropUnplayed(ms);
    ms_ = ms;
  }

 private:
  std::atomic<uint64_t> ms_{0};
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SESSION_PLAY_POSITION_H_
