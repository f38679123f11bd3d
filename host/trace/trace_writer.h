// trace_writer.h: TraceWriter, a session's time line as a Trace Event JSON
// file (the "traceEvents" array that trace viewers open), written as the
// events come: each event goes through the file's stdio buffer and nothing
// more is held, so the memory does not grow with the session.
//
// Tracks. Every event names a track (the "tid"); the process is always 1.
// A thread track holds the spans of one host thread, a state track the
// spans of one kind of state (a seek, a pause), so that the spans on each
// track nest, as the format asks of B/E pairs.
//
// Time. The events are stamped under the writer's lock with its clock, in
// microseconds (SetClock; 0 until one is set), so that the stamps on every
// track follow the order the events were written in. A span whose start is
// known only at its end (Complete) takes that start from its caller.
//
// Threads. Safe to call from any thread: one lock, held for the formatting
// and the buffered write only. The caller must hold no lock the clock
// takes.
//
// Errors. The first write error is kept and every later event dropped;
// Finish reports it (a full device shows up there at the latest, when the
// buffer is flushed).
#ifndef KVX_HOST_TRACE_TRACE_WRITER_H_
#define KVX_HOST_TRACE_TRACE_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kvx {
namespace host {

// An event's "args" object, built up one member at a time.
class TraceArgs {
 public:
  TraceArgs& Add(const char* key, int64_t value);
  TraceArgs& Add(const char* key, const std::string& value);
  TraceArgs& Add(const char* key, const char* value) { return Add(key, std::string(value)); }
  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }  // members, without braces

 private:
  void Key(const char* key);
  std::string text_;
};

// `text` as a JSON string, quotes included: quotes, backslashes and control
// characters escaped, bytes that are not UTF-8 replaced by U+FFFD.
std::string JsonString(const std::string& text);

class TraceWriter {
 public:
  // A writer on a new file at `path`; null with `*error` saying why.
  static std::unique_ptr<TraceWriter> Create(const std::string& path, std::string* error);
  // Finishes the file if Finish was not called (its error is then lost).
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // The clock the events are stamped with, in µs; empty: 0.
  void SetClock(std::function<uint64_t()> nowUs);

  // Metadata: the process's name, a track's name and place in the list.
  void NameProcess(const std::string& name);
  void NameTrack(int track, const std::string& name);
  // Any other metadata event ("process_labels", say) on the process.
  void Metadata(const char* name, const TraceArgs& args);

  void Begin(int track, const char* name, const TraceArgs& args = {});
  void End(int track);
  // A span from `startUs` lasting `durationUs`, written when it is known.
  void Complete(int track, const char* name, uint64_t startUs, uint64_t durationUs,
                const TraceArgs& args = {});
  void Instant(int track, const char* name, const TraceArgs& args = {});
  // A counter: every member of `args` a number, each drawn as a series.
  void Counter(const char* name, const TraceArgs& args);

  // The time the clock gives now, in µs.
  uint64_t NowUs() const;

  // The first write error so far, naming the path and the cause; empty
  // while there is none. A host that must not lose a trace silently asks
  // as it goes: the error shows once the stdio buffer is flushed.
  std::string Error() const;

  // Closes the array and the file; false with `*error` naming the path
  // and the cause when anything could not be written. Once only; events
  // after it are dropped.
  bool Finish(std::string* error);

 private:
  TraceWriter(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  // Writes one event: its phase, track, name and the rest of its members,
  // stamped now (or at `*ts`). Under `mutex_`.
  void Write_Locked(char phase, int track, const char* name, const std::string& rest,
                    const uint64_t* ts);
  void Put_Locked(const std::string& text);
  std::string Error_Locked() const;
  uint64_t Now_Locked() const { return clock_ ? clock_() : 0; }

  mutable std::mutex mutex_;
  // Everything below is accessed under `mutex_`.
  std::FILE* file_;
  const std::string path_;
  std::function<uint64_t()> clock_;
  bool first_ = true;  // no event written yet: no comma before the next
  int errno_ = 0;      // the first write error
  // End of what `mutex_` guards.
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_TRACE_TRACE_WRITER_H_
