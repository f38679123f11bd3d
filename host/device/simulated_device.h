// simulated_device.h: the simulated audio device: it plays the audio its
// stream queues at the format's rate on the host's clock, a gap or an
// underrun as silence, and gives back what it played, stretch by stretch,
// for the stream's loopback recording.
//
// It copies no audio: it holds each queued host buffer until it has played
// it. It plays only when the host tells it to (AudioStream::AdvanceMs),
// and the stream calls it with the stream's lock held for that as for
// everything else, so it has no lock of its own; the stream takes what it
// played from Play's answer rather than through AudioDeviceClient::Played,
// which would take the lock again.
#ifndef KVX_HOST_DEVICE_SIMULATED_DEVICE_H_
#define KVX_HOST_DEVICE_SIMULATED_DEVICE_H_

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "host/device/audio_device.h"
#include "host/device/loopback_recorder.h"

namespace kvx {
namespace host {

class SimulatedDevice final : public AudioDevice {
 public:
  Result Open(const PcmFormat& format, int64_t startFrame, AudioDeviceClient& client) override;
  Result Queue(int64_t startFrame, const ComRef<Buffer>& audio) override;
  void Drop(int64_t frame) override;

  // The whole frames that `ms` more of the host's clock play; the
  // thousandths of a frame left over are carried to the next call, so that
  // whole ms add up without drift at any rate (at 22050 Hz 1 ms is 22.05
  // frames). 0 before Open.
  int64_t FramesFor(uint32_t ms);
  // Plays `frames` frames (not negative): the stretches they came from go
  // onto `out`, in play order. Nothing queued: silence, reported as an
  // underrun. Before Open: nothing.
  DeviceProgress Play(int64_t frames, std::vector<PlayedPiece>& out);

 private:
  // Audio queued ahead of the play position: the bytes of `audio` from
  // `startFrame`. Segments lie in order and never overlap; what lies
  // between two (or between the play position and the first) is silence a
  // timed write left.
  struct Segment {
    int64_t startFrame;
    ComRef<Buffer> audio;
  };

  void PlaySilence(int64_t frames, std::vector<PlayedPiece>& out);

  int64_t frameBytes_ = 0;        // 0 before Open
  uint32_t samplesPerSecond_ = 0;
  int64_t position_ = 0;          // frames of the time line played
  // End of the last block queued, in frames; none before the first and
  // after Drop.
  std::optional<int64_t> end_;
  // Thousandths of a frame owed by FramesFor.
  int64_t frameRemainder_ = 0;
  std::deque<Segment> segments_;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DEVICE_SIMULATED_DEVICE_H_
