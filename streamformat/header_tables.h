// header_tables.h: the two tables of a WMA stream header, big-endian.
//
// "OpaqueData", the sub-stream table: the number of sub-streams N, the number
// of substream keys K, for each key the index of the sub-stream it names,
// then for each sub-stream a 4-byte length and its wave format record
// (streamformat/wave_format.h).
// "ASFFlags": the count K, then one value per substream key (a host gives the
// ASF stream number of the key's sub-stream).
//
// The writers build a table from what they are given, counts included, so
// that a test can write a table that disagrees with itself; the offsets are
// for readers, which check each count against the bytes there. Plain
// functions without state: any thread.
#ifndef KVX_STREAMFORMAT_HEADER_TABLES_H_
#define KVX_STREAMFORMAT_HEADER_TABLES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "streamformat/byte_layout.h"

namespace kvx {

// Where the sub-stream table's key count and its keys start.
constexpr uint32_t kSubStreamTableKeyCountOffset = 2;
constexpr uint32_t kSubStreamTableKeysOffset = 4;
// Where the ASFFlags table's values start, after its count.
constexpr uint32_t kAsfFlagsValuesOffset = 2;

// The keys of a header that gives each of `subStreams` sub-streams one key:
// key k names sub-stream k.
inline std::vector<uint16_t> KeysInOrder(size_t subStreams) {
  std::vector<uint16_t> keys;
  for (size_t k = 0; k < subStreams; ++k) keys.push_back(static_cast<uint16_t>(k));
  return keys;
}

// Starts a sub-stream table in `out`: the two counts as given and the
// sub-stream of each key; the records follow with AppendSubStreamRecord.
inline void AppendSubStreamTableHead(std::vector<uint8_t>& out, uint16_t subStreamCount,
                                     uint16_t keyCount,
                                     const std::vector<uint16_t>& subStreamOfKey) {
  PutBigEndian16(out, subStreamCount);
  PutBigEndian16(out, keyCount);
  for (uint16_t subStream : subStreamOfKey) PutBigEndian16(out, subStream);
}

// Appends one sub-stream's record to the table, after its length.
inline void AppendSubStreamRecord(std::vector<uint8_t>& out, const std::vector<uint8_t>& record) {
  PutBigEndian32(out, static_cast<uint32_t>(record.size()));
  out.insert(out.end(), record.begin(), record.end());
}

// The ASFFlags table of these values, one per key.
inline std::vector<uint8_t> AsfFlagsTable(const std::vector<uint16_t>& values) {
  std::vector<uint8_t> out;
  PutBigEndian16(out, static_cast<uint32_t>(values.size()));
  for (uint16_t value : values) PutBigEndian16(out, value);
  return out;
}

}  // namespace kvx

#endif  // KVX_STREAMFORMAT_HEADER_TABLES_H_
