// session_clock.cc: how the simulated devices play on a session's clock.
#include "host/session/session_clock.h"

#include <algorithm>
#include <optional>

namespace kvx {
namespace host {

void PlaySimulatedDevices(const std::vector<ComRef<AudioStream>>& streams, uint32_t ms,
                          bool packetsEnded) {
  for (size_t i = 0; i < streams.size(); ++i) {
    AudioStream& stream = *streams[i].Get();
    const bool current = i + 1 == streams.size();
    if (current && !packetsEnded) {
      stream.AdvanceMs(ms);  // plays nothing before Init
      continue;
    }
    const std::optional<PcmFormat> format = stream.Format();
    if (!format) continue;
    const int64_t buffered = stream.BufferedFrames();
    const int64_t frames = static_cast<int64_t>(ms) * format->samplesPerSecond / 1000;
    if (buffered > 0) stream.AdvanceFrames(std::min(frames, buffered));
  }
}

}  // namespace host
}  // namespace kvx
