// pulse_monitor.h: MonitorRecorder, which records what a sink of the
// tests' private sound server plays, from the sink's monitor, as 16-bit
// samples in the sink's format: the loopback recording of a real device.
//
// It connects on its own (a connection of its own to the server PULSE_SERVER
// names), records from Start() until Stop(), and keeps everything in
// memory. libpulse's thread appends to the recording; Samples() may be
// called from the test's thread at any time.
#ifndef KVX_TESTS_SUPPORT_PULSE_MONITOR_H_
#define KVX_TESTS_SUPPORT_PULSE_MONITOR_H_

#include <pulse/stream.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/device/pulse_connection.h"

namespace kvx {
namespace testing {

class MonitorRecorder {
 public:
  MonitorRecorder() = default;
  ~MonitorRecorder();
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;

  // Starts recording `sink`'s monitor in the sink's format (s16le, `rate`,
  // `channels`); false with the reason.
  bool Start(const std::string& sink, uint32_t rate, uint16_t channels, std::string* error);
  // Stops recording and disconnects; the recording stays.
  void Stop();
  // Waits for the sink's last frames to reach the monitor (they lag it by
  // a fragment), stops, and gives the whole recording.
  std::vector<int16_t> Finish();
  // What was recorded so far, interleaved.
  std::vector<int16_t> Samples();

 private:
  static void OnRead(pa_stream* stream, size_t bytes, void* self);
  static void OnState(pa_stream* stream, void* self);

  std::unique_ptr<host::PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  // Accessed with the main-loop lock held.
  std::vector<uint8_t> bytes_;
};

// A walk through a recording beside what was played, from a frame of each:
// equal frames match, a whole frame of zeros in the recording that does not
// match is silence the device inserted (a pause, an underrun). It stops at
// the first frame that differs otherwise, or at the end of either.
struct AudioWalk {
  size_t playedEnd;       // the frame of `played` it stopped at
  size_t recordingEnd;    // the frame of `recording` it stopped at
  int64_t insertedFrames;  // silence found on the way
};
AudioWalk WalkAudio(const std::vector<int16_t>& recording, size_t recordingFrame,
                    const std::vector<int16_t>& played, size_t playedFrame, uint16_t channels);
// The first frame from `frame` with a sample that is not zero, or the end.
size_t NextSound(const std::vector<int16_t>& samples, size_t frame, uint16_t channels);
// Where `needle` (whole frames) first lies in `haystack`, in frames.
std::optional<size_t> FindFrames(const std::vector<int16_t>& haystack,
                                 const std::vector<int16_t>& needle, uint16_t channels);

// Where `played` lies in `recording`: the recording holds silence before
// and after what a test played, and possibly inside it, where the device
// ran dry. Walks both in order: equal samples match, a whole frame of zeros
// in the recording that does not match is silence the device inserted.
// Returns true when every sample of `played` was found in order, the
// matched part starting at the first non-zero sample of the recording;
// `insertedFrames` gets the frames of silence found inside, `mismatch` says
// where the walk failed.
bool RecordingHolds(const std::vector<int16_t>& recording, const std::vector<int16_t>& played,
                    uint16_t channels, int64_t* insertedFrames, std::string* mismatch);

}  // namespace testing
}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_PULSE_MONITOR_H_
