// pulse_output.cc: a player's way out to the sound server.
#include "host/device/pulse_output.h"

#include <new>
#include <utility>

namespace kvx {
namespace host {

// The device a stream owns: a PulseDevice that leaves the output's list
// when it goes.
class PulseOutput::TrackedDevice final : public AudioDevice {
 public:
  TrackedDevice(PulseOutput& output, PulseDeviceOptions options)
      : output_(output), device_(output.connection_, std::move(options)) {}
  // Forget runs in the destructor body, while device_ is still whole, so its counts and failure
  // can be read one last time before the member is destroyed. The output must therefore outlive
  // the device.
  ~TrackedDevice() override { output_.Forget(this); }

  Result Open(const PcmFormat& format, int64_t startFrame, AudioDeviceClient& client) override {
    return device_.Open(format, startFrame, client);
  }
  Result Queue(int64_t startFrame, const ComRef<Buffer>& audio) override {
    return device_.Queue(startFrame, audio);
  }
  void Drop(int64_t frame) override { device_.Drop(frame); }

  PulseDevice& device() { return device_; }

 private:
  PulseOutput& output_;
  PulseDevice device_;
};

PulseOutput::PulseOutput(const PulseOutputOptions& options,
                         std::shared_ptr<PulseConnection> connection)
    : options_(options), connection_(std::move(connection)) {}

PulseOutput::~PulseOutput() = default;

std::unique_ptr<PulseOutput> PulseOutput::Connect(const PulseOutputOptions& options,
                                                  std::string* error) {
  std::shared_ptr<PulseConnection> connection =
      PulseConnection::Connect(options.server, options.clientName, error);
  if (!connection) return nullptr;
  // The constructor is private, which std::make_unique could not reach, hence the plain new.
  return std::unique_ptr<PulseOutput>(new PulseOutput(options, std::move(connection)));
}

std::unique_ptr<AudioDevice> PulseOutput::MakeDevice() {
  // Held from reading playing_ until the device is listed: a SetPlaying on another thread either
  // comes first and is seen here, or comes later and finds the device in the list.
  std::lock_guard<std::mutex> guard(mutex_);
  PulseDeviceOptions options;
  options.sink = options_.sink;
  options.bufferMs = options_.bufferMs;
  options.playing = playing_;
  options.streamName = "audio " + std::to_string(++madeCount_);
  // If the allocation fails nothing is listed and the caller gets null; the number in the stream
  // name is used up all the same.
  auto* device = new (std::nothrow) TrackedDevice(*this, std::move(options));
  if (device != nullptr) devices_.push_back(device);
  return std::unique_ptr<AudioDevice>(device);
}

void PulseOutput::Forget(TrackedDevice* device) {
  const PulseDeviceCounts counts = device->device().Counts();
  const std::string failure = device->device().Failure();
  // Taken only after the device has been asked, so mutex_ is not held during calls into a device.
  // Adding the counts and leaving the list happen under one lock, so a reader of both sees the
  // device in one or the other.
  std::lock_guard<std::mutex> guard(mutex_);
  // A device that ended without a failure gives an empty string, which leaves the place free for a
  // later one.
  if (goneFailure_.empty()) goneFailure_ = failure;
  goneCounts_.underflows += counts.underflows;
  goneCounts_.delayedFrames += counts.delayedFrames;
  goneCounts_.flushes += counts.flushes;
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (*it == device) {
      devices_.erase(it);
      break;
    }
  }
}

// Keeps the order of devices_, oldest first, which CatchUp and Reading depend on. The pointers
// hold only as long as the devices live.
std::vector<PulseDevice*> PulseOutput::Devices_Locked() const {
  std::vector<PulseDevice*> devices;
  for (TrackedDevice* tracked : devices_) devices.push_back(&tracked->device());
  return devices;
}

void PulseOutput::SetPlaying(bool playing) {
  std::vector<PulseDevice*> devices;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    playing_ = playing;
    devices = Devices_Locked();
  }
  for (PulseDevice* device : devices) device->SetPlaying(playing);
}

void PulseOutput::CatchUp(bool packetsEnded) {
  std::vector<PulseDevice*> devices;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    devices = Devices_Locked();
  }
  // Unlocked: the streams notify the renderer from here, and the renderer
  // may open another stream (MakeDevice) inside its notification.
  for (size_t i = 0; i < devices.size(); ++i) {
    // With three devices and packets still coming, the first two get true (1 < 3, 2 < 3) and the
    // last false (3 < 3 fails). A device made during this loop is not in the copied list and waits
    // for the next call.
    devices[i]->CatchUp(packetsEnded || i + 1 < devices.size());
  }
}

std::optional<PulseClockReading> PulseOutput::Reading() {
  std::vector<PulseDevice*> devices;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    devices = Devices_Locked();
  }
  // Newest first; one that is still corked, or whose clock cannot be read yet, is passed over, so
  // an older running device can supply the reading.
  for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
    if (!(*it)->Running()) continue;
    uint64_t ageUs = 0;
    std::optional<int64_t> frames = (*it)->ServerPlayedFrames(&ageUs);
    if (!frames) continue;
    // Whole milliseconds, rounded down: 1999 us gives 1.
    return PulseClockReading{*it, *frames, (*it)->Rate(), ageUs / 1000};
  }
  return std::nullopt;
}

std::string PulseOutput::Failure() {
  std::vector<PulseDevice*> devices;
  {
    // The connection is asked first, as its loss explains the failures of its devices. This lock
    // is released before mutex_ is taken, so the two are not nested.
    PulseLock lock(connection_->loop());
    if (connection_->Failed_Locked()) {
      if (connection_->GaveUp_Locked()) return connection_->FailureReason_Locked();
      return "the sound server at " + connection_->server() + " went away (" +
             connection_->FailureReason_Locked() + ")";
    }
  }
  std::string failure;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    devices = Devices_Locked();
    failure = goneFailure_;
  }
  for (PulseDevice* device : devices) {
    // A destroyed device's failure takes precedence, then that of the oldest living device that
    // has one.
    if (failure.empty()) failure = device->Failure();
  }
  return failure;
}

PulseDeviceCounts PulseOutput::Counts() {
  std::vector<PulseDevice*> devices;
  PulseDeviceCounts total;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    devices = Devices_Locked();
    total = goneCounts_;
  }
  for (PulseDevice* device : devices) {
    const PulseDeviceCounts counts = device->Counts();
    total.underflows += counts.underflows;
    total.delayedFrames += counts.delayedFrames;
    total.flushes += counts.flushes;
  }
  return total;
}

}  // namespace host
}  // namespace kvx
