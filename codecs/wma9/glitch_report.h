// glitch_report.h: how the decoder library tells the host that it dropped a
// damaged codec block. The renderer treats the failed call as a glitch (it
// drops that packet and goes on), so the host would not otherwise learn of
// it: the decoder reports each one to the host context's IErrorMessages with
// the contract's code kReportCodeDroppedBlock, which a player counts for its
// summary. The text and level below are this library's own.
#ifndef KVX_CODECS_WMA9_GLITCH_REPORT_H_
#define KVX_CODECS_WMA9_GLITCH_REPORT_H_

#include <cstdint>

namespace kvx {

// The text of the report, and its level (a warning: above the renderer's
// debug levels 5 and 6).
constexpr char kCorruptBlockReport[] = "wma9: dropped a codec block that failed to decode";
constexpr uint32_t kGlitchReportLevel = 3;

}  // namespace kvx

#endif  // KVX_CODECS_WMA9_GLITCH_REPORT_H_
