// pulse_monitor.cc: recording a sink's monitor on the tests' sound server.
#include "tests/support/pulse_monitor.h"

#include <pulse/sample.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace kvx {
namespace testing {

// Records a sink's monitor over a connection of its own, and compares such recordings with what
// was played. Start connects and opens the stream under the main-loop lock; from then on
// libpulse's thread calls OnRead to append to bytes_, while OnState wakes Start as the stream
// changes state. Stop may be repeated, and also clears up after a Start that failed halfway. The
// functions at the end work on plain sample vectors in whole frames: RecordingHolds lines both up
// with NextSound, then lets WalkAudio match them.
MonitorRecorder::~MonitorRecorder() { Stop(); }

bool MonitorRecorder::Start(const std::string& sink, uint32_t rate, uint16_t channels,
                            std::string* error) {
  Stop();
  connection_ = host::PulseConnection::Connect("", "kvx monitor recorder", error);
  if (!connection_) return false;
  pa_sample_spec spec{PA_SAMPLE_S16LE, rate, static_cast<uint8_t>(channels)};
  host::PulseLock lock(connection_->loop());
  // Only now is the previous recording dropped, so a Start that cannot connect leaves it readable.
  bytes_.clear();
  stream_ = pa_stream_new(connection_->context(), "monitor", &spec, nullptr);
  if (stream_ == nullptr) {
    *error = "no record stream: " + connection_->LastError_Locked();
    return false;
  }
  // Both callbacks are in place before the stream connects; without OnState nothing here would
  // wake the wait below.
  pa_stream_set_read_callback(stream_, &MonitorRecorder::OnRead, this);
  pa_stream_set_state_callback(stream_, &MonitorRecorder::OnState, this);
  // Small fragments, so that Samples() lags the sink by little.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  // 20 ms of audio: at 48000 Hz and two channels that is 960 frames of 4 bytes, 3840 bytes.
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20000, &spec));
  const std::string monitor = sink + ".monitor";
  // In the sink's own channel map, so that the server moves no channel.
  if (pa_stream_connect_record(stream_, monitor.c_str(), &attr,
                               static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                              PA_STREAM_FIX_CHANNELS)) < 0) {
    *error = "could not record " + monitor + ": " + connection_->LastError_Locked();
    return false;
  }
  // The wait gives up the lock while it sleeps, which lets libpulse's thread move the stream on. A
  // wakeup may have another cause, so the state is read again each time.
  while (pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
    pa_threaded_mainloop_wait(connection_->loop());
  }
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    *error = "could not record " + monitor + ": " + connection_->LastError_Locked();
    return false;
  }
  return true;
}

