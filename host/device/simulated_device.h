// simulated_device.h: the simulated audio device: it plays the audio its
// stream queues at the format's rate on the host's clock, a gap or an
// underrun as silence, and keeps what it played, silence included, as its
// loopback recording (loopback_recorder.h); a host that only wants the
// audio (a player writing a file) sets a recording sink instead, which gets
// each stretch as it is played, straight from the buffers written, and the
// device keeps no recording.
//
// It copies no audio: it holds each queued host buffer until it has played
// it. It plays only when the host tells it to (AdvanceMs, AdvanceFrames),
// and then reports to its stream (AudioDeviceClient::Played) like any
// device, which sends the dry notifications that are due.
//
// Threads: the stream calls Open, Queue, Drop and Restart with its lock
// held; the host advances the device from its own thread. The queue, the
// play position and the recording sit under the device's lock; the
// recording sink is called with that lock released and the hand-off lock
// held, so that stretches arrive in play order when two threads advance,
// and the stream is told with neither held (the report brings the dry
// notifications, which take the renderer's lock). Reports of two advances
// at once may reach the stream in either order; it keeps the later play
// position. A block that arrives for frames already played (an advance ran
// past the write end while it was being placed) is played from the play
// position on.
#ifndef KVX_HOST_DEVICE_SIMULATED_DEVICE_H_
#define KVX_HOST_DEVICE_SIMULATED_DEVICE_H_

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "host/device/audio_device.h"
#include "host/device/loopback_recorder.h"

namespace kvx {
namespace host {

class AudioStream;

class SimulatedDevice final : public AudioDevice {
 public:
  // Takes a stretch of what the device played as interleaved 16-bit
  // samples (converted as Recording() converts them), `count` samples, a
  // whole number of frames, in the stream's format. Called on the thread
  // that advances the device, during the advance, once for each buffer (or
  // stretch of silence) it played from, in play order, with no lock of the
  // device or its stream held; it must not advance the device. The samples
  // are valid during the call only, unless they come with their holder: the
  // host buffer played from, which the sink may keep (and so read them on)
  // without a copy.
  using RecordingSink = LoopbackRecorder::Sink;

  // The simulated device `stream` plays on; null for another device.
  static SimulatedDevice* Of(AudioStream& stream);

  Result Open(const PcmFormat& format, int64_t startFrame, AudioDeviceClient& client) override;
  Result Queue(int64_t startFrame, const ComRef<Buffer>& audio) override;
  void Drop(int64_t frame) override;
  void Restart(int64_t frame) override;

  // ---- The host's clock. Nothing happens before Open.

  // Plays `ms` of audio at the format's rate; whole ms add up without
  // rounding drift at any rate (at 22050 Hz 1 ms is 22.05 frames, the
  // thousandths of a frame left over are carried to the next call). Then
  // reports to the stream.
  void AdvanceMs(uint32_t ms);
  // The same for `frames` frames (not negative).
  void AdvanceFrames(int64_t frames);

  // ---- The recording.

  // Hands what the device plays to `sink` from now on, instead of keeping
  // it in the recording (which then stays empty). kWrongState once
  // anything was played (the audio would be split between the two). An
  // empty sink goes back to recording.
  Result SetRecordingSink(RecordingSink sink);
  // Everything played, in order, silence included, as interleaved 16-bit
  // samples (8-bit samples are centred and scaled up, wider ones keep their
  // top 16 bits); empty before Open.
  std::vector<int16_t> Recording() const;
  // The same, and the device's own bytes of it let go: the samples returned
  // are then the only copy.
  std::vector<int16_t> TakeRecording();
  // The frame of the stream's time line the recording starts at, and where
  // it leaves the time line (each Drop after Open).
  int64_t RecordingStartFrame() const;
  std::vector<RecordingJump> RecordingJumps() const;

 private:
  // Audio queued ahead of the play position: the bytes of `audio` from
  // `startFrame`. Segments lie in order and never overlap; what lies
  // between two (or between the play position and the first) is silence a
  // timed write left.
  struct Segment {
    int64_t startFrame;
    int64_t endFrame;  // startFrame and the whole frames of `audio`
    ComRef<Buffer> audio;
  };

  void Advance(std::optional<uint32_t> ms, int64_t frames);
  int64_t FramesFor_Locked(uint32_t ms);
  // Plays `frames` frames: the stretches they came from go onto `out`, in
  // play order. Nothing queued: silence, reported as an underrun.
  DeviceProgress Play_Locked(int64_t frames, std::vector<PlayedPiece>& out);
  void PlaySilence_Locked(int64_t frames, std::vector<PlayedPiece>& out);
  void Reset_Locked(int64_t frame);

  // Held by the thread that advances while it hands audio to the recording
  // sink; taken before `mutex_`, never after it.
  std::mutex handOffMutex_;
  std::vector<PlayedPiece> played_;  // one advance's stretches; under `handOffMutex_`

  mutable std::mutex mutex_;
  // Everything below is accessed under `mutex_`. The loopback's sink is set
  // under `mutex_` only while nothing has played, and is read by an advance
  // under `handOffMutex_` after it has played something, so the two never
  // meet (see loopback_recorder.h).
  AudioDeviceClient* client_ = nullptr;  // set by Open
  PcmFormat format_{};
  int64_t frameBytes_ = 0;        // 0 before Open
  int64_t position_ = 0;          // frames of the time line played
  int64_t framesPlayed_ = 0;      // since Open, silence included
  // End of the last block queued, in frames; none before the first and
  // after Drop.
  std::optional<int64_t> end_;
  // Thousandths of a frame owed by FramesFor_Locked.
  int64_t frameRemainder_ = 0;
  std::deque<Segment> segments_;
  LoopbackRecorder loopback_;
  // End of what `mutex_` guards.
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DEVICE_SIMULATED_DEVICE_H_
