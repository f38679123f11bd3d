// byte_order.h: readers of big- and little-endian integers that refuse to
// read past the end of their input.
//
// The big-endian readers serve the sub-stream table of the stream's codec
// data; the cursor readers walk the little-endian wave-format records inside
// it. Each returns kOk, or kFail for a missing pointer or too few bytes, and
// then writes nothing: no out value, and a cursor and count left where they
// were. No state; safe on any thread.
#ifndef KVX_PLUGIN_SUPPORT_BYTE_ORDER_H_
#define KVX_PLUGIN_SUPPORT_BYTE_ORDER_H_

#include <cstdint>

#include "contract/result.h"

namespace kvx {

// Read the value at `bytes`, most significant byte first; `available` is how
// many bytes may be read there.
[[nodiscard]] Result ReadBigEndian32(const uint8_t* bytes, uint32_t available, uint32_t* out);
[[nodiscard]] Result ReadBigEndian16(const uint8_t* bytes, uint32_t available, uint16_t* out);

// The same, least significant byte first.
[[nodiscard]] Result ReadLittleEndian32(const uint8_t* bytes, uint32_t available, uint32_t* out);
[[nodiscard]] Result ReadLittleEndian16(const uint8_t* bytes, uint32_t available, uint16_t* out);

// Read a little-endian value at *cursor, where *remaining bytes are left; on
// success move the cursor past it and lower *remaining by its size.
[[nodiscard]] Result TakeLittleEndian32(const uint8_t** cursor, uint32_t* remaining, uint32_t* out);
[[nodiscard]] Result TakeLittleEndian16(const uint8_t** cursor, uint32_t* remaining, uint16_t* out);

}  // namespace kvx

#endif  // KVX_PLUGIN_SUPPORT_BYTE_ORDER_H_