void MonitorRecorder::Stop() {
  if (!connection_) return;
  {
    // The lock lives in an inner scope because it uses the connection's loop and must be released
    // before the connection is destroyed.
    host::PulseLock lock(connection_->loop());
    if (stream_ != nullptr) {
      // Cleared first, so that disconnecting cannot call back into this object.
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }
  connection_.reset();
}

std::vector<int16_t> MonitorRecorder::Finish() {
  // Five fragments of 20 ms. The lock is not held here, so OnRead goes on appending during the
  // sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Stop();
  return Samples();
}

std::vector<int16_t> MonitorRecorder::Samples() {
  std::vector<int16_t> samples;
  auto copy = [&samples](const std::vector<uint8_t>& bytes) {
    samples.resize(bytes.size() / 2);
    // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  };
  if (connection_) {
    host::PulseLock lock(connection_->loop());
    copy(bytes_);
  } else {
    // Without a connection no callback can be appending, so no lock is needed; Finish takes this
    // path after Stop.
    copy(bytes_);
  }
  return samples;
}

void MonitorRecorder::OnRead(pa_stream* stream, size_t, void* self) {
  auto* me = static_cast<MonitorRecorder*>(self);
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0) {
    // Zero bytes means that the buffer is empty and there is nothing to drop. A hole has null data
    // too, but with a length, and must be dropped like data.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (no data) is silence the sink played.
    if (data == nullptr) {
      me->bytes_.insert(me->bytes_.end(), bytes, 0);
    } else {
      const auto* begin = static_cast<const uint8_t*>(data);
      me->bytes_.insert(me->bytes_.end(), begin, begin + bytes);
    }
    pa_stream_drop(stream);
  }
}

void MonitorRecorder::OnState(pa_stream*, void* self) {
  auto* me = static_cast<MonitorRecorder*>(self);
  pa_threaded_mainloop_signal(me->connection_->loop(), 0);
}

namespace {

bool FrameIs(const int16_t* a, const int16_t* b, uint16_t channels) {
  return std::equal(a, a + channels, b);
}

bool FrameSilent(const int16_t* a, uint16_t channels) {
  return std::all_of(a, a + channels, [](int16_t s) { return s == 0; });
}

}  // namespace

// The match is tried before the silence test, so zeros that were played count as played. With one
// channel, played 5 0 7 against recording 5 0 0 7 matches 5 and 0, counts the second 0 as inserted
// and matches 7: playedEnd 3, recordingEnd 4, insertedFrames 1.
AudioWalk WalkAudio(const std::vector<int16_t>& recording, size_t recordingFrame,
                    const std::vector<int16_t>& played, size_t playedFrame, uint16_t channels) {
  AudioWalk walk{playedFrame, recordingFrame, 0};
  const size_t recFrames = recording.size() / channels;
  const size_t playedFrames = played.size() / channels;
  while (walk.playedEnd < playedFrames && walk.recordingEnd < recFrames) {
    const int16_t* rec = &recording[walk.recordingEnd * channels];
    if (FrameIs(rec, &played[walk.playedEnd * channels], channels)) {
      ++walk.playedEnd;
    } else if (FrameSilent(rec, channels)) {
      ++walk.insertedFrames;
    } else {
      break;
    }
    ++walk.recordingEnd;
  }
  return walk;
}

size_t NextSound(const std::vector<int16_t>& samples, size_t frame, uint16_t channels) {
  const size_t frames = samples.size() / channels;
  while (frame < frames && FrameSilent(&samples[frame * channels], channels)) ++frame;
  return frame;
}

std::optional<size_t> FindFrames(const std::vector<int16_t>& haystack,
                                 const std::vector<int16_t>& needle, uint16_t channels) {
  const size_t frames = haystack.size() / channels;
  const size_t length = needle.size() / channels;
  if (length == 0 || length > frames) return std::nullopt;
  // Steps by whole frames, so a match that straddles frames is not found: with two channels, 2 3
  // does not lie in 1 2 3 4.
  for (size_t at = 0; at + length <= frames; ++at) {
    if (std::equal(needle.begin(), needle.end(), haystack.begin() + at * channels)) return at;
  }
  return std::nullopt;
}

bool RecordingHolds(const std::vector<int16_t>& recording, const std::vector<int16_t>& played,
                    uint16_t channels, int64_t* insertedFrames, std::string* mismatch) {
  *insertedFrames = 0;
  const size_t recFrames = recording.size() / channels;
  const size_t playedFrames = played.size() / channels;
  const size_t playedStart = NextSound(played, 0, channels);
  const size_t recStart = NextSound(recording, 0, channels);
  // Silence would match any silent recording and prove nothing. An empty `played` ends here too,
  // as both values are 0.
  if (playedStart == playedFrames) {
    *mismatch = "what was played is all silence";
    return false;
  }
  // The second condition also keeps the subtraction below from wrapping around.
  if (recStart == recFrames || recStart < playedStart) {
    *mismatch = recStart == recFrames ? "the recording is all silence"
                                      : "the recording began after what was played began";
    return false;
  }
  // Starts early enough to cover the silence that `played` opens with: if its sound begins at
  // frame 3 and the recording's at frame 10, the walk starts at recording frame 7.
  const AudioWalk walk = WalkAudio(recording, recStart - playedStart, played, 0, channels);
  *insertedFrames = walk.insertedFrames;
  if (walk.playedEnd < playedFrames) {
    // The walk stopped either for want of recording or at a differing frame; only in the second
    // case is there a recorded sample to quote.
    if (walk.recordingEnd >= recFrames) {
      *mismatch = "the recording ends " + std::to_string(playedFrames - walk.playedEnd) +
                  " frames short";
    } else {
      *mismatch = "frame " + std::to_string(walk.playedEnd) +
                  " of what was played differs (recording frame " +
                  std::to_string(walk.recordingEnd) + ": " +
                  std::to_string(recording[walk.recordingEnd * channels]) + " against " +
                  std::to_string(played[walk.playedEnd * channels]) + ")";
    }
    return false;
  }
  const size_t after = NextSound(recording, walk.recordingEnd, channels);
  if (after < recFrames) {
    *mismatch = "the recording holds sound after what was played, at frame " +
                std::to_string(after);
    return false;
  }
  return true;
}

}  // namespace testing
}  // namespace kvx
