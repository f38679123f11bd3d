// fake_device.h: FakeDevice, an audio device for the audio stream's and
// the player's tests, in place of the sound server's: it plays nothing, logs
// what the stream tells it into a DeviceLog the test keeps, answers with the
// failures the log asks for, and holds the blocks it is given as a real
// device would. The test reports what it "played" through the log's client.
#ifndef KVX_TESTS_UNIT_HOST_DEVICE_FAKE_DEVICE_H_
#define KVX_TESTS_UNIT_HOST_DEVICE_FAKE_DEVICE_H_

#include <cstdint>
#include <vector>

#include "host/device/audio_device.h"

namespace kvx {
namespace host {

// What the stream told the device, and the failures it is to answer with.
struct DeviceLog {
  std::vector<PcmFormat> opened;
  int64_t openedAt = -1;
  AudioDeviceClient* client = nullptr;
  struct Queued {
    int64_t startFrame;
    uint32_t bytes;
  };
  std::vector<Queued> queued;
  std::vector<int64_t> drops;
  Result openResult = kOk;
  Result queueResult = kOk;
};

// A device that plays nothing itself: the test reports for it.
class FakeDevice final : public AudioDevice {
 public:
  explicit FakeDevice(DeviceLog& log) : log_(log) {}
  Result Open(const PcmFormat& format, int64_t startFrame, AudioDeviceClient& client) override {
    log_.opened.push_back(format);
    log_.openedAt = startFrame;
    log_.client = &client;
    return log_.openResult;
  }
  Result Queue(int64_t startFrame, const ComRef<Buffer>& audio) override {
    if (Failed(log_.queueResult)) return log_.queueResult;
    log_.queued.push_back({startFrame, audio->Size()});
    held_.push_back(audio);
    return kOk;
  }
  void Drop(int64_t frame) override {
    log_.drops.push_back(frame);
    held_.clear();
  }

 private:
  DeviceLog& log_;
  std::vector<ComRef<Buffer>> held_;  // as a real device holds what it plays
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_TESTS_UNIT_HOST_DEVICE_FAKE_DEVICE_H_
