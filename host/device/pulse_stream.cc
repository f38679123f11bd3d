// pulse_stream.cc: one playback stream on the sound server.
#include "host/device/pulse_stream.h"

#include <pulse/error.h>
#include <pulse/sample.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <cstring>

#include "host/device/pulse_channel_map.h"

namespace kvx {
namespace host {
namespace {

bool SampleFormatFor(uint16_t bits, pa_sample_format_t* format) {
  switch (bits) {
    case 8: *format = PA_SAMPLE_U8; return true;
    case 16: *format = PA_SAMPLE_S16LE; return true;
    case 24: *format = PA_SAMPLE_S24LE; return true;
    case 32: *format = PA_SAMPLE_S32LE; return true;
    default: return false;
  }
}

// Far beyond any stream's length (about 146 000 years): a time derived
// from indexes that were not consistent.
constexpr pa_usec_t kImplausibleUsec = pa_usec_t{1} << 62;

int64_t UsecToFrames(pa_usec_t usec, uint32_t rate) {
  // Ten hours at 192 kHz are 7e15, far inside 64 bits.
  return static_cast<int64_t>((usec * rate + 500000) / 1000000);
}

}  // namespace

PulseStream::PulseStream(PulseConnection& connection, const PulseStreamFormat& format,
                         WakeUp wakeUp)
    : connection_(connection),
      format_(format),
      frameBytes_(int64_t{format.channels} * ((format.bitsPerSample + 7) / 8)),
      wakeUp_(std::move(wakeUp)) {}

std::unique_ptr<PulseStream> PulseStream::Open(PulseConnection& connection,
                                               const PulseStreamFormat& format,
                                               const PulseStreamOptions& options, WakeUp wakeUp,
                                               std::string* error) {
  pa_sample_spec spec{};
  if (!SampleFormatFor(format.bitsPerSample, &spec.format)) {
    *error = "the sound server takes no " + std::to_string(format.bitsPerSample) + "-bit samples";
    return nullptr;
  }
  spec.rate = format.rate;
  spec.channels = static_cast<uint8_t>(format.channels);
  if (format.channels == 0 || format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
    *error = "the sound server takes no stream of " + std::to_string(format.channels) +
             " channels at " + std::to_string(format.rate) + " Hz";
    return nullptr;
  }
  // Labelled in the WAVE order the decoders deliver (not the server's
  // default map, which orders more than two channels otherwise).
  const pa_channel_map map = WaveChannelMap(spec.channels);

  std::unique_ptr<PulseStream> stream(new PulseStream(connection, format, std::move(wakeUp)));
  PulseLock lock(connection.loop());
  if (connection.Failed_Locked()) {
    *error = "the sound server at " + connection.server() + " is gone (" +
             connection.FailureReason_Locked() + ")";
    return nullptr;
  }
  stream->stream_ = pa_stream_new(connection.context(), options.name.c_str(), &spec, &map);
  if (stream->stream_ == nullptr) {
    *error = "the sound server refused a stream: " + connection.LastError_Locked();
    return nullptr;
  }
  pa_stream_set_state_callback(stream->stream_, &PulseStream::OnState, stream.get());
  pa_stream_set_write_callback(stream->stream_, &PulseStream::OnRequest, stream.get());
  pa_stream_set_underflow_callback(stream->stream_, &PulseStream::OnUnderflow, stream.get());

  // The server holds `bufferMs` ahead of the sink and asks for more each
  // time two fifths of it have played; it gives the sink the rest less
  // twice that (a tenth: 50 ms by default) as its own latency. No
  // prebuffer: it plays from the moment it is uncorked, and on through an
  // underflow (see the header).
  pa_buffer_attr attr{};
  const uint32_t bytes = static_cast<uint32_t>(
      pa_usec_to_bytes(uint64_t{options.bufferMs} * 1000, &spec));
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = bytes;
  attr.prebuf = 0;
  attr.minreq = bytes * 2 / 5;
  attr.fragsize = static_cast<uint32_t>(-1);
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY |
      PA_STREAM_NOT_MONOTONIC | (options.startCorked ? PA_STREAM_START_CORKED : 0));
  if (pa_stream_connect_playback(stream->stream_,
                                 options.sink.empty() ? nullptr : options.sink.c_str(), &attr,
                                 flags, nullptr, nullptr) < 0) {
    *error = "the sound server refused a stream: " + connection.LastError_Locked();
    return nullptr;
  }
  while (pa_stream_get_state(stream->stream_) == PA_STREAM_CREATING) {
    pa_threaded_mainloop_wait(connection.loop());
  }
  if (pa_stream_get_state(stream->stream_) != PA_STREAM_READY) {
    const std::string where = options.sink.empty() ? "the default sink" : "sink " + options.sink;
    *error = "the sound server at " + connection.server() + " could not open a stream on " +
             where + " (" + connection.LastError_Locked() + ")";
    return nullptr;
  }
  return stream;
}

PulseStream::~PulseStream() {
  if (stream_ == nullptr) return;
  PulseLock lock(connection_.loop());
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
  CancelDrain_Locked();
  if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

bool PulseStream::Usable_Locked() const {
  return !failed_ && pa_stream_get_state(stream_) == PA_STREAM_READY;
}

int64_t PulseStream::BufferFrames() const {
  PulseLock lock(connection_.loop());
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
  return attr == nullptr ? 0 : attr->tlength / frameBytes_;
}

std::string PulseStream::SinkName() const {
  PulseLock lock(connection_.loop());
  const char* name = pa_stream_get_device_name(stream_);
  return name == nullptr ? std::string() : name;
}

size_t PulseStream::WritableBytes() {
  PulseLock lock(connection_.loop());
  if (!Usable_Locked()) return 0;
  const size_t bytes = pa_stream_writable_size(stream_);
  if (bytes == static_cast<size_t>(-1)) return 0;
  return bytes - bytes % static_cast<size_t>(frameBytes_);
}

bool PulseStream::WriteAt(int64_t frame, const void* data, size_t bytes) {
  const PulsePiece piece{data, bytes};
  return WritePiecesAt(frame, &piece, 1);
}

bool PulseStream::WritePiecesAt(int64_t frame, const PulsePiece* pieces, size_t count) {
  PulseLock lock(connection_.loop());
  if (!Usable_Locked()) return false;
  size_t left = 0;
  for (size_t i = 0; i < count; ++i) left += pieces[i].bytes;
  if (left == 0) return true;
  const size_t frameBytes = static_cast<size_t>(frameBytes_);
  int64_t at = frame * frameBytes_;
  size_t piece = 0;
  size_t copied = 0;  // of pieces[piece]
  while (left > 0) {
    // A block of the server's memory, as large as libpulse gives (up to
    // its block size), filled and handed over without a further copy.
    void* block = nullptr;
    size_t room = left;
    if (pa_stream_begin_write(stream_, &block, &room) < 0 || block == nullptr) return false;
    room = std::min(room, left);
    room -= room % frameBytes;
    if (room == 0) {
      pa_stream_cancel_write(stream_);
      return false;
    }
    auto* out = static_cast<uint8_t*>(block);
    for (size_t filled = 0; filled < room;) {
      const size_t n = std::min(room - filled, pieces[piece].bytes - copied);
      std::memcpy(out + filled, static_cast<const uint8_t*>(pieces[piece].data) + copied, n);
      filled += n;
      copied += n;
      if (copied == pieces[piece].bytes) {
        ++piece;
        copied = 0;
      }
    }
    if (pa_stream_write(stream_, block, room, nullptr, at, PA_SEEK_ABSOLUTE) != 0) return false;
    at += static_cast<int64_t>(room);
    left -= room;
  }
  return true;
}

// Sleeps in the main loop's wait (OnDone, and a failure, signal it): the
// operations waited for are answered within a round trip to the server, or
// cancelled when the connection dies.
bool PulseStream::Await_Locked(pa_operation* operation) {
  if (operation == nullptr) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && Usable_Locked() &&
         !connection_.Failed_Locked()) {
    pa_threaded_mainloop_wait(connection_.loop());
  }
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return done && Usable_Locked();
}

bool PulseStream::Cork(bool corked) {
  PulseLock lock(connection_.loop());
  return Usable_Locked() &&
         Await_Locked(pa_stream_cork(stream_, corked ? 1 : 0, &PulseStream::OnDone, this));
}

bool PulseStream::Flush(int64_t* nextFrame) {
  PulseLock lock(connection_.loop());
  CancelDrain_Locked();
  drained_ = false;
  if (!Usable_Locked() || !Await_Locked(pa_stream_flush(stream_, &PulseStream::OnDone, this))) {
    return false;
  }
  // The server answers in order: timing asked for after the flush shows
  // where the sink reads next.
  if (!Await_Locked(pa_stream_update_timing_info(stream_, &PulseStream::OnDone, this))) {
    return false;
  }
  const pa_timing_info* info = pa_stream_get_timing_info(stream_);
  if (info == nullptr) return false;
  *nextFrame = (info->read_index + frameBytes_ - 1) / frameBytes_;
  return true;
}

bool PulseStream::StartDrain() {
  PulseLock lock(connection_.loop());
  CancelDrain_Locked();
  drained_ = false;
  if (!Usable_Locked()) return false;
  // Kept, so that a stream destroyed before the drain ends can cancel the
  // callback that would reach it.
  drain_ = pa_stream_drain(stream_, &PulseStream::OnDrained, this);
  return drain_ != nullptr;
}

void PulseStream::CancelDrain_Locked() {
  if (drain_ == nullptr) return;
  pa_operation_cancel(drain_);
  pa_operation_unref(drain_);
  drain_ = nullptr;
}

PulseTiming PulseStream::Timing() {
  PulseLock lock(connection_.loop());
  PulseTiming timing;
  if (!Usable_Locked()) return timing;
  // Right after a flush the library's copy of the server's indexes is
  // marked corrupt until the next update, and the times it derives from
  // them are not to be trusted (they can be wildly off): no timing then.
  const pa_timing_info* info = pa_stream_get_timing_info(stream_);
  if (info == nullptr || info->read_index_corrupt || info->write_index_corrupt) return timing;
  pa_usec_t played = 0;
  pa_usec_t queued = 0;
  int negative = 0;
  if (pa_stream_get_time(stream_, &played) < 0) return timing;
  if (pa_stream_get_latency(stream_, &queued, &negative) < 0) return timing;
  // On a loaded machine libpulse has been seen to derive a time below zero
  // for a corked stream and hand it over wrapped (about 2^64 us): no timing
  // then either.
  if (played > kImplausibleUsec || queued > kImplausibleUsec) return timing;
  timing.playedFrames = UsecToFrames(played, format_.rate);
  timing.queuedFrames = negative ? 0 : UsecToFrames(queued, format_.rate);
  timing.readFrames = info->read_index > 0 ? info->read_index / frameBytes_ : 0;
  timing.ageUs = pa_timeval_age(&info->timestamp);
  timing.valid = true;
  return timing;
}

bool PulseStream::Drained() {
  PulseLock lock(connection_.loop());
  return drained_;
}

uint32_t PulseStream::Underflows() {
  PulseLock lock(connection_.loop());
  return underflows_;
}

bool PulseStream::Failed() {
  PulseLock lock(connection_.loop());
  return failed_ || connection_.Failed_Locked();
}

std::string PulseStream::FailureReason() {
  PulseLock lock(connection_.loop());
  if (connection_.Failed_Locked()) {
    return "the sound server at " + connection_.server() + " went away (" +
           connection_.FailureReason_Locked() + ")";
  }
  return failure_;
}

void PulseStream::OnState(pa_stream* stream, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      if (!me->failed_) {
        me->failed_ = true;
        me->failure_ = "the sound server ended the stream (" +
                       me->connection_.LastError_Locked() + ")";
      }
      break;
    case PA_STREAM_UNCONNECTED:
    case PA_STREAM_CREATING:
    case PA_STREAM_READY:
      break;
  }
  pa_threaded_mainloop_signal(me->connection_.loop(), 0);
  if (me->wakeUp_) me->wakeUp_(PulseEvent::kState);
}

void PulseStream::OnRequest(pa_stream*, size_t, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  if (me->wakeUp_) me->wakeUp_(PulseEvent::kRequest);
}

void PulseStream::OnUnderflow(pa_stream*, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  ++me->underflows_;
  if (me->wakeUp_) me->wakeUp_(PulseEvent::kUnderflow);
}

void PulseStream::OnDone(pa_stream*, int, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  pa_threaded_mainloop_signal(me->connection_.loop(), 0);
}

void PulseStream::OnDrained(pa_stream*, int success, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  if (success) me->drained_ = true;
  if (me->wakeUp_) me->wakeUp_(PulseEvent::kDrained);
}

}  // namespace host
}  // namespace kvx
