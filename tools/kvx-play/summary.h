// summary.h: what kvx-play tells its user after a render: the summary as
// text or as one JSON object (with the renderer's statistics inside it
// when asked for), and the statistics as text. The line shown while it
// plays is status_line.h's.
#ifndef KVX_TOOLS_KVX_PLAY_SUMMARY_H_
#define KVX_TOOLS_KVX_PLAY_SUMMARY_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/session/session_result.h"
#include "host/source/asf_source.h"
#include "host/source/network_input.h"
#include "tools/kvx-play/media_info.h"

namespace kvx::play {

struct SummaryFacts {
  std::string input;
  const host::AsfSource* asf = nullptr;
  const MediaInfo* info = nullptr;
  size_t chosen = 0;  // the sub-stream played first
  const host::SessionResult* result = nullptr;
  double seconds = 0;      // wall-clock time the render took
  uint32_t glitches = 0;   // codec blocks the decoder dropped
  uint32_t lost = 0;       // packets lost on purpose (--loss)
  // A URL's input: its reconnects and stalls; null for a file.
  const host::NetworkInput* network = nullptr;
  // The file each audio stream was written to, by stream index; empty for
  // a stream that wrote none.
  std::vector<std::string> files;
  bool statistics = false;  // the JSON object carries the statistics
};

void PrintSummary(const SummaryFacts& facts, std::FILE* out);
void PrintJsonSummary(const SummaryFacts& facts, std::FILE* out);
// Every statistic the renderer published, as the registry held it just
// before the renderer went.
void PrintStatistics(const host::SessionResult& result, std::FILE* out);

// The file's streams and tags, for --list, as text or JSON.
void PrintListing(const std::string& input, const host::AsfSource& asf, const MediaInfo& info,
                  bool json, std::FILE* out);

// A string as a JSON string literal.
std::string JsonString(const std::string& text);

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_SUMMARY_H_
