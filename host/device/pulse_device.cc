// pulse_device.cc: the sound-server device.
#include "host/device/pulse_device.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "host/com/thread_name.h"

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
  // The wake-up runs on libpulse's thread with its lock held.
  stream_ = PulseStream::Open(*connection_,
                              {format.samplesPerSecond, format.channels, bits}, streamOptions,
                              [this](PulseEvent event) { OnServerEvent(event); }, &error);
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
  feeder_ = std::thread([this] {
    NameThisThread("kvx-feeder");
    FeederLoop();
  });
  return kOk;
}

Result PulseDevice::Queue(int64_t startFrame, const ComRef<Buffer>& audio) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!failure_.empty()) return kFail;
  const int64_t frames = static_cast<int64_t>(audio->Size()) / stream_->FrameBytes();
  queue_.push_back(Block{startFrame, audio});
  queuedEnd_ = startFrame + frames;
  // The server's requests take what is queued as it plays; the feeder is
  // needed only when the last hand-over found the queue short of the
  // window, and for the first block after Open or a Drop, which it uncorks.
  if (hungry_ || holdForData_) Wake_Locked();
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
  Wake_Locked();
}

void PulseDevice::SetPlaying(bool playing) {
  std::lock_guard<std::mutex> guard(mutex_);
  playingWanted_ = playing;
  Wake_Locked();
}

void PulseDevice::Wake_Locked() {
  woken_ = true;
  wake_.notify_all();
}

// On libpulse's thread, with its lock held. A request is answered here, so
// that a stream playing steadily wakes no thread of ours: the feeder is
// woken only when the cork must change or the stream failed. Any other
// event goes to the feeder. A request before Open has finished is left to
// the feeder, which the first block wakes.
void PulseDevice::OnServerEvent(PulseEvent event) {
  if (event == PulseEvent::kRequest) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (client_ == nullptr || stop_) return;
    }
    const bool handed = HandOver();
    std::lock_guard<std::mutex> guard(mutex_);
    if (!handed || CorkWanted_Locked() != corked_) Wake_Locked();
    return;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  Wake_Locked();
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
    // The server's requests keep a playing stream fed (OnServerEvent); the
    // feeder waits for what they cannot do. The bound is only a safety net
    // for a request that never came.
    const auto woken = [this] { return woken_ || stop_; };
    if (corked_ && !playingWanted_) {
      wake_.wait(lock, woken);
    } else {
      wake_.wait_for(lock, kFeederSafetyWait, woken);
    }
    woken_ = false;
    if (stop_ || !failure_.empty()) return false;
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
  if (!HandOver()) return false;

  bool cork;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    cork = CorkWanted_Locked();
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

bool PulseDevice::CorkWanted_Locked() const { return !playingWanted_ || holdForData_; }

// Hands the server every queued block, or the part of one, that falls
// inside the window its buffer reaches from the frame the sink plays; blocks
// that follow one another go in one write. The whole of it holds the
// main-loop lock (the feeder takes it; a request comes with it), so that two
// hand-overs never cross, and none crosses a flush. False when a write
// failed: the device has failed then.
bool PulseDevice::HandOver() {
  PulseLock serverLock(connection_->loop());
  const PulseTiming timing = stream_->Timing();
  const int64_t serverNow = timing.valid ? timing.playedFrames : 0;
  const int64_t windowEnd = serverNow + stream_->BufferFrames();
  Run run;
  while (true) {
    Take taken;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      taken = TakeNext_Locked(timing, windowEnd, run);
    }
    switch (taken) {
      case Take::kTaken:
        break;
      case Take::kWriteFirst:
        if (!WriteRun(run)) return false;
        break;
      case Take::kDone:
        return WriteRun(run);
    }
  }
}

// Adds to `run` the next piece of the queue that is due, when it follows
// on from the run (and the run has room); kWriteFirst when it does not,
// kDone when nothing more is due.
PulseDevice::Take PulseDevice::TakeNext_Locked(const PulseTiming& timing, int64_t windowEnd,
                                               Run& run) {
  const int64_t frameBytes = stream_->FrameBytes();
  while (!queue_.empty() && queue_.front().handed == queue_.front().audio->Size()) {
    queue_.pop_front();  // an empty block: nothing to hand over
  }
  if (!shift_ || queue_.empty()) {
    hungry_ = true;  // the window has room the queue could not fill
    return Take::kDone;
  }
  Block& block = queue_.front();
  int64_t at = block.startFrame + *shift_ + static_cast<int64_t>(block.handed) / frameBytes;
  if (at >= windowEnd) {
    hungry_ = false;
    return Take::kDone;
  }
  // Audio that would reach the server after the sink has read past its
  // frame (it came after an underrun, or while the stream stood corked
  // with the sink's read-ahead beyond the last report) would be lost: the
  // time line moves later instead, so that it plays whole after a little
  // more silence.
  const int64_t earliest = EarliestFrame_Locked(timing);
  if (at < earliest) {
    counts_.delayedFrames += earliest - at;
    *shift_ += earliest - at;
    at = earliest;
  }
  if (run.count > 0 && (at != run.end || run.count == Run::kPieces)) return Take::kWriteFirst;
  const size_t size = block.audio->Size();
  const size_t bytes =
      std::min(size - block.handed, static_cast<size_t>((windowEnd - at) * frameBytes));
  if (run.count == 0) run.start = at;
  run.pieces[run.count] = {block.audio->Data() + block.handed, bytes};
  run.audio[run.count] = block.audio;
  ++run.count;
  run.end = at + static_cast<int64_t>(bytes) / frameBytes;
  block.handed += bytes;
  if (block.handed == size) queue_.pop_front();
  holdForData_ = false;
  return Take::kTaken;
}

bool PulseDevice::WriteRun(Run& run) {
  if (run.count == 0) return true;
  const bool written = stream_->WritePiecesAt(run.start, run.pieces.data(), run.count);
  for (size_t i = 0; i < run.count; ++i) run.audio[i] = ComRef<Buffer>();
  run.count = 0;
  if (!written) {
    Fail(stream_->FailureReason());
    return false;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  ++counts_.writes;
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

std::optional<int64_t> PulseDevice::ServerPlayedFrames(uint64_t* ageUs) {
  if (!stream_) return std::nullopt;
  const PulseTiming timing = stream_->Timing();
  if (!timing.valid) return std::nullopt;
  if (ageUs != nullptr) *ageUs = timing.ageUs;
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
