// trace_writer.cc: the Trace Event JSON file, written as the events come.
#include "host/trace/trace_writer.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <utility>

namespace kvx {
namespace host {
namespace {

// Writes the trace as a JSON object whose event array grows with each call. Create opens the file
// and the array, the event methods format their own fields and hand them to Write_Locked, and
// Finish closes the array and the file. `mutex_` guards the file, the clock and the error state,
// and functions ending in _Locked expect it to be held. The first write error is kept in `errno_`
// and stops all further output, until Finish or Error reports it.
constexpr const char* kReplacement = "\xef\xbf\xbd";  // U+FFFD

// The length of the UTF-8 sequence at `s[i]` (1 to 4), or 0 when it is not
// one.
size_t Utf8Length(const std::string& s, size_t i) {
  // Unsigned, because a plain char may be signed and a byte such as 0xE2 would then be negative
  // and pass for ASCII below.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t n = 0;
  uint32_t code = 0;
  if (c < 0x80) return 1;
  // The lead byte's marker bits give the length and its other bits start the code point. A
  // continuation byte in this place matches no case and gives 0.
  if ((c & 0xE0) == 0xC0) { n = 2; code = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; code = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; code = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
  static const uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  // C0 80, for instance, decodes to 0, below the least value of 0x80 for two bytes, and is
  // refused.
  if (code < kLeast[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // The loop advances in its body, since a multi-byte sequence is copied whole and skips the
  // increment at the end.
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (c >= 0x80) {
      const size_t n = Utf8Length(text, i);
      if (n == 0) {
        out += kReplacement;
        // Steps over one byte only, so valid text after a broken sequence survives: E2 followed by
        // "A" gives U+FFFD and then "A".
        ++i;
      } else {
        out.append(text, i, n);
        i += n;
      }
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

void TraceArgs::Key(const char* key) {
  // The text holds the members without the enclosing braces, which the writer's methods add.
  if (!text_.empty()) text_ += ',';
  text_ += JsonString(key);
  text_ += ':';
}

TraceArgs& TraceArgs::Add(const char* key, int64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

TraceArgs& TraceArgs::Add(const char* key, const std::string& value) {
  Key(key);
  text_ += JsonString(value);
  return *this;
}

std::unique_ptr<TraceWriter> TraceWriter::Create(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (!file) {
    *error = "cannot write the trace " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<TraceWriter> writer(new TraceWriter(file, path));
  std::lock_guard<std::mutex> guard(writer->mutex_);
  // Goes round Write_Locked so that `first_` stays set and the first event gets no comma before
  // it.
  writer->Put_Locked("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n");
  return writer;
}

TraceWriter::~TraceWriter() {
  // A destructor cannot return the failure, so a caller who wants to know of it calls Finish
  // first; this call then finds the file closed.
  std::string ignored;
  (void)Finish(&ignored);
}

void TraceWriter::SetClock(std::function<uint64_t()> nowUs) {
  std::lock_guard<std::mutex> guard(mutex_);
  clock_ = std::move(nowUs);
}

uint64_t TraceWriter::NowUs() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return Now_Locked();
}

void TraceWriter::Put_Locked(const std::string& text) {
  if (!file_ || errno_ != 0) return;
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
    // A short write may leave errno at 0, which would read as no error, so EIO stands in.
    errno_ = errno != 0 ? errno : EIO;
  }
}

void TraceWriter::Write_Locked(char phase, int track, const char* name, const std::string& rest,
                               const uint64_t* ts) {
  if (!file_ || errno_ != 0) return;
  char head[96];
  // The comma goes before each event but the first, as JSON allows none after the last. Only
  // bounded fields go into `head`, at most 63 characters; the name can be of any length and is
  // appended to the string below.
  std::snprintf(head, sizeof head, "%s{\"ph\":\"%c\",\"pid\":1,\"tid\":%d,\"ts\":%" PRIu64,
                first_ ? "" : ",\n", phase, track, ts ? *ts : Now_Locked());
  first_ = false;
  std::string event = head;
  if (name) {
    event += ",\"name\":";
    event += JsonString(name);
  }
  event += rest;
  event += '}';
  Put_Locked(event);
}

void TraceWriter::NameProcess(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Metadata describes the whole trace, so it is stamped 0 instead of reading the clock.
  const uint64_t zero = 0;
  Write_Locked('M', 0, "process_name", ",\"args\":{\"name\":" + JsonString(name) + "}", &zero);
}

void TraceWriter::NameTrack(int track, const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  const uint64_t zero = 0;
  Write_Locked('M', track, "thread_name", ",\"args\":{\"name\":" + JsonString(name) + "}",
               &zero);
  // The sort index makes a viewer list tracks by number rather than by its own order. Both records
  // are written under one lock, so no other event falls between them.
  Write_Locked('M', track, "thread_sort_index",
               ",\"args\":{\"sort_index\":" + std::to_string(track) + "}", &zero);
}

void TraceWriter::Metadata(const char* name, const TraceArgs& args) {
  std::lock_guard<std::mutex> guard(mutex_);
  const uint64_t zero = 0;
  Write_Locked('M', 0, name, ",\"args\":{" + args.text() + "}", &zero);
}

void TraceWriter::Begin(int track, const char* name, const TraceArgs& args) {
  std::lock_guard<std::mutex> guard(mutex_);
  Write_Locked('B', track, name, args.empty() ? "" : ",\"args\":{" + args.text() + "}", nullptr);
}

void TraceWriter::End(int track) {
  std::lock_guard<std::mutex> guard(mutex_);
  // An end record carries no name: a viewer pairs it with the latest open begin on the same track,
  // so spans there must nest.
  Write_Locked('E', track, nullptr, "", nullptr);
}

void TraceWriter::Complete(int track, const char* name, uint64_t startUs, uint64_t durationUs,
                           const TraceArgs& args) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::string rest = ",\"dur\":" + std::to_string(durationUs);
  if (!args.empty()) rest += ",\"args\":{" + args.text() + "}";
  // Stamped with the start, although it is written after the span's length is known, so events in
  // the file are not in time order.
  Write_Locked('X', track, name, rest, &startUs);
}

void TraceWriter::Instant(int track, const char* name, const TraceArgs& args) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The scope "t" draws the mark on its own track only, not across the process.
  Write_Locked('i', track, name,
               ",\"s\":\"t\"" + (args.empty() ? std::string() : ",\"args\":{" + args.text() + "}"),
               nullptr);
}

void TraceWriter::Counter(const char* name, const TraceArgs& args) {
  std::lock_guard<std::mutex> guard(mutex_);
  Write_Locked('C', 0, name, ",\"args\":{" + args.text() + "}", nullptr);
}

bool TraceWriter::Finish(std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!file_) return true;
  Put_Locked("\n]}\n");
  // Buffered data may fail to reach the disk only now, so flush and close are both checked. The
  // close runs even after an error, to release the file, and the earliest error is the one kept.
  if (std::fflush(file_) != 0 && errno_ == 0) errno_ = errno != 0 ? errno : EIO;
  if (std::fclose(file_) != 0 && errno_ == 0) errno_ = errno != 0 ? errno : EIO;
  // Events that come after this find no file and are dropped.
  file_ = nullptr;
  if (errno_ == 0) return true;
  *error = Error_Locked();
  return false;
}

std::string TraceWriter::Error() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return Error_Locked();
}

std::string TraceWriter::Error_Locked() const {
  if (errno_ == 0) return {};
  return "cannot write the trace " + path_ + ": " + std::strerror(errno_);
}

}  // namespace host
}  // namespace kvx
