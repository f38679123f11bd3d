// byte_order.cc: bounded big- and little-endian readers.
#include "plugin/support/byte_order.h"

#include <cstddef>

namespace kvx {
namespace {

enum class Order { kBigEndian, kLittleEndian };

// Reads a Value of its size at `bytes`, refusing when fewer are available.
template <class Value, Order order>
Result Read(const uint8_t* bytes, uint32_t available, Value* out) {
  if (bytes == nullptr || out == nullptr || available < sizeof(Value)) return kFail;
  uint32_t value = 0;
  for (size_t i = 0; i < sizeof(Value); ++i) {
    // Most significant byte first: the first byte, or the last one.
    const size_t at = order == Order::kBigEndian ? i : sizeof(Value) - 1 - i;
    value = value << 8 | bytes[at];
  }
  *out = static_cast<Value>(value);
  return kOk;
}

// A take is a little-endian read at the cursor that moves the cursor only
// when it worked.
template <class Value>
Result Take(const uint8_t** cursor, uint32_t* remaining, Value* out) {
  if (cursor == nullptr || remaining == nullptr) return kFail;
  if (Result rc = Read<Value, Order::kLittleEndian>(*cursor, *remaining, out); Failed(rc)) {
    return rc;
  }
  *cursor += sizeof(Value);
  *remaining -= sizeof(Value);
  return kOk;
}

}  // namespace

Result ReadBigEndian32(const uint8_t* bytes, uint32_t available, uint32_t* out) {
  return Read<uint32_t, Order::kBigEndian>(bytes, available, out);
}

Result ReadBigEndian16(const uint8_t* bytes, uint32_t available, uint16_t* out) {
  return Read<uint16_t, Order::kBigEndian>(bytes, available, out);
}

Result ReadLittleEndian32(const uint8_t* bytes, uint32_t available, uint32_t* out) {
  return Read<uint32_t, Order::kLittleEndian>(bytes, available, out);
}

Result ReadLittleEndian16(const uint8_t* bytes, uint32_t available, uint16_t* out) {
  return Read<uint16_t, Order::kLittleEndian>(bytes, available, out);
}

Result TakeLittleEndian32(const uint8_t** cursor, uint32_t* remaining, uint32_t* out) {
  return Take(cursor, remaining, out);
}

Result TakeLittleEndian16(const uint8_t** cursor, uint32_t* remaining, uint16_t* out) {
  return Take(cursor, remaining, out);
}

}  // namespace kvx
