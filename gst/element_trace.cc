// element_trace.cc: the element's trace file.
#include "gst/element_trace.h"

#include <utility>

namespace kvx {
namespace gst {
ElementTrace::~ElementTrace() {
  std::string ignored;
  (void)Finish(&ignored);
}

bool ElementTrace::Start(const std::string& path, std::string* error) {
  std::string ignored;
  (void)Finish(&ignored);
  writer_ = host::TraceWriter::Create(path, error);
  // After a failed start `tracer_` still points at `off_`, so the element runs on untraced.
  if (!writer_) return false;
  clockUs_ = 0;
  writer_->SetClock([this] { return clockUs_; });
  live_ = std::make_unique<host::SessionTracer>(writer_.get());
  tracer_ = live_.get();
  tracer_->NameTracks("streaming thread", false);
  return true;
}

bool ElementTrace::Finish(std::string* error) {
  // With no trace open this succeeds and leaves `*error` alone, so Start and the destructor can
  // call it unconditionally.
  if (!writer_) return true;
  tracer_->Finish();
  const bool written = writer_->Finish(error);
  // The order matters: `tracer_` returns to `off_` before `live_` is destroyed, and `live_` goes
  // before the writer it holds a raw pointer to.
  tracer_ = &off_;
  live_.reset();
  writer_.reset();
  return written;
}

void ElementTrace::Entering(const host::RendererCall&) {
  if (!writer_) return;
  // There is room for one call's start times, so a nested Entering would overwrite the outer
  // call's.
  callStartUs_ = clockUs_;
  callSteadyStartUs_ = tracer_->SteadyUs();
}

void ElementTrace::Left(const host::RendererCall& call, Result rc) {
  if (!writer_) return;
  tracer_->Call(host::SessionTracer::kCallerTrack, host::CallName(call.kind), callStartUs_,
                callSteadyStartUs_, host::SessionTracer::kCallSpanUs, call.first,
                static_cast<int64_t>(rc));
}

}  // namespace gst
}  // namespace kvx
