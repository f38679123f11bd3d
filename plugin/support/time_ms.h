// time_ms.h: times on the plug-in's time line: unsigned 32-bit milliseconds
// that may wrap, with one value meaning "none".
//
// Two times are compared by their signed 32-bit difference, never with `<`,
// so that comparisons survive the wrap after about 49.7 days.
#ifndef KVX_PLUGIN_SUPPORT_TIME_MS_H_
#define KVX_PLUGIN_SUPPORT_TIME_MS_H_

#include <cstdint>

namespace kvx {

// The empty value of a time field.
constexpr uint32_t kNoTime = 0xFFFFFFFFu;

// How far two times may differ and still be taken as the same instant.
// Block and packet times are rounded to whole milliseconds, each block on
// its own, so the end of one block and the start of the next can disagree by
// a few ms with no audio missing or repeated. The same rule decides whether
// a block continues the previous one, whether a gap before a packet is real,
// whether a new sub-stream overlaps what the previous one delivered, and
// whether the device has played past the written audio.
constexpr int32_t kRoundingToleranceMs = 5;

// a - b as a signed 32-bit difference.
constexpr int32_t TimeDiff(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b);
}

// True when time a comes before time b.
constexpr bool IsBefore(uint32_t a, uint32_t b) { return TimeDiff(a, b) < 0; }

}  // namespace kvx

#endif  // KVX_PLUGIN_SUPPORT_TIME_MS_H_
