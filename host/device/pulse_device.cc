// pulse_device.cc: the sound-server device.
#include "host/device/pulse_device.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace kvx {
namespace host {

PulseDevice::PulseDevice(std::shared_ptr<PulseConnection> connection, PulseDeviceOptions options)
    : connection_(std::move(connection)),
      options_(std::move(options)),
      playingWanted_(options_.playing) {}

PulseDevice::~PulseDevice() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  if (feeder_.joinable()) feeder_.join();
  stream_.reset();
}

Result PulseDevice::Open(const PcmFormat& format, int64_t startFrame, AudioDeviceClient& client) {
  if (stream_) return kWrongState;
  const uint16_t bits = format.bitsPerSample;
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return kInvalidArg;
  PulseStreamOptions streamOptions;
  streamOptions.sink = options_.sink;
  streamOptions.name = options_.streamName;
  streamOptions.bufferMs = options_.bufferMs;
  streamOptions.startCorked = true;
  std::string error;
  // The wake-up runs on libpulse's thread with its lock held: it only
  // notes the event for the feeder.
  stream_ = PulseStream::Open(*connection_,
                              {format.samplesPerSecond, format.channels, bits}, streamOptions,
                              [this] { WakeFeeder(); }, &error);
  if (!stream_) {
    Fail(error);
    return kFail;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    shift_ = -startFrame;  // server frame 0 is where the device's clock starts
    reported_ = startFrame;
    client_ = &client;
  }
  feeder_ = std::thread([this] { FeederLoop(); });
  return kOk;
}

Result PulseDevice::Queue(int64_t startFrame, const ComRef<Buffer>& audio) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!failure_.empty()) return kFail;
  const int64_t frames = static_cast<int64_t>(audio->Size()) / stream_->FrameBytes();
  queue_.push_back(Block{startFrame, audio});
  queuedEnd_ = startFrame + frames;
  woken_ = true;
  wake_.notify_all();
  return kOk;
}

void PulseDevice::Drop(int64_t frame) {
  std::lock_guard<std::mutex> guard(mutex_);
  queue_.clear();
  queuedEnd_.reset();
  shift_.reset();
  dropTo_ = frame;
  holdForData_ = true;
  reported_ = frame;
  woken_ = true;
  wake_.notify_all();
}

void PulseDevice::SetPlaying(bool playing) {
  std::lock_guard<std::mutex> guard(mutex_);
  playingWanted_ = playing;
  woken_ = true;
  wake_.notify_all();
}

void PulseDevice::WakeFeeder() {
  std::lock_guard<std::mutex> guard(mutex_);
  woken_ = true;
  wake_.notify_all();
}

void PulseDevice::Fail(const std::string& reason) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (failure_.empty()) failure_ = reason;
  queue_.clear();
}

void PulseDevice::FeederLoop() {
  while (FeedOnce()) {
  }
}

