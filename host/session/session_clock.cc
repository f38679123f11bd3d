// session_clock.cc: how the simulated devices play on a session's clock.
#include "host/session/session_clock.h"

#include <algorithm>
#include <optional>

#include "host/device/simulated_device.h"

namespace kvx {
namespace host {

void PlaySimulatedDevices(const std::vector<ComRef<AudioStream>>& streams, uint32_t ms,
                          bool packetsEnded) {
  for (size_t i = 0; i < streams.size(); ++i) {
    AudioStream& stream = *streams[i].Get();
    SimulatedDevice* device = SimulatedDevice::Of(stream);
    if (device == nullptr) continue;
    const bool current = i + 1 == streams.size();
    // The newest stream advances by the full time, uncapped by what it holds: while packets still
    // come, running dry is a real underrun.
    if (current && !packetsEnded) {
      device->AdvanceMs(ms);  // plays nothing before Init
      continue;
    }
    // Without a format there is no sample rate to turn ms into frames.
    const std::optional<PcmFormat> format = stream.Format();
    if (!format) continue;
    const int64_t buffered = stream.BufferedFrames();
    // Rounds down: 1 ms at 44100 Hz gives 44 frames.
    const int64_t frames = static_cast<int64_t>(ms) * format->samplesPerSecond / 1000;
    // With 441 frames due and 100 buffered, 100 play; with none left the device isn't advanced.
    if (buffered > 0) device->AdvanceFrames(std::min(frames, buffered));
  }
}

}  // namespace host
}  // namespace kvx
