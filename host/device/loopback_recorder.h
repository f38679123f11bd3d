// loopback_recorder.h: what the simulated device played, silence included:
// kept as its loopback recording, or handed to the host's recording sink as
// it plays (a player writing a file keeps nothing then).
//
// Owned by the simulated device (simulated_device.h). Not thread-safe: the
// recording, its start and its jumps are the device's to guard with its
// lock; the sink and its conversion buffer with the lock the device holds
// while it hands played audio on (so that stretches reach the sink in play
// order); the sink is changed only before anything has played, under the
// device's lock.
#ifndef KVX_HOST_DEVICE_LOOPBACK_RECORDER_H_
#define KVX_HOST_DEVICE_LOOPBACK_RECORDER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "contract/com_ref.h"
#include "contract/interfaces.h"
#include "host/objects/buffer.h"

namespace kvx {
namespace host {

// A stretch of what the device played: `size` bytes of `audio` from
// `offset`, or, with no `audio`, `size` bytes of silence. It holds its
// buffer, so it may be read after the stream's lock is let go.
struct PlayedPiece {
  ComRef<Buffer> audio;
  size_t offset;
  size_t size;
};

// Where the recording leaves the time line: the host dropped what was
// buffered and moved the play position (a seek).
struct RecordingJump {
  int64_t recordingFrame;  // frames recorded before the jump
  int64_t fromFrame;       // play position before
  int64_t toFrame;         // play position after
};

class LoopbackRecorder {
 public:
  // Takes `count` interleaved 16-bit samples (whole frames) in `format`,
  // valid during the call only; unless `holder` is set: then they lie in
  // that host buffer, which nobody changes, and a sink that keeps a
  // reference to it may read them until it lets it go.
  using Sink = std::function<void(const PcmFormat& format, const int16_t* samples, size_t count,
                                  IBuffer* holder)>;

  // The stream's format, from Init, and the frame of the time line the
  // recording starts at (again, for a clock started later, before anything
  // played).
  void Start(const PcmFormat& format, int64_t startFrame);
  void Restart(int64_t startFrame) { startFrame_ = startFrame; }

  bool HasSink() const { return static_cast<bool>(sink_); }
  void SetSink(Sink sink) { sink_ = std::move(sink); }

  // Appends what was played to the recording.
  void Record(const std::vector<PlayedPiece>& pieces);
  // Hands what was played to the sink, as 16-bit samples: straight from the
  // buffers written when they hold 16-bit PCM already.
  void HandToSink(const std::vector<PlayedPiece>& pieces, const PcmFormat& format);
  // A seek after `recordedFrames` frames played.
  void Jump(int64_t recordedFrames, int64_t fromFrame, int64_t toFrame);

  // The recording as 16-bit samples (sample_conversion.h); empty before
  // Start.
  std::vector<int16_t> Samples() const;
  // The same, and the recording's own bytes let go: the samples returned
  // are then the only copy.
  std::vector<int16_t> TakeSamples();
  int64_t startFrame() const { return startFrame_; }
  const std::vector<RecordingJump>& jumps() const { return jumps_; }

 private:
  // Guarded by the stream's lock.
  uint32_t bitsPerSample_ = 0;      // 0 before Start
  std::vector<uint8_t> recording_;  // bytes in the stream's format
  int64_t startFrame_ = 0;          // frame of the time line it starts at
  std::vector<RecordingJump> jumps_;
  // Guarded by the stream's hand-off lock.
  Sink sink_;
  std::vector<int16_t> converted_;  // one stretch as 16-bit samples, when it is not
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DEVICE_LOOPBACK_RECORDER_H_