bool PulseDevice::FeedOnce() {
  std::optional<int64_t> dropTo;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The window of the server's buffer moves on as the sink plays; the
    // server asks for data about four times per buffer, and this wait
    // catches up even when it does not. Held by the host (a pause, a
    // rebuffer), the sink plays nothing and the window stands: only an
    // event ends the wait, so that a pause costs no wake-ups.
    const auto woken = [this] { return woken_ || stop_; };
    if (corked_ && !playingWanted_) {
      wake_.wait(lock, woken);
    } else {
      wake_.wait_for(
          lock, std::chrono::milliseconds(std::max<uint32_t>(options_.bufferMs / 4, 5)), woken);
    }
    woken_ = false;
    if (stop_) return false;
    dropTo = dropTo_;
    dropTo_.reset();
  }
  if (stream_->Failed()) {
    Fail(stream_->FailureReason());
    return false;
  }
  if (dropTo) {
    // A seek: silence the stream, let go of what the server holds, and
    // learn where the sink reads next: the seek's frame goes there.
    int64_t next = 0;
    if (!stream_->Cork(true) || !stream_->Flush(&next)) {
      Fail(stream_->FailureReason());
      return false;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    corked_ = true;
    ++counts_.flushes;
    if (!dropTo_) shift_ = next - *dropTo;  // a later Drop flushes again
  }

  const PulseTiming timing = stream_->Timing();
  const int64_t serverNow = timing.valid ? timing.playedFrames : 0;
  const int64_t windowEnd = serverNow + stream_->BufferFrames();
  const int64_t frameBytes = stream_->FrameBytes();
  while (true) {
    ComRef<Buffer> audio;
    int64_t at = 0;
    size_t offset = 0;
    size_t bytes = 0;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!shift_ || queue_.empty()) break;
      Block& block = queue_.front();
      at = block.startFrame + *shift_ + static_cast<int64_t>(block.handed) / frameBytes;
      if (at >= windowEnd) break;
      // Audio that would reach the server after the sink has read past its
      // frame (it came after an underrun, or while the stream stood corked
      // with the sink's read-ahead beyond the last report) would be lost:
      // the time line moves later instead, so that it plays whole after a
      // little more silence.
      const int64_t earliest = EarliestFrame_Locked(timing);
      if (at < earliest) {
        counts_.delayedFrames += earliest - at;
        *shift_ += earliest - at;
        at = earliest;
      }
      offset = block.handed;
      const size_t size = block.audio->Size();
      const int64_t room = std::max<int64_t>(windowEnd - at, 0);
      bytes = std::min(size - offset, static_cast<size_t>(room * frameBytes));
      if (bytes == 0) break;
      audio = block.audio;
      block.handed += bytes;
      if (block.handed == size) queue_.pop_front();
      holdForData_ = false;
    }
    if (!stream_->WriteAt(at, audio->Data() + offset, bytes)) {
      Fail(stream_->FailureReason());
      return false;
    }
  }

  bool cork;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    cork = !playingWanted_ || holdForData_;
    if (cork == corked_) return true;
  }
  if (!stream_->Cork(cork)) {
    Fail(stream_->FailureReason());
    return false;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  corked_ = cork;
  return true;
}

// The first server frame a write can surely still reach. Corked, the sink
// reads nothing, and the frame from the server's last timing is exact (the
// interpolated play position is not: it may run on a little). Playing, the
// sink reads a little ahead of what it plays (its own latency), by how much
// at this moment is not known: the frame it had read up to at the server's
// last timing, or the frame it plays now, whichever is later, is what it
// has certainly passed. A guess further ahead would put silence before
// audio that was in time.
int64_t PulseDevice::EarliestFrame_Locked(const PulseTiming& timing) const {
  if (!timing.valid) return 0;
  if (corked_) return timing.readFrames;
  return std::max(timing.readFrames, timing.playedFrames);
}

void PulseDevice::CatchUp(bool stopAtEnd) {
  if (!stream_) return;
  const PulseTiming timing = stream_->Timing();
  DeviceProgress progress;
  AudioDeviceClient* client;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    client = client_;
    int64_t position = reported_;
    // Between a Drop and its flush the mapping is unknown, and the stream
    // is silent: the position stays at the Drop's frame. Right after the
    // flush the sink still plays what it had read; the position moves on
    // from the Drop's frame once it plays the new audio.
    if (shift_ && timing.valid) position = std::max(reported_, timing.playedFrames - *shift_);
    if (stopAtEnd && queuedEnd_) position = std::min(position, std::max(reported_, *queuedEnd_));
    progress.playPosition = position;
    progress.framesPlayed = position - reported_;
    const int64_t audioEnd = std::max(reported_, queuedEnd_.value_or(reported_));
    progress.underrunFrames = std::max<int64_t>(0, position - audioEnd);
    reported_ = position;
  }
  client->Played(progress);
}

std::optional<int64_t> PulseDevice::ServerPlayedFrames() {
  if (!stream_) return std::nullopt;
  const PulseTiming timing = stream_->Timing();
  if (!timing.valid) return std::nullopt;
  return timing.playedFrames;
}

bool PulseDevice::Running() {
  if (!stream_) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  return !corked_ && failure_.empty();
}

uint32_t PulseDevice::Rate() const { return stream_ ? stream_->Rate() : 0; }

std::string PulseDevice::Failure() {
  std::lock_guard<std::mutex> guard(mutex_);
  return failure_;
}

PulseDeviceCounts PulseDevice::Counts() {
  PulseDeviceCounts counts;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    counts = counts_;
  }
  if (stream_) counts.underflows = stream_->Underflows();
  return counts;
}

}  // namespace host
}  // namespace kvx
