// simulated_device.cc: the simulated device's queue, its playing and its
// recording.
#include "host/device/simulated_device.h"

#include <algorithm>
#include <typeinfo>
#include <utility>

#include "host/device/audio_stream.h"

namespace kvx {
namespace host {
namespace {

constexpr int64_t kMsPerSecond = 1000;

}  // namespace

SimulatedDevice* SimulatedDevice::Of(AudioStream& stream) {
  // The class is final: its exact type is all a cast would look for, and
  // comparing it is cheaper than a dynamic_cast at every step of a clock.
  AudioDevice& device = stream.device();
  return typeid(device) == typeid(SimulatedDevice) ? static_cast<SimulatedDevice*>(&device)
                                                   : nullptr;
}

Result SimulatedDevice::Open(const PcmFormat& format, int64_t startFrame,
                             AudioDeviceClient& client) {
  std::lock_guard<std::mutex> guard(mutex_);
  client_ = &client;
  format_ = format;
  frameBytes_ = int64_t{format.channels} * (format.bitsPerSample / 8);
  Reset_Locked(startFrame);
  loopback_.Start(format, startFrame);
  return kOk;
}

Result SimulatedDevice::Queue(int64_t startFrame, const ComRef<Buffer>& audio) {
  std::lock_guard<std::mutex> guard(mutex_);
  const int64_t frames = static_cast<int64_t>(audio->Size()) / frameBytes_;
  // One segment per write, even where it adjoins the one before: a segment
  // is let go once it has been played, and one that every continuation grew
  // would keep all the audio of a stream that is written ahead of its play
  // position until the end (and copy it again at each growth).
  if (frames > 0) segments_.push_back(Segment{startFrame, startFrame + frames, audio});
  end_ = startFrame + frames;
  return kOk;
}

void SimulatedDevice::Drop(int64_t frame) {
  std::lock_guard<std::mutex> guard(mutex_);
  loopback_.Jump(framesPlayed_, position_, frame);
  Reset_Locked(frame);
}

void SimulatedDevice::Restart(int64_t frame) {
  std::lock_guard<std::mutex> guard(mutex_);
  Reset_Locked(frame);
  loopback_.Restart(frame);
}

void SimulatedDevice::Reset_Locked(int64_t frame) {
  segments_.clear();
  end_.reset();
  position_ = frame;
  frameRemainder_ = 0;
}

void SimulatedDevice::AdvanceMs(uint32_t ms) { Advance(ms, 0); }

void SimulatedDevice::AdvanceFrames(int64_t frames) { Advance(std::nullopt, frames); }

void SimulatedDevice::Advance(std::optional<uint32_t> ms, int64_t frames) {
  DeviceProgress progress;
  AudioDeviceClient* client = nullptr;
  {
    // Held until the stretch is handed on: a second thread advancing the
    // device cannot hand its later stretch on first.
    std::lock_guard<std::mutex> handOff(handOffMutex_);
    PcmFormat format{};
    played_.clear();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (client_ == nullptr) return;
      if (ms) frames = FramesFor_Locked(*ms);
      if (frames < 0) return;
      progress = Play_Locked(frames, played_);
      if (!loopback_.HasSink()) {
        loopback_.Record(played_);
        played_.clear();
      }
      client = client_;
      format = format_;
    }
    if (!played_.empty()) loopback_.HandToSink(played_, format);
    // The buffers played are let go now, not at the next advance.
    played_.clear();
  }
  // With no lock of the device held: the report brings the dry
  // notifications, which take the renderer's lock.
  client->Played(progress);
}

int64_t SimulatedDevice::FramesFor_Locked(uint32_t ms) {
  const int64_t owed = int64_t{ms} * format_.samplesPerSecond + frameRemainder_;
  frameRemainder_ = owed % kMsPerSecond;
  return owed / kMsPerSecond;
}

DeviceProgress SimulatedDevice::Play_Locked(int64_t frames, std::vector<PlayedPiece>& out) {
  DeviceProgress progress;
  progress.playPosition = position_;
  if (frameBytes_ == 0 || frames <= 0) return progress;
  progress.framesPlayed = frames;
  framesPlayed_ += frames;
  while (frames > 0) {
    // A block placed for frames already played lost them to the underrun.
    while (!segments_.empty() && segments_.front().endFrame <= position_) {
      segments_.pop_front();
    }
    const int64_t end = end_ ? *end_ : position_;
    if (position_ >= end) {
      // Nothing queued: silence until audio comes.
      PlaySilence_Locked(frames, out);
      progress.underrunFrames = frames;
      position_ += frames;
      break;
    }
    const int64_t next = segments_.empty() ? end : segments_.front().startFrame;
    if (next > position_) {
      // Silence a timed write left before its block.
      const int64_t gap = std::min(frames, next - position_);
      PlaySilence_Locked(gap, out);
      position_ += gap;
      frames -= gap;
      continue;
    }
    Segment& front = segments_.front();
    const int64_t into = position_ - front.startFrame;
    const int64_t available = front.endFrame - position_;
    const int64_t take = std::min(frames, available);
    PlayedPiece piece{front.audio, static_cast<size_t>(into * frameBytes_),
                      static_cast<size_t>(take * frameBytes_)};
    position_ += take;
    frames -= take;
    if (take == available) {
      piece.audio = std::move(front.audio);
      segments_.pop_front();
    }
    out.push_back(std::move(piece));
  }
  progress.playPosition = position_;
  return progress;
}

void SimulatedDevice::PlaySilence_Locked(int64_t frames, std::vector<PlayedPiece>& out) {
  out.push_back(PlayedPiece{{}, 0, static_cast<size_t>(frames * frameBytes_)});
}

Result SimulatedDevice::SetRecordingSink(RecordingSink sink) {
  // Under the device's lock alone: the sink is set only while nothing has
  // played (the session sets it from inside the renderer's NewAudioStream,
  // with the renderer's lock held), and an advance hands audio to it only
  // after it has played something, so the two never meet and this never
  // waits for an advance's hand-off.
  std::lock_guard<std::mutex> guard(mutex_);
  if (framesPlayed_ > 0) return kWrongState;
  loopback_.SetSink(std::move(sink));
  return kOk;
}

std::vector<int16_t> SimulatedDevice::Recording() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return loopback_.Samples();
}

std::vector<int16_t> SimulatedDevice::TakeRecording() {
  std::lock_guard<std::mutex> guard(mutex_);
  return loopback_.TakeSamples();
}

int64_t SimulatedDevice::RecordingStartFrame() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return loopback_.startFrame();
}

std::vector<RecordingJump> SimulatedDevice::RecordingJumps() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return loopback_.jumps();
}

}  // namespace host
}  // namespace kvx
