// refusal.cc: why a stream could not be played, in the user's terms.
#include "tools/kvx-play/refusal.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "contract/result.h"
#include "host/loader/renderer_plugin.h"
#include "tools/kvx-play/stream_variant.h"

namespace kvx::play {
namespace {

// Turns a failed session into one line for the user. The result code is looked at first, then the
// opening words of the session's error text, which pick the branch. For a refused header, the
// sub-streams' format records are checked in file order and the first problem found is the answer.
// Nothing is kept between calls.
std::string Text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Text(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  // Cuts longer text to 255 characters and the closing null, so text of unbounded length is joined
  // on outside this call.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// The extra bytes after the fixed part of a format record: its codec data.
uint16_t ExtraSize(const host::AsfSubStream& sub) {
  // Little-endian: bytes 0x0A 0x00 at offsets 16 and 17 give 10. A record too short to hold the
  // field counts as having no codec data.
  return sub.waveFormat.size() >= 18 ? static_cast<uint16_t>(sub.waveFormat[16] |
                                                              sub.waveFormat[17] << 8)
                                     : 0;
}

}  // namespace

// The checks run from the general to the particular, and the first that fails gives the text.
std::string FormatProblem(const host::AsfSubStream& sub, size_t index) {
  const uint16_t tag = sub.formatTag;
  if (tag == 0x0160) {
    return Text("sub-stream %zu is WMA v1 (format tag 0x0160), which the renderer does not play",
                index);
  }
  if (tag < 0x0160 || tag > 0x0163) {
    return Text("sub-stream %zu has format tag 0x%04X, which is not Windows Media Audio "
                "(the renderer plays 0x0161, 0x0162 and 0x0163)", index, tag);
  }
  if (sub.avgBytesPerSecond == 0) {
    return Text("sub-stream %zu gives 0 average bytes per second, which no stream has: its format "
                "record is damaged", index);
  }
  const StreamVariant variant = VariantOf(sub);
  const std::string what = Text("sub-stream %zu is ", index) + VariantText(variant);
  if ((tag == 0x0162 || tag == 0x0163) && ExtraSize(sub) < 18) {
    return what + Text(", but its codec data is %u bytes, fewer than the 18 that format needs",
                       ExtraSize(sub));
  }
  const std::string limit = DecoderLimitProblem(variant);
  if (!limit.empty()) return what + ": " + limit;
  if (tag == 0x0161 && (ExtraSize(sub) < 10 || sub.blockAlign == 0)) {
    return Text("sub-stream %zu has a damaged format record (its codec data or block size is "
                "missing)", index);
  }
  // These two tags end here at the latest, so an empty answer is possible only for 0x0161.
  if (tag == 0x0162 || tag == 0x0163) {
    return what + ", and the decoder library could not open it with the codec data it has";
  }
  return "";
}

std::string ExplainFailure(const host::SessionResult& result, const host::AsfSource& asf,
                           const std::string& codecDir) {
  if (result.result == kMissingComponent) return host::ExplainMissingDecoder(codecDir);
  const std::string refused = "the renderer refused the stream header";
  // The match depends on the session's exact wording: if that changes, the raw error is shown
  // instead.
  if (result.error.compare(0, refused.size(), refused) == 0) {
    for (size_t i = 0; i < asf.subStreams().size(); ++i) {
      std::string problem = FormatProblem(asf.subStreams()[i], i);
      if (!problem.empty()) return problem;
    }
    return "the renderer refused the stream's format records";
  }
  const std::string seek = "the source cannot seek to ";
  if (result.error.compare(0, seek.size(), seek) == 0) {
    // Keeps what stands between the prefix and the first colon: with 26 characters of prefix and a
    // colon at 33, the 7 between. Without a colon, the rest of the text is taken.
    return "cannot seek to " + result.error.substr(seek.size(), result.error.find(':') -
                                                                   seek.size()) +
           ": the file does not reach there or cannot be read there (cut short or damaged)";
  }
  // The source says why it could not read on (a server given up, a drop
  // that could not be resumed), in words of its own after the input's name.
  const std::string read = "the source failed to read a packet";
  if (result.error.compare(0, read.size(), read) == 0 && !asf.error().empty()) {
    const std::string& why = asf.error();
    const std::string::size_type colon = why.find(": ");
    return colon == std::string::npos ? why : why.substr(colon + 2);
  }
  if (!result.error.empty()) return result.error;
  // ResultName can give null, which must not be joined to a string.
  return std::string("the renderer failed the stream (") +
         (ResultName(result.result) ? ResultName(result.result) : "unknown result") + ")";
}

}  // namespace kvx::play
