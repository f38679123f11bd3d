// pulse_device.h: PulseDevice, the sound-server device: an AudioDevice
// (audio_device.h) whose audio the sound server plays, one server stream
// (pulse_stream.h) per audio stream the renderer opens, in the format Init
// gave (the server is asked to convert nothing). PulseOutput
// (pulse_output.h) makes them and keeps them together for the session's
// clock.
//
// The stream's time line and the server's stream share one index space up
// to a shift: time-line frame F is server frame F + shift. Each block the
// rules placed is handed to the server at its own frame, so a timed write's
// gap and an underrun are both silence the sink plays, and the server's
// clock, like the simulated device's, runs on through them.
//
// Three threads meet here:
//   - the server's requests for data, on libpulse's thread, hand queued
//     audio over as far ahead as the server's buffer (kPulseBufferMs)
//     reaches; a stream playing steadily needs nothing else.
//   - the feeder, the device's own thread, carries out corks and flushes,
//     and hands over what the requests could not: the first block after
//     Open or a Drop, a block queued after a request found the queue
//     short. It sleeps until one of those, a change of what the host
//     wants, or a failure; it never calls the audio stream.
//   - the session's device thread calls CatchUp, which reads the server's
//     timing and reports the play position to the audio stream (Played),
//     which sends the dry notifications. Reports come only from there, so
//     that a report and a seek (Drop) never cross: the session keeps the
//     two apart.
//
// Corking. The server's stream is corked while the host does not want it
// to play (SetPlaying(false): a pause, a rebuffer, the preroll) and while
// the device holds for data: from Open, and from each Drop, until the
// first block after it has been handed over. So a seek's new audio starts
// exactly at the seek's frame, and the play position stands at that frame
// until it does.
//
// Failure: when the server goes away (or ends the stream) the device stops
// taking audio (Queue fails) and Failure() says why; the host ends the
// session.
#ifndef KVX_HOST_DEVICE_PULSE_DEVICE_H_
#define KVX_HOST_DEVICE_PULSE_DEVICE_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/device/audio_device.h"
#include "host/device/pulse_connection.h"
#include "host/device/pulse_stream.h"

namespace kvx {
namespace host {

struct PulseDeviceOptions {
  std::string sink;  // empty: the server's default sink
  std::string streamName = "audio";
  uint32_t bufferMs = kPulseBufferMs;
  bool playing = false;  // whether the host wants it to play from the start
};

// What a device reports beyond the play position, for the player's summary
// and the tests.
struct PulseDeviceCounts {
  uint32_t underflows = 0;  // the server's underflow events
  // Silence put before audio that came too late to play at its own frame
  // (after an underrun): the time line moved this much later.
  int64_t delayedFrames = 0;
  uint32_t flushes = 0;
  uint32_t writes = 0;  // writes handed to the server
};

class PulseDevice final : public AudioDevice {
 public:
  // `connection` is shared with the other devices of one output; the
  // device keeps it alive.
  PulseDevice(std::shared_ptr<PulseConnection> connection, PulseDeviceOptions options);
  // Stops the feeder and closes the server's stream.
  ~PulseDevice() override;
  PulseDevice(const PulseDevice&) = delete;
  PulseDevice& operator=(const PulseDevice&) = delete;

  // AudioDevice (see audio_device.h for who calls them, and with which
  // locks): none of them waits for the feeder or the session's threads.
  // Open fails with kFail (and Failure() says why) when the server refuses
  // the stream, kInvalidArg for a format it cannot play.
  Result Open(const PcmFormat& format, int64_t startFrame, AudioDeviceClient& client) override;
  Result Queue(int64_t startFrame, const ComRef<Buffer>& audio) override;
  void Drop(int64_t frame) override;

  // ---- For the session's clock (pulse_output.h), on its device thread.

  // Reads the server's timing and reports the play position to the stream
  // (AudioDeviceClient::Played), with none of the device's locks held.
  // With `stopAtEnd` (no more audio comes: the packets ended, or a newer
  // stream took over) the position stops where the queued audio ends, as
  // the simulated device stops rather than underrun for ever. Nothing
  // before a successful Open.
  void CatchUp(bool stopAtEnd = false);
  // Whether the host wants the device to play (see Corking above).
  void SetPlaying(bool playing);
  // Frames the server has played of this stream so far, silence included,
  // counted on the server's clock; none before Open or while it cannot be
  // read. The session clock follows it.
  // With `ageUs`, how long ago the server sent the timing it comes from.
  std::optional<int64_t> ServerPlayedFrames(uint64_t* ageUs = nullptr);
  // Whether the server's stream is playing now: opened, uncorked, not
  // failed.
  bool Running();
  uint32_t Rate() const;
  // Why the device failed; empty while it has not.
  std::string Failure();
  PulseDeviceCounts Counts();

 private:
  // A block queued and not yet wholly handed to the server.
  struct Block {
    int64_t startFrame;  // on the stream's time line
    ComRef<Buffer> audio;
    size_t handed = 0;   // bytes of it handed over so far
  };

  // Audio that follows on without a gap, gathered for one write.
  struct Run {
    static constexpr size_t kPieces = 16;
    int64_t start = 0;  // server frames
    int64_t end = 0;
    size_t count = 0;
    std::array<PulsePiece, kPieces> pieces;
    std::array<ComRef<Buffer>, kPieces> audio;  // what the pieces lie in
  };

  // How long the feeder waits at most while the stream plays.
  static constexpr std::chrono::seconds kFeederSafetyWait{1};

  void FeederLoop();
  // One round of the feeder: a drop, what is due to the server, the cork.
  // Called without `mutex_` held; false once the device stops.
  bool FeedOnce();
  enum class Take { kTaken, kWriteFirst, kDone };

  // Hands the server what is due (see the .cc); without `mutex_` held.
  bool HandOver();
  Take TakeNext_Locked(const PulseTiming& timing, int64_t windowEnd, Run& run);
  // Writes the run and empties it; false (the device failed) when the
  // server took none of it.
  bool WriteRun(Run& run);
  void OnServerEvent(PulseEvent event);
  void Wake_Locked();
  bool CorkWanted_Locked() const;
  int64_t EarliestFrame_Locked(const PulseTiming& timing) const;
  void Fail(const std::string& reason);

  const std::shared_ptr<PulseConnection> connection_;
  const PulseDeviceOptions options_;
  std::unique_ptr<PulseStream> stream_;  // set by Open, before the feeder starts
  AudioDeviceClient* client_ = nullptr;  // the stream the device serves; set by Open
  std::thread feeder_;

  mutable std::mutex mutex_;
  // Everything below is accessed under `mutex_`.
  std::condition_variable wake_;
  bool woken_ = false;  // an event since the feeder last looked
  bool stop_ = false;
  bool playingWanted_;
  bool holdForData_ = true;  // corked until a block after Open or Drop is handed
  bool hungry_ = true;       // the last hand-over left room in the window
  bool corked_ = true;       // as the server's stream is now
  std::optional<int64_t> dropTo_;  // a Drop the feeder has still to carry out
  // Server frame = time-line frame + shift_; unknown between a Drop and
  // the feeder's flush.
  std::optional<int64_t> shift_;
  std::deque<Block> queue_;
  std::optional<int64_t> queuedEnd_;  // end of the last block queued, none after Drop
  int64_t reported_ = 0;  // the play position reported last
  std::string failure_;
  PulseDeviceCounts counts_;
  // End of what `mutex_` guards.
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DEVICE_PULSE_DEVICE_H_
