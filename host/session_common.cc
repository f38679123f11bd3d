// session_common.cc: the devices' clock and record, for both sessions.
#include "host/session_common.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace kvx {
namespace host {

// Moves the simulated devices on by a span of time, and copies each stream's record into the
// session result while adding up the totals. The last stream in the list is taken as the current
// one.
void PlayDevices(const std::vector<ComRef<AudioStream>>& streams, uint32_t ms,
                 bool packetsEnded) {
  for (size_t i = 0; i < streams.size(); ++i) {
    AudioStream& stream = *streams[i].Get();
    const std::optional<PcmFormat> format = stream.Format();
    if (!format) continue;
    const bool current = i + 1 == streams.size();
    // While packets may still come, the current stream gets the whole span, whatever it has
    // buffered.
    if (current && !packetsEnded) {
      stream.AdvanceMs(ms);
      continue;
    }
    const int64_t buffered = stream.BufferedFrames();
    // Widened before multiplying, and rounded down: 5 ms at 44100 Hz gives 220 frames.
    const int64_t frames = static_cast<int64_t>(ms) * format->samplesPerSecond / 1000;
    // A stream that gets no more data plays out at most what it holds, and an empty one stays put.
    if (buffered > 0) stream.AdvanceFrames(std::min(frames, buffered));
  }
}

void CollectRecordings(const std::vector<ComRef<AudioStream>>& streams, SessionResult& result) {
  for (const ComRef<AudioStream>& stream : streams) {
    StreamRecording recording;
    recording.format = stream->Format();
    recording.samples = stream->Recording();
    recording.startFrame = stream->RecordingStartFrame();
    recording.jumps = stream->RecordingJumps();
    recording.writes = stream->Writes();
    recording.underruns = stream->Underruns();
    recording.dryNotifications = stream->DryNotifications();
    recording.counts = stream->Counts();
    result.writes += recording.counts.accepted;
    result.refusals += recording.counts.refused;
    result.underruns += recording.counts.underruns;
    result.dryNotifications += recording.counts.dryNotifications;
    // Without a format there is no sample rate to divide by.
    if (recording.format) {
      // Rounded down per stream: 441 frames at 44100 Hz add 10 ms.
      result.underrunMs += static_cast<uint64_t>(recording.counts.underrunFrames) * 1000 /
                           recording.format->samplesPerSecond;
    }
    result.streams.push_back(std::move(recording));
  }
}

}  // namespace host
}  // namespace kvx
