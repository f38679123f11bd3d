// clock.h: NowMilliseconds, the wall clock in wrapping milliseconds.
//
// Only the "tick" field of the renderer's write trace reads it, so nothing
// depends on it being monotonic. Safe on any thread.
#ifndef KVX_PLUGIN_SUPPORT_CLOCK_H_
#define KVX_PLUGIN_SUPPORT_CLOCK_H_

#include <cstdint>

namespace kvx {

// Seconds x 1000 + microseconds / 1000 of the wall clock, as an unsigned
// 32-bit value that wraps about every 49.7 days.
uint32_t NowMilliseconds();

}  // namespace kvx

#endif  // KVX_PLUGIN_SUPPORT_CLOCK_H_
