// pro_writer.h: WMA 9 Professional streams of one steady tone per channel.
//
// Every frame is one subframe per channel of the frame's whole length, with
// flat scale factors and one nonzero spectral line per channel (a line of
// its own in each channel, so that a channel that moves shows), its sign
// turned from frame to frame so that the overlapping transforms add up to a
// steady tone; every codec packet holds one frame. The decoder throws away
// its first frame and never gives out the half block it holds at the end,
// so the stream has one frame more than the samples need and the last one
// is trimmed to the length asked for.
#ifndef KVX_TESTS_SUPPORT_WMA_VARIANTS_PRO_WRITER_H_
#define KVX_TESTS_SUPPORT_WMA_VARIANTS_PRO_WRITER_H_

#include <cstddef>
#include <cstdint>

#include "tests/support/wma_variants/variant_stream.h"

namespace kvx::fixtures {

// `frames` sample frames of `channels` (1 to 8) at `rate`, with `bits` (16
// or 24) in the header and the codec data.
VariantStream WritePro(uint32_t rate, int channels, int bits, size_t frames);

// The spectral line of channel `channel` (its tone is at (line + 0.5) x
// rate / (2 x samples per frame) Hz).
inline int ProToneLine(int channel) { return 10 + 6 * channel; }

}  // namespace kvx::fixtures

#endif  // KVX_TESTS_SUPPORT_WMA_VARIANTS_PRO_WRITER_H_
