// element_trace.h: ElementTrace, the element's time line as a Trace Event
// file (the trace-file property), written as kvx-play writes a session's:
// through the host's TraceWriter and SessionTracer (host/trace/), with the
// same tracks, spans, instants, counters and metadata where the element has
// them. It is the renderer driver's call observer, so that each renderer
// call that lasts 1 ms or longer is a span on the streaming thread's track.
//
// The clock: the stream time the element's time line has run through, in
// µs, from 0 at the start. It moves only as the play position steps
// forward (host/driver/host_timing.h's step), so a seek or a new stream
// does not move it back: for a file played from its start it is the play
// position, which is what kvx-play's offline clock is too.
//
// Off (no file) every call is one test of a pointer. One thread at a time,
// as the element host: the streaming thread, or the state-change thread
// once streaming has stopped.
#ifndef KVX_GST_ELEMENT_TRACE_H_
#define KVX_GST_ELEMENT_TRACE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "host/driver/renderer_driver.h"
#include "host/trace/session_tracer.h"
#include "host/trace/trace_writer.h"

namespace kvx {
namespace gst {

class ElementTrace final : public host::CallObserver {
 public:
  ElementTrace() = default;
  ~ElementTrace();
  ElementTrace(const ElementTrace&) = delete;
  ElementTrace& operator=(const ElementTrace&) = delete;

  // Starts a trace in a new file at `path` (one trace before it is
  // finished first, its error lost); false with `*error` naming the path
  // and the cause.
  [[nodiscard]] bool Start(const std::string& path, std::string* error);
  // Ends what is still open and closes the file; false with `*error` when
  // any of it could not be written. True when no trace was started.
  [[nodiscard]] bool Finish(std::string* error);
  // The first write error so far; empty while there is none (or no trace).
  std::string Error() const { return writer_ ? writer_->Error() : std::string(); }

  bool on() const { return writer_ != nullptr; }
  // What the element writes to the trace; a tracer that writes nothing
  // when off.
  host::SessionTracer& tracer() { return *tracer_; }
  // The clock moves `ms` further.
  void Advance(uint64_t ms) { clockUs_ += ms * 1000; }

  // host::CallObserver: a call that lasted long enough is a span.
  void Entering(const host::RendererCall& call) override;
  void Left(const host::RendererCall& call, Result rc) override;

 private:
  std::unique_ptr<host::TraceWriter> writer_;
  std::unique_ptr<host::SessionTracer> live_;  // on writer_
  host::SessionTracer off_{nullptr};
  host::SessionTracer* tracer_ = &off_;
  uint64_t clockUs_ = 0;
  // The call being made: when it began on the trace's clock and the steady
  // one.
  uint64_t callStartUs_ = 0;
  uint64_t callSteadyStartUs_ = 0;
};

}  // namespace gst
}  // namespace kvx

#endif  // KVX_GST_ELEMENT_TRACE_H_
