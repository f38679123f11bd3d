// pulse_stream.h: PulseStream, one playback stream on the sound server, in
// the PCM format it was opened with (the server converts nothing when the
// sink has that format too). The sound-server device owns one per audio
// stream the renderer opens; it is a thin layer over libpulse's
// asynchronous stream, which tells its owner about every event through one
// wake-up callback and leaves the decisions to it.
//
// Threads. The owner calls in from its own thread; every call takes the
// main-loop lock for its length. libpulse's callbacks arrive on the
// main-loop thread with that lock held: they update the stream's counters
// and call the owner's wake-up, which must never wait. It may call back in
// (the lock is the main loop's own there, and taken again for nothing), to
// write what the server asked for, say; Cork, Flush and StartDrain wait for
// the server, and are never called from it.
//
// The stream keeps one index space with the server: frame N of the stream
// is the N-th frame the sink plays of it. Every write says where it goes
// (WriteAt), so a gap between two writes is silence the sink plays, and the
// server's clock never stops for want of audio: there is no prebuffer, and
// after an underflow the sink plays on through silence until the next
// write's frame comes. That is the simulated device's behaviour, on the
// server's clock.
//
// The server plays what it was given and reports:
//   - a request for data (the writable size grew): the owner may write;
//   - an underflow: the stream ran dry and the sink played silence;
//   - a failure: the stream (or the whole connection) is gone.
#ifndef KVX_HOST_DEVICE_PULSE_STREAM_H_
#define KVX_HOST_DEVICE_PULSE_STREAM_H_

#include <pulse/stream.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/device/pulse_connection.h"

namespace kvx {
namespace host {

// The server's buffer for one stream by default: what a stream asks the
// server to hold ahead of the sink, the sink's own latency included. The
// server asks for more each time two fifths of it (200 ms) have played, and
// answers each block written with a message once it has played it: a
// stream playing steadily wakes libpulse's thread about ten times a
// second. A pause or a seek does not wait for the buffer: a cork stops the
// stream where the sink plays, and a flush lets go of what it holds, so
// either is heard within the sink's own latency (a tenth of the buffer).
constexpr uint32_t kPulseBufferMs = 500;

// What a wake-up is about.
enum class PulseEvent {
  kRequest,    // the server asks for data: the writable size grew
  kUnderflow,  // the stream ran dry
  kState,      // the stream's state changed: failed, ended
  kDrained,    // a drain ended
};

struct PulseStreamFormat {
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint16_t bitsPerSample = 16;  // 8 (unsigned), 16, 24 or 32 (signed, little-endian)
};

struct PulseStreamOptions {
  std::string sink;       // empty: the server's default sink
  std::string name = "audio";  // the stream's name on the server
  uint32_t bufferMs = kPulseBufferMs;
  bool startCorked = false;
};

// Bytes to write, one of several that follow one another.
struct PulsePiece {
  const void* data = nullptr;
  size_t bytes = 0;
};

// The server's view of the stream, from its timing information.
struct PulseTiming {
  // Frames the sink has played of the stream so far (from the server's
  // read index less the sink's own latency, interpolated between updates).
  int64_t playedFrames = 0;
  // Frames written and not yet played: in the server's buffer or on their
  // way through the sink.
  int64_t queuedFrames = 0;
  // The frame the sink had read up to at the server's last timing update:
  // behind the frame it reads now, never ahead of it.
  int64_t readFrames = 0;
  // How long ago the server sent the timing these come from; a server that
  // has stopped answering sends none, and the library goes on
  // interpolating from the last.
  uint64_t ageUs = 0;
  bool valid = false;  // false until the server sent its first timing
};

class PulseStream {
 public:
  // Called on the main-loop thread, with its lock held, for every event.
  using WakeUp = std::function<void(PulseEvent)>;

  // Opens a playback stream on `connection` and waits until the server has
  // set it up. Null with a one-line reason (the sink that does not exist,
  // the format the server refused, the server gone).
  static std::unique_ptr<PulseStream> Open(PulseConnection& connection,
                                           const PulseStreamFormat& format,
                                           const PulseStreamOptions& options, WakeUp wakeUp,
                                           std::string* error);
  // Disconnects the stream; what the server had not played is dropped.
  ~PulseStream();
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  int64_t FrameBytes() const { return frameBytes_; }
  uint32_t Rate() const { return format_.rate; }
  // The server's buffer length it granted, in frames.
  int64_t BufferFrames() const;
  std::string SinkName() const;

  // How many bytes the server takes now (0 once failed).
  size_t WritableBytes();
  // Hands `bytes` (whole frames) to the server, to be played from frame
  // `frame` of the stream. A part that falls before what the sink has
  // already read is dropped by the server (a late write). False once the
  // stream failed.
  bool WriteAt(int64_t frame, const void* data, size_t bytes);
  // The same for `count` pieces that follow one another from `frame` (each
  // whole frames), copied into as few of the server's blocks as hold them:
  // the server answers each block it has played with a message that wakes
  // libpulse's thread, so one block per write, not one per piece.
  bool WritePiecesAt(int64_t frame, const PulsePiece* pieces, size_t count);
  // Pauses (true) or resumes the stream; the play position stands still
  // while corked.
  bool Cork(bool corked);
  // Drops everything written and not yet read by the sink, waits for the
  // server to have done so, and gives the frame the sink reads next: the
  // first a write may still reach. False once the stream failed.
  bool Flush(int64_t* nextFrame);
  // Plays out what was written; Drained() says when the server has.
  bool StartDrain();

  PulseTiming Timing();
  bool Drained();
  uint32_t Underflows();  // underflow events so far
  bool Failed();
  std::string FailureReason();  // why it failed: the stream's or the connection's

 private:
  PulseStream(PulseConnection& connection, const PulseStreamFormat& format, WakeUp wakeUp);
  static void OnState(pa_stream* stream, void* self);
  static void OnRequest(pa_stream* stream, size_t bytes, void* self);
  static void OnUnderflow(pa_stream* stream, void* self);
  static void OnDone(pa_stream* stream, int success, void* self);
  static void OnDrained(pa_stream* stream, int success, void* self);
  // Waits for `operation` to end; false when it could not be sent or the
  // server gave up on it.
  bool Await_Locked(pa_operation* operation);
  bool Usable_Locked() const;
  void CancelDrain_Locked();

  PulseConnection& connection_;
  const PulseStreamFormat format_;
  const int64_t frameBytes_;
  const WakeUp wakeUp_;
  pa_stream* stream_ = nullptr;
  pa_operation* drain_ = nullptr;  // the drain under way, if any
  // Accessed with the main-loop lock held.
  uint32_t underflows_ = 0;
  bool drained_ = false;
  bool failed_ = false;
  std::string failure_;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DEVICE_PULSE_STREAM_H_
