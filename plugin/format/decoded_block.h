// decoded_block.h: DecodedBlock, one block of decoded PCM on its way from
// the format to the audio stream.
//
// The block holds its buffer from the moment the format makes it until the
// renderer has written it (or dropped it); the contract's AudioData record
// is made from it only for the audio stream's Write call, which borrows the
// buffer. Lives in the renderer's pump, under the renderer's lock.
#ifndef KVX_PLUGIN_FORMAT_DECODED_BLOCK_H_
#define KVX_PLUGIN_FORMAT_DECODED_BLOCK_H_

#include <cstdint>

#include "contract/com_ref.h"
#include "contract/interfaces.h"

namespace kvx {

struct DecodedBlock {
  ComRef<IBuffer> buffer;  // the PCM bytes; empty when there is no block
  uint32_t time = 0;       // when the first frame plays, ms

  // Bytes of PCM held; 0 with no buffer.
  uint32_t Size() const { return buffer ? buffer->Size() : 0; }
};

}  // namespace kvx

#endif  // KVX_PLUGIN_FORMAT_DECODED_BLOCK_H_
