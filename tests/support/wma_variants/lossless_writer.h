// lossless_writer.h: WMA 9 Lossless streams made of uncompressed tiles.
//
// Every frame is one tile holding every channel's samples as they are (the
// format's raw-PCM tiles), and every codec packet holds one whole frame after
// its packet header, so no frame crosses a packet and a lost packet loses
// exactly one frame. The frames are as long as the rate gives (512 to 4096
// samples), halved until one fits a 16-bit packet size.
#ifndef KVX_TESTS_SUPPORT_WMA_VARIANTS_LOSSLESS_WRITER_H_
#define KVX_TESTS_SUPPORT_WMA_VARIANTS_LOSSLESS_WRITER_H_

#include <cstdint>
#include <vector>

#include "tests/support/wma_variants/variant_stream.h"

namespace kvx::fixtures {

// `samples` interleaved, `channels` per frame, each within `bits` (16 or 24)
// signed bits. Channels 1 to 8.
VariantStream WriteLossless(uint32_t rate, int channels, int bits,
                            const std::vector<int32_t>& samples);

}  // namespace kvx::fixtures

#endif  // KVX_TESTS_SUPPORT_WMA_VARIANTS_LOSSLESS_WRITER_H_
