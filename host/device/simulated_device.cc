// simulated_device.cc: the simulated device's queue and its playing.
#include "host/device/simulated_device.h"

#include <algorithm>
#include <utility>

namespace kvx {
namespace host {
namespace {

constexpr int64_t kMsPerSecond = 1000;

}  // namespace

Result SimulatedDevice::Open(const PcmFormat& format, int64_t startFrame,
                             AudioDeviceClient& /*client*/) {
  frameBytes_ = int64_t{format.channels} * (format.bitsPerSample / 8);
  samplesPerSecond_ = format.samplesPerSecond;
  Drop(startFrame);
  return kOk;
}

Result SimulatedDevice::Queue(int64_t startFrame, const ComRef<Buffer>& audio) {
  const int64_t frames = static_cast<int64_t>(audio->Size()) / frameBytes_;
  // One segment per write, even where it adjoins the one before: a segment
  // is let go once it has been played, and one that every continuation grew
  // would keep all the audio of a stream that is written ahead of its play
  // position until the end (and copy it again at each growth).
  if (frames > 0) segments_.push_back(Segment{startFrame, audio});
  end_ = startFrame + frames;
  return kOk;
}

void SimulatedDevice::Drop(int64_t frame) {
  segments_.clear();
  end_.reset();
  position_ = frame;
  frameRemainder_ = 0;
}

int64_t SimulatedDevice::FramesFor(uint32_t ms) {
  const int64_t owed = int64_t{ms} * samplesPerSecond_ + frameRemainder_;
  frameRemainder_ = owed % kMsPerSecond;
  return owed / kMsPerSecond;
}

DeviceProgress SimulatedDevice::Play(int64_t frames, std::vector<PlayedPiece>& out) {
  DeviceProgress progress;
  progress.playPosition = position_;
  if (frameBytes_ == 0 || frames <= 0) return progress;
  progress.framesPlayed = frames;
  while (frames > 0) {
    const int64_t end = end_ ? *end_ : position_;
    if (position_ >= end) {
      // Nothing queued: silence until audio comes.
      PlaySilence(frames, out);
      progress.underrunFrames = frames;
      position_ += frames;
      break;
    }
    const int64_t next = segments_.empty() ? end : segments_.front().startFrame;
    if (next > position_) {
      // Silence a timed write left before its block.
      const int64_t gap = std::min(frames, next - position_);
      PlaySilence(gap, out);
      position_ += gap;
      frames -= gap;
      continue;
    }
    Segment& front = segments_.front();
    const int64_t into = position_ - front.startFrame;
    const int64_t available = static_cast<int64_t>(front.audio->Size()) / frameBytes_ - into;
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

void SimulatedDevice::PlaySilence(int64_t frames, std::vector<PlayedPiece>& out) {
  out.push_back(PlayedPiece{{}, 0, static_cast<size_t>(frames * frameBytes_)});
}

}  // namespace host
}  // namespace kvx
