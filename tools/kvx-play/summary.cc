// summary.cc: kvx-play's report of a render.
#include "tools/kvx-play/summary.h"

#include <algorithm>
#include <cinttypes>

#include "tools/kvx-play/options.h"
#include "tools/kvx-play/stream_variant.h"

namespace kvx::play {
namespace {

// Turns a finished session's result into a report, as aligned text lines or as one JSON object,
// and prints the listing of an input's tags and sub-streams. The small helpers add up frames,
// silence and rebuffers over the recorded streams, and the text and JSON printers share them, so
// both forms give the same figures. Times go through the conversion here, which uses the stream's
// own rate and gives 0 for a stream with no format or a rate of 0. JSON is put together in a
// string and written in one call, with free text passed through JsonString first.
double Seconds(int64_t frames, const host::StreamRecording& s) {
  return s.format && s.format->samplesPerSecond != 0
             ? static_cast<double>(frames) / s.format->samplesPerSecond
             : 0.0;
}

// Frames played by every stream, silence included.
int64_t FramesPlayed(const host::SessionResult& r) {
  // A plain sum over the streams, so overlapping ones count twice here, unlike in RenderedSeconds.
  int64_t frames = 0;
  for (const host::StreamRecording& s : r.streams) frames += s.counts.framesPlayed;
  return frames;
}

// The span of the time line the streams played: from the earliest start
// to the latest end. Streams overlap where a new one starts while the old
// one plays out what it was given, so their lengths do not add up; the
// span is what a listener heard.
double RenderedSeconds(const host::SessionResult& r) {
  // `first` and `last` mean something only once `any` is set; with no usable stream the span is 0.
  // Example: one stream plays from 0 to 10 s and the next starts at 9.5 s and plays 5 s, so the
  // span is 14.5 s, not 15.
  bool any = false;
  double first = 0, last = 0;
  for (const host::StreamRecording& s : r.streams) {
    // Without a rate, Seconds would give a start of 0 and pull the beginning of the span back to
    // 0.
    if (!s.format || s.format->samplesPerSecond == 0) continue;
    const double start = Seconds(s.startFrame, s);
    const double end = start + Seconds(s.counts.framesPlayed, s);
    first = any ? std::min(first, start) : start;
    last = any ? std::max(last, end) : end;
    any = true;
  }
  return last - first;
}

// Frames of streams with different rates are added as they are, so this sum cannot be turned into
// a time afterwards; SilenceMs does that stream by stream.
int64_t SilenceFrames(const host::SessionResult& r) {
  int64_t frames = 0;
  for (const host::StreamRecording& s : r.streams) frames += s.counts.underrunFrames;
  return frames;
}

// Each stream is converted at its own rate before adding: 441 frames at 44100 Hz and 480 at 48000
// Hz make 10 + 10 = 20 ms, while SilenceFrames gives 921.
double SilenceMs(const host::SessionResult& r) {
  double ms = 0;
  for (const host::StreamRecording& s : r.streams) ms += 1000 * Seconds(s.counts.underrunFrames, s);
  return ms;
}

// A report with nothing available yet is taken as the start of a rebuffer; later ones with more
// available are its progress and do not count.
uint32_t RebufferStarts(const host::SessionResult& r) {
  uint32_t starts = 0;
  for (const host::RebufferReport& report : r.rebuffers) {
    if (report.available == 0) ++starts;
  }
  return starts;
}

// `format` must hold exactly one conversion, for a double; the result is cut at 63 characters.
std::string Number(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The `chosen` flag in each item marks the source's preferred sub-stream, whereas
// PrintJsonSummary's top-level number is the one given in its facts. The codec name comes from
// VariantName's fixed set, so it needs no escaping.
std::string JsonSubStreams(const host::AsfSource& asf) {
  std::string json = "[";
  const std::vector<host::AsfSubStream>& subs = asf.subStreams();
  for (size_t i = 0; i < subs.size(); ++i) {
    char item[256];
    std::snprintf(item, sizeof item,
                  "%s{\"index\":%zu,\"formatTag\":%u,\"codec\":\"%s\",\"channels\":%u,"
                  "\"samplesPerSecond\":%" PRIu32 ",\"sourceBits\":%u,"
                  "\"avgBytesPerSecond\":%" PRIu32 ",\"bitRate\":%" PRIu32 ",\"chosen\":%s}",
                  i ? "," : "", i, subs[i].formatTag, VariantName(subs[i].formatTag),
                  subs[i].channels, subs[i].samplesPerSecond, VariantOf(subs[i]).sourceBits,
                  subs[i].avgBytesPerSecond,
                  subs[i].avgBytesPerSecond * 8, i == asf.preferredSubStream() ? "true" : "false");
    json += item;
  }
  return json + "]";
}

// The three keys are written even when a tag is empty, as an empty string.
std::string JsonTags(const MediaInfo& info) {
  return "{\"title\":" + JsonString(info.title) + ",\"artist\":" + JsonString(info.artist) +
         ",\"album\":" + JsonString(info.album) + "}";
}

std::string JsonStatistics(const host::SessionResult& r) {
  std::string json = "{";
  // Entries of other kinds are skipped, so the comma depends on whether anything follows the
  // opening brace, not on the entry's place in the list.
  for (const host::RegistryEntry& e : r.statistics) {
    if (e.kind == host::RegistryKind::Integer) {
      json += (json.size() > 1 ? "," : "") + JsonString(e.name) + ":" + std::to_string(e.integer);
    } else if (e.kind == host::RegistryKind::String) {
      json += (json.size() > 1 ? "," : "") + JsonString(e.name) + ":" +
              JsonString(e.text ? *e.text : "");
    }
  }
  return json + "}";
}

// Whether the renderer plays streams of this format tag at all: WMA v1
// and what is not WMA it refuses, whatever the stream's choice would be.
bool RendererTakes(uint16_t formatTag) { return formatTag >= 0x0161 && formatTag <= 0x0163; }

// `chosenText` follows the sub-stream at index `chosen`. With `sayUnplayable`, a sub-stream the
// renderer refuses gets its own wording, without a bit depth and without `chosenText`, even at
// that index. Rates are cut to whole kbit/s: 8005 bytes per second is 64040 bits, shown as 64.
void PrintSubStreams(const host::AsfSource& asf, size_t chosen, const char* chosenText,
                     std::FILE* out, bool sayUnplayable = false) {
  const std::vector<host::AsfSubStream>& subs = asf.subStreams();
  for (size_t i = 0; i < subs.size(); ++i) {
    if (sayUnplayable && !RendererTakes(subs[i].formatTag)) {
      std::fprintf(out,
                   "sub-stream   %zu: %s (0x%04X), %u ch, %" PRIu32 " Hz, %" PRIu32
                   " kbit/s (the renderer does not play it)\n",
                   i, VariantName(subs[i].formatTag), subs[i].formatTag, subs[i].channels,
                   subs[i].samplesPerSecond, subs[i].avgBytesPerSecond * 8 / 1000);
      continue;
    }
    // The depth is taken through VariantOf because Professional and Lossless streams can carry it
    // in their codec data, which then replaces the record's own field.
    std::fprintf(out,
                 "sub-stream   %zu: %s (0x%04X), %u ch, %" PRIu32 " Hz, %u-bit, %" PRIu32
                 " kbit/s%s\n",
                 i, VariantName(subs[i].formatTag), subs[i].formatTag, subs[i].channels,
                 subs[i].samplesPerSecond, VariantOf(subs[i]).sourceBits,
                 subs[i].avgBytesPerSecond * 8 / 1000, i == chosen ? chosenText : "");
  }
}

// The server as the summary names it: "127.0.0.1:8080, MMS over HTTP, live".
std::string ServerText(const host::NetworkInput& network, bool live) {
  std::string text = network.server();
  // A search from position 0 backwards can match only at the very start, so this tests for a
  // prefix.
  text += network.mms() ? ", MMS over HTTP" : network.url().rfind("https", 0) == 0 ? ", HTTPS" : ", HTTP";
  if (network.Seekable()) text += ", seekable";
  if (live) text += ", live";
  return text;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default:
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as a control
        // character without the cast.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The result and the source must be set; the network may be null, for an input that is a file, and
// its lines are then left out. In the packets line the loss is capped at the number delivered, so
// the unsigned subtraction cannot wrap.
void PrintSummary(const SummaryFacts& f, std::FILE* out) {
  const host::SessionResult& r = *f.result;
  std::fprintf(out, "input        %s\n", f.input.c_str());
  if (f.network != nullptr) {
    std::fprintf(out, "server       %s\n", ServerText(*f.network, f.asf->live()).c_str());
  }
  PrintSubStreams(*f.asf, f.chosen, " (chosen)", out);
  for (size_t i = 0; i < r.streams.size(); ++i) {
    const host::StreamRecording& s = r.streams[i];
    // `files` runs parallel to the streams but may be shorter; a missing or empty name means
    // nothing was written for that stream.
    const std::string file = i < f.files.size() && !f.files[i].empty() ? " -> " + f.files[i] : "";
    // A stream the renderer opened and left before it played anything (its
    // own choice of format, changed at the first packet) is no output.
    if (!s.format || (s.counts.framesPlayed == 0 && file.empty())) continue;
    // The 0.5 rounds the start to the nearest millisecond: frame 1000 at 44100 Hz is 22.68 ms and
    // gives 23, where the cast alone would give 22.
    std::fprintf(out, "output       %u ch, %" PRIu32 " Hz, %u bit%s: %.3f s from %s\n",
                 s.format->channels, s.format->samplesPerSecond, s.format->bitsPerSample,
                 file.c_str(), Seconds(s.counts.framesPlayed, s),
                 FormatTime(static_cast<uint64_t>(Seconds(s.startFrame, s) * 1000 + 0.5)).c_str());
  }
  const double rendered = RenderedSeconds(r);
  std::fprintf(out, "rendered     %.3f s, %" PRId64 " frames\n", rendered, FramesPlayed(r));
  std::fprintf(out, "writes       %" PRIu32 " (%" PRIu32 " refused and repaired)\n", r.writes,
               r.refusals);
  std::fprintf(out, "underruns    %" PRIu32 " (%" PRId64 " frames, %.1f ms of silence)\n",
               r.underruns, SilenceFrames(r), SilenceMs(r));
  std::fprintf(out, "dry notices  %" PRIu32 "\n", r.dryNotifications);
  std::fprintf(out, "rebuffers    %" PRIu32 " (%.1f s)\n", RebufferStarts(r), r.rebufferMs / 1000.0);
  // Every packet of the stream reaches the renderer, a lost one as a note
  // that it is lost: "90: 87 arrived, 3 lost".
  std::fprintf(out, "packets      %" PRIu32 ": %" PRIu32 " arrived, %" PRIu32 " lost, %" PRIu32
               " failed to decode\n",
               r.packetsDelivered, r.packetsDelivered - std::min(r.packetsLost, r.packetsDelivered),
               r.packetsLost, f.glitches);
  if (f.network != nullptr) {
    const host::NetworkWatch& watch = f.network->watch();
    std::fprintf(out, "network      %" PRIu32 " reconnect%s, %" PRIu32 " stall%s (%.1f s without data), "
                 "%" PRIu32 " gap%s\n",
                 f.network->reconnects(), f.network->reconnects() == 1 ? "" : "s", watch.stalls(),
                 watch.stalls() == 1 ? "" : "s", watch.stalledMs() / 1000.0, f.network->Gaps(),
                 f.network->Gaps() == 1 ? "" : "s");
  }
  // The speed is audio time over time taken, so 180 s rendered in 4.5 s is 40.0x; a time of 0
  // prints 0 instead of dividing.
  std::fprintf(out, "took         %.3f s (%.1fx real time)\n", f.seconds,
               f.seconds > 0 ? rendered / f.seconds : 0.0);
}

// The object is built in order and stays open until the last line adds its closing brace, so
// optional parts can be appended, each bringing its own leading comma.
void PrintJsonSummary(const SummaryFacts& f, std::FILE* out) {
  const host::SessionResult& r = *f.result;
  std::string json = "{\"input\":" + JsonString(f.input) + ",\"subStreams\":" +
                     JsonSubStreams(*f.asf) + ",\"chosen\":" + std::to_string(f.chosen);
  // Without media information both keys are absent, not null.
  if (f.info != nullptr) {
    json += ",\"tags\":" + JsonTags(*f.info) +
            ",\"durationMs\":" + std::to_string(f.info->durationMs);
  }
  json += ",\"outputs\":[";
  bool first = true;
  for (size_t i = 0; i < r.streams.size(); ++i) {
    const host::StreamRecording& s = r.streams[i];
    const bool written = i < f.files.size() && !f.files[i].empty();
    if (s.counts.framesPlayed == 0 && !written) continue;  // as in the text summary
    char item[256];
    // The item is left open so that the file name, whose length has no bound, can be added outside
    // the fixed buffer. A stream without a format can still get here, and is given 0 channels,
    // rate and seconds.
    std::snprintf(item, sizeof item,
                  "%s{\"channels\":%u,\"samplesPerSecond\":%" PRIu32 ",\"frames\":%" PRId64
                  ",\"seconds\":%.3f,\"startSeconds\":%.3f",
                  first ? "" : ",", s.format ? s.format->channels : 0,
                  s.format ? s.format->samplesPerSecond : 0, s.counts.framesPlayed,
                  Seconds(s.counts.framesPlayed, s), Seconds(s.startFrame, s));
    json += item;
    // Set only after an item is written: skipped streams must not leave a stray comma, which
    // testing the index would do.
    first = false;
    if (written) json += ",\"file\":" + JsonString(f.files[i]);
    json += "}";
  }
  char tail[640];
  const double rendered = RenderedSeconds(r);
  // This begins with the bracket that closes the outputs array opened above.
  std::snprintf(tail, sizeof tail,
                "],\"seconds\":%.3f,\"frames\":%" PRId64 ",\"writes\":%" PRIu32
                ",\"refusals\":%" PRIu32 ",\"underruns\":%" PRIu32 ",\"underrunFrames\":%" PRId64
                ",\"underrunMs\":%s,\"dryNotifications\":%" PRIu32 ",\"rebuffers\":%" PRIu32
                ",\"rebufferMs\":%" PRIu64
                ",\"packets\":%" PRIu32 ",\"packetsLost\":%" PRIu32 ",\"decodeFailures\":%" PRIu32
                ",\"secondsTaken\":%.3f,\"speed\":%.2f",
                rendered, FramesPlayed(r), r.writes, r.refusals, r.underruns, SilenceFrames(r),
                Number("%.1f", SilenceMs(r)).c_str(), r.dryNotifications, RebufferStarts(r),
                r.rebufferMs,
                r.packetsDelivered, r.packetsLost, f.glitches, f.seconds,
                f.seconds > 0 ? rendered / f.seconds : 0.0);
  json += tail;
  if (f.network != nullptr) {
    const host::NetworkWatch& watch = f.network->watch();
    json += ",\"server\":" + JsonString(f.network->server()) +
            ",\"live\":" + (f.asf->live() ? "true" : "false") +
            ",\"reconnects\":" + std::to_string(f.network->reconnects()) +
            ",\"stalls\":" + std::to_string(watch.stalls()) +
            ",\"stalledMs\":" + std::to_string(watch.stalledMs()) +
            ",\"gaps\":" + std::to_string(f.network->Gaps());
  }
  if (f.statistics) json += ",\"statistics\":" + JsonStatistics(r);
  std::fprintf(out, "%s}\n", json.c_str());
}

// Entries that are neither integers nor strings are passed over, as in JsonStatistics; strings are
// printed here without escaping.
void PrintStatistics(const host::SessionResult& r, std::FILE* out) {
  for (const host::RegistryEntry& e : r.statistics) {
    if (e.kind == host::RegistryKind::Integer) {
      std::fprintf(out, "stat         %s = %" PRIu32 "\n", e.name.c_str(), e.integer);
    } else if (e.kind == host::RegistryKind::String) {
      std::fprintf(out, "stat         %s = \"%s\"\n", e.name.c_str(),
                   e.text ? e.text->c_str() : "");
    }
  }
}

// A non-empty server name is what marks the input as a URL, in both forms.
void PrintListing(const std::string& input, const host::AsfSource& asf, const MediaInfo& info,
                  bool json, std::FILE* out) {
  if (json) {
    // A URL's listing names its server and whether it is live.
    const std::string server = info.server.empty() ? ""
                               : ",\"server\":" + JsonString(info.server) +
                                     ",\"live\":" + (info.live ? "true" : "false");
    std::fprintf(out, "{\"input\":%s%s,\"durationMs\":%" PRIu32 ",\"tags\":%s,\"subStreams\":%s}\n",
                 JsonString(input).c_str(), server.c_str(), info.durationMs,
                 JsonTags(info).c_str(), JsonSubStreams(asf).c_str());
    return;
  }
  std::fprintf(out, "input        %s\n", input.c_str());
  if (!info.server.empty()) {
    std::fprintf(out, "server       %s%s\n", info.server.c_str(), info.live ? " (live)" : "");
  }
  std::fprintf(out, "title        %s\n", info.title.c_str());
  std::fprintf(out, "artist       %s\n", info.artist.c_str());
  std::fprintf(out, "album        %s\n", info.album.c_str());
  // A duration of 0 means none is known: the text then says live or unknown, while the JSON form
  // keeps the 0.
  std::fprintf(out, "duration     %s\n",
               info.durationMs > 0 ? FormatTime(info.durationMs).c_str()
               : info.live         ? "live"
                                   : "unknown");
  PrintSubStreams(asf, asf.preferredSubStream(), " (the renderer's choice)", out, true);
}

}  // namespace kvx::play
