// session_common.cc: the devices' clock and record, for both sessions.
#include "host/session/session_common.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace kvx {
namespace host {

// Gathers the host objects one session needs, readies and moves its devices, and sums up their
// record. The functions keep no state between calls: everything passes through the options, the
// streams, the host and the result. MakeSessionHost comes first, since it makes the player, with
// the features from StreamFeatures, whose streams the others work on. The play bound is only
// reported as text, so the caller has to end the session; time equal to the bound is still within
// it, and a bound of 0 sets none.
std::string PlayBoundReached(const SessionOptions& options, uint64_t playedMs) {
  if (options.maxPlayedMs == 0 || playedMs <= options.maxPlayedMs) return {};
  return "the devices reached the bound of " + std::to_string(options.maxPlayedMs) +
         " ms on what one session plays";
}

void PlayDevices(const std::vector<ComRef<AudioStream>>& streams, uint32_t ms,
                 bool packetsEnded) {
  for (size_t i = 0; i < streams.size(); ++i) {
    AudioStream& stream = *streams[i].Get();
    const bool current = i + 1 == streams.size();
    if (current && !packetsEnded) {
      stream.AdvanceMs(ms);  // plays nothing before Init
      continue;
    }
    const std::optional<PcmFormat> format = stream.Format();
    // Without a format there is no sample rate to turn ms into frames.
    if (!format) continue;
    const int64_t buffered = stream.BufferedFrames();
    // Widened to 64 bits before multiplying; a part of a frame is dropped: 5 ms at 44100 Hz gives
    // 220 frames, not 220.5.
    const int64_t frames = static_cast<int64_t>(ms) * format->samplesPerSecond / 1000;
    // Capped at what is held, so the device runs empty without an underrun: with 100 frames left,
    // a step of 220 plays 100.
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
    // The totals come from the counts, not from the lengths of the lists above.
    result.writes += recording.counts.accepted;
    result.refusals += recording.counts.refused;
    result.underruns += recording.counts.underruns;
    result.dryNotifications += recording.counts.dryNotifications;
    // The division needs a rate. Each device rounds down by itself: 2205 frames at 44100 Hz add 50
    // ms.
    if (recording.format) {
      result.underrunMs += static_cast<uint64_t>(recording.counts.underrunFrames) * 1000 /
                           recording.format->samplesPerSecond;
    }
    // Moved last, since the totals above still read the recording.
    result.streams.push_back(std::move(recording));
  }
}

AudioStreamFeatures StreamFeatures(const SessionOptions& options) {
  AudioStreamFeatures features;
  features.lowWaterMs = options.lowWaterMs;
  features.keepWriteBytes = options.keepWriteBytes;
  features.record = options.keepRecords ? RecordPolicy::kFull : RecordPolicy::kCounts;
  return features;
}

void SetUpStream(const SessionOptions& options, AudioStream& stream, size_t index,
                 uint64_t clockStartMs) {
  // Each new device starts its clock where the stream is: a stream opened
  // after a format change starts where the first one has got to.
  (void)stream.StartClockAt(clockStartMs);
  // The lambda below holds its own copies of sink and index; the index tells the receiver which
  // device the samples came from.
  if (!options.recordingSink) return;
  // A new stream has played nothing, so the sink is always taken.
  (void)stream.SetRecordingSink([sink = options.recordingSink, index](
                                    AudioStream&, const PcmFormat& format,
                                    const int16_t* samples, size_t count) {
    sink(index, format, samples, count);
  });
}

// On failure `host` may be left partly filled. `error` must not be null, and is written only on
// failure.
Result MakeSessionHost(IUnknown* renderer, StreamSource& source, const SessionOptions& options,
                       SessionHost* host, std::string* error) {
  if (renderer == nullptr) {
    *error = "no renderer to play through";
    return kInvalidArg;
  }
  host->plugin = QueryAs<IPlugin>(renderer, kIidPlugin);
  host->renderer = QueryAs<IRenderer>(renderer, kIidRenderer);
  if (!host->plugin || !host->renderer) {
    *error = "the renderer does not answer IPlugin and IRenderer";
    return kNoInterface;
  }
  host->header = source.Header();
  if (!host->header) {
    *error = "the source has no stream header";
    return kInvalidArg;
  }
  host->context = options.context ? options.context : HostContext::Create();
  host->player = AudioPlayer::Create(true, StreamFeatures(options));
  host->mediaStream = MediaStream::Create(options.offerAudioReport);
  if (!host->context || !host->player || !host->mediaStream) {
    *error = "out of memory for the host objects";
    return kOutOfMemory;
  }
  return kOk;
}

}  // namespace host
}  // namespace kvx
