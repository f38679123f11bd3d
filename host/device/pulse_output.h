// pulse_output.h: PulseOutput, a player's way out to the sound server: one
// connection, the sound-server devices (pulse_device.h) made on it, one per
// audio stream the renderer opens, and what the session's clock asks of
// them all together: play or hold, catch up with the server, how much the
// server has played, whether anything failed.
//
// The host makes one output per session, hands MakeDevice to its audio
// player as the way to make a stream's device, and hands the output to the
// sound-server clock (host/session/pulse_clock.h). The devices are owned
// by their audio streams; the output keeps a list of those alive, in the
// order they were made, and a device leaves it when it is destroyed. A
// device must not be destroyed while CatchUp runs: the audio player keeps
// every stream it made until it is destroyed itself, after the session's
// clock has stopped.
//
// Threads: every call may come from any thread. CatchUp is the session's
// device thread's; it calls into the audio streams (and so the renderer's
// dry notifications) with no lock of the output held.
#ifndef KVX_HOST_DEVICE_PULSE_OUTPUT_H_
#define KVX_HOST_DEVICE_PULSE_OUTPUT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/device/audio_device.h"
#include "host/device/pulse_connection.h"
#include "host/device/pulse_device.h"

namespace kvx {
namespace host {

struct PulseOutputOptions {
  std::string server;  // empty: PULSE_SERVER, then the user's own server
  std::string sink;    // empty: the server's default sink
  std::string clientName = "kvx";
  uint32_t bufferMs = kPulseBufferMs;
};

// What the server has played of the newest running device, for the clock.
struct PulseClockReading {
  const void* device = nullptr;  // identity only: which device it was read from
  int64_t frames = 0;
  uint32_t rate = 0;
  uint64_t ageMs = 0;  // how long ago the server sent the timing the frames come from
};

class PulseOutput {
 public:
  // Connects; null with a one-line reason naming the server tried.
  static std::unique_ptr<PulseOutput> Connect(const PulseOutputOptions& options,
                                              std::string* error);
  // Every device made must be gone first.
  ~PulseOutput();
  PulseOutput(const PulseOutput&) = delete;
  PulseOutput& operator=(const PulseOutput&) = delete;

  // A new device on this output, playing or held as the output is now.
  std::unique_ptr<AudioDevice> MakeDevice();

  // Plays (uncorks) or holds every device, and those made later.
  void SetPlaying(bool playing);
  // Each device catches up with the server (PulseDevice::CatchUp); the
  // older ones, and the newest once `packetsEnded`, stop at the end of
  // their audio.
  void CatchUp(bool packetsEnded = false);
  // The newest device whose server stream is running, and how much of it
  // the server has played; none when no device runs.
  std::optional<PulseClockReading> Reading();
  // The first failure of the connection or of a device, in one line; empty
  // while there is none.
  std::string Failure();
  // Gives the server up with `reason` (it stopped answering): Failure()
  // says `reason`, and nothing waits for the server any more.
  void GiveUp(const std::string& reason) { connection_->GiveUp(reason); }
  // The devices' counts, added up.
  PulseDeviceCounts Counts();

  const std::string& server() const { return connection_->server(); }

 private:
  class TrackedDevice;
  PulseOutput(const PulseOutputOptions& options, std::shared_ptr<PulseConnection> connection);
  void Forget(TrackedDevice* device);
  std::vector<PulseDevice*> Devices_Locked() const;

  const PulseOutputOptions options_;
  const std::shared_ptr<PulseConnection> connection_;

  mutable std::mutex mutex_;
  // Everything below is accessed under `mutex_`.
  std::vector<TrackedDevice*> devices_;  // alive, oldest first; not owned
  bool playing_ = false;
  uint32_t madeCount_ = 0;
  PulseDeviceCounts goneCounts_;  // of the devices already destroyed
  std::string goneFailure_;       // the first failure of one of those
  // End of what `mutex_` guards.
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DEVICE_PULSE_OUTPUT_H_
