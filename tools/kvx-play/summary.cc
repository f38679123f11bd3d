// summary.cc: kvx-play's report of a render.
#include "tools/kvx-play/summary.h"

#include <algorithm>
#include <cinttypes>

namespace kvx::play {
namespace {

const char* TagName(uint16_t tag) {
  switch (tag) {
    case 0x0160: return "WMA v1";
    case 0x0161: return "WMA 9";
    case 0x0162: return "WMA 9 Professional";
    case 0x0163: return "WMA 9 Lossless";
    default: return "unknown";
  }
}

// Frames played by every stream, silence included.
int64_t FramesPlayed(const host::SessionResult& r) {
  int64_t frames = 0;
  for (const host::StreamRecording& s : r.streams) frames += s.counts.framesPlayed;
  return frames;
}

double DurationSeconds(const host::SessionResult& r) {
  double seconds = 0;
  for (const host::StreamRecording& s : r.streams) {
    if (s.format && s.format->samplesPerSecond != 0) {
      seconds += static_cast<double>(s.counts.framesPlayed) / s.format->samplesPerSecond;
    }
  }
  return seconds;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default:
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

uint32_t RebufferStarts(const host::SessionResult& r) {
  uint32_t starts = 0;
  for (const host::RebufferReport& report : r.rebuffers) {
    if (report.available == 0) ++starts;
  }
  return starts;
}

}  // namespace

void PrintSummary(const SummaryFacts& f, std::FILE* out) {
  const host::SessionResult& r = *f.result;
  std::fprintf(out, "input        %s\n", f.input.c_str());
  const std::vector<host::AsfSubStream>& subs = f.asf->subStreams();
  for (size_t i = 0; i < subs.size(); ++i) {
    std::fprintf(out, "sub-stream   %zu: %s (0x%04X), %u ch, %" PRIu32 " Hz, %" PRIu32 " kbit/s%s\n",
                 i, TagName(subs[i].formatTag), subs[i].formatTag, subs[i].channels,
                 subs[i].samplesPerSecond, subs[i].avgBytesPerSecond * 8 / 1000,
                 i == f.chosen ? " (chosen)" : "");
  }
  for (size_t i = 0; i < r.streams.size(); ++i) {
    if (!r.streams[i].format) continue;
    const PcmFormat& pcm = *r.streams[i].format;
    std::fprintf(out, "output       %u ch, %" PRIu32 " Hz, %u bit%s\n", pcm.channels,
                 pcm.samplesPerSecond, pcm.bitsPerSample,
                 i < f.written.size() ? (" -> " + f.written[i]).c_str() : "");
  }
  const double duration = DurationSeconds(r);
  std::fprintf(out, "rendered     %.3f s, %" PRId64 " frames\n", duration, FramesPlayed(r));
  std::fprintf(out, "writes       %" PRIu32 " (%" PRIu32 " refused and repaired)\n", r.writes,
               r.refusals);
  std::fprintf(out, "underruns    %" PRIu32 " (%" PRIu64 " ms of silence)\n", r.underruns,
               r.underrunMs);
  std::fprintf(out, "dry notices  %" PRIu32 "\n", r.dryNotifications);
  std::fprintf(out, "rebuffers    %" PRIu32 "\n", RebufferStarts(r));
  std::fprintf(out, "packets      %" PRIu32 " delivered, %" PRIu32 " lost, %" PRIu32
               " failed to decode\n",
               r.packetsDelivered, r.packetsLost, f.glitches);
  std::fprintf(out, "took         %.3f s (%.1fx real time)\n", f.seconds,
               f.seconds > 0 ? duration / f.seconds : 0.0);
}

void PrintJsonSummary(const SummaryFacts& f, std::FILE* out) {
  const host::SessionResult& r = *f.result;
  std::string json = "{\"input\":" + JsonString(f.input) + ",\"subStreams\":[";
  const std::vector<host::AsfSubStream>& subs = f.asf->subStreams();
  for (size_t i = 0; i < subs.size(); ++i) {
    char item[200];
    std::snprintf(item, sizeof item,
                  "%s{\"formatTag\":%u,\"channels\":%u,\"samplesPerSecond\":%" PRIu32
                  ",\"avgBytesPerSecond\":%" PRIu32 "}",
                  i ? "," : "", subs[i].formatTag, subs[i].channels, subs[i].samplesPerSecond,
                  subs[i].avgBytesPerSecond);
    json += item;
  }
  json += "],\"chosen\":" + std::to_string(f.chosen) + ",\"outputs\":[";
  for (size_t i = 0; i < r.streams.size(); ++i) {
    const host::StreamRecording& s = r.streams[i];
    char item[200];
    std::snprintf(item, sizeof item,
                  "%s{\"channels\":%u,\"samplesPerSecond\":%" PRIu32 ",\"frames\":%" PRId64,
                  i ? "," : "", s.format ? s.format->channels : 0,
                  s.format ? s.format->samplesPerSecond : 0, s.counts.framesPlayed);
    json += item;
    if (i < f.written.size()) json += ",\"file\":" + JsonString(f.written[i]);
    json += "}";
  }
  char tail[512];
  std::snprintf(tail, sizeof tail,
                "],\"seconds\":%.3f,\"frames\":%" PRId64 ",\"writes\":%" PRIu32
                ",\"refusals\":%" PRIu32 ",\"underruns\":%" PRIu32 ",\"underrunMs\":%" PRIu64
                ",\"dryNotifications\":%" PRIu32 ",\"rebuffers\":%" PRIu32
                ",\"packets\":%" PRIu32 ",\"packetsLost\":%" PRIu32 ",\"decodeFailures\":%" PRIu32
                ",\"secondsTaken\":%.3f,\"speed\":%.2f}",
                DurationSeconds(r), FramesPlayed(r), r.writes, r.refusals, r.underruns,
                r.underrunMs, r.dryNotifications, RebufferStarts(r), r.packetsDelivered,
                r.packetsLost, f.glitches, f.seconds,
                f.seconds > 0 ? DurationSeconds(r) / f.seconds : 0.0);
  json += tail;
  std::fprintf(out, "%s\n", json.c_str());
}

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

void ProgressBar::Show(uint64_t positionMs) {
  if (!enabled_) return;
  const uint64_t seconds = positionMs / 1000;
  const int percent =
      durationMs_ > 0 ? static_cast<int>(std::min<uint64_t>(100, positionMs * 100 / durationMs_)) : -1;
  if (percent == lastPercent_ && seconds == lastSeconds_) return;
  lastPercent_ = percent;
  lastSeconds_ = seconds;
  constexpr int kWidth = 40;
  char bar[kWidth + 1];
  const int filled = percent < 0 ? 0 : percent * kWidth / 100;
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = '\0';
  std::fprintf(stderr, "\r[%s] %3d%% %" PRIu64 ":%02" PRIu64, bar, percent < 0 ? 0 : percent,
               seconds / 60, seconds % 60);
  std::fflush(stderr);
}

void ProgressBar::Finish() {
  if (enabled_ && lastPercent_ != -1) std::fputs("\n", stderr);
}

}  // namespace kvx::play
