// stream_header_builder.h: builds WMA stream headers for the tests, so that a
// case reads as data: the sub-stream table ("OpaqueData") with its key map
// and wave formats, the "ASFFlags" table, the PCM properties and the
// dynamic-range values per sub-stream.
//
// By default a header has the sub-streams added, key k naming sub-stream k
// (one key per sub-stream) and an "ASFFlags" table of one value per key.
// Every piece can be replaced by raw bytes for the malformed cases.
#ifndef KVX_TESTS_SUPPORT_STREAM_HEADER_BUILDER_H_
#define KVX_TESTS_SUPPORT_STREAM_HEADER_BUILDER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contract/com_ref.h"
#include "host/objects/values.h"
#include "streamformat/wave_format.h"

namespace kvx {
namespace testing_support {

// One wave format record for a test: by default WMA 9, stereo, 8000 Hz.
// The record's extra size is `declaredExtraSize` when set, else the size of
// `extra` (the base's extraSize is not used).
struct TestWaveFormat : WaveFormat {
  TestWaveFormat();
  std::vector<uint8_t> extra = std::vector<uint8_t>(10, 0);
  std::optional<uint16_t> declaredExtraSize;
};

// The little-endian record: 18 bytes and the extra data.
std::vector<uint8_t> WaveFormatBytes(const TestWaveFormat& format);

class StreamHeaderBuilder {
 public:
  // Adds a sub-stream with this wave format.
  StreamHeaderBuilder& SubStream(const TestWaveFormat& format);
  // Adds a sub-stream record holding exactly these bytes.
  StreamHeaderBuilder& SubStreamBytes(std::vector<uint8_t> bytes);
  // The key map: the sub-stream index of each substream key.
  StreamHeaderBuilder& Keys(std::vector<uint16_t> subStreamOfKey);
  // The sub-stream count written at the start of the table, in place of the
  // number of records added.
  StreamHeaderBuilder& DeclaredSubStreams(uint16_t count);
  // The key count written in the table, in place of the number of keys.
  StreamHeaderBuilder& DeclaredKeys(uint16_t count);
  // Replaces the whole "OpaqueData" property with these bytes.
  StreamHeaderBuilder& RawOpaqueData(std::vector<uint8_t> bytes);
  // Leaves "OpaqueData" out.
  StreamHeaderBuilder& NoOpaqueData();
  // The "ASFFlags" values (the count is their number).
  StreamHeaderBuilder& AsfFlags(std::vector<uint16_t> values);
  StreamHeaderBuilder& RawAsfFlags(std::vector<uint8_t> bytes);
  StreamHeaderBuilder& NoAsfFlags();
  // "Channels", "BitsPerSample", "SamplesPerSecond".
  StreamHeaderBuilder& Pcm(uint32_t channels, uint32_t bits, uint32_t rate);
  // The four dynamic-range values of one sub-stream, under the names with
  // its index appended.
  StreamHeaderBuilder& Drc(uint32_t subStream, uint32_t peakReference, uint32_t peakTarget,
                           uint32_t averageReference, uint32_t averageTarget);
  StreamHeaderBuilder& UInt32(const std::string& name, uint32_t value);

  // The "OpaqueData" bytes as they will be stored.
  std::vector<uint8_t> OpaqueData() const;
  std::vector<uint8_t> AsfFlagsBytes() const;
  ComRef<host::Values> Build() const;

 private:
  std::vector<std::vector<uint8_t>> records_;
  std::optional<std::vector<uint16_t>> keys_;
  std::optional<uint16_t> declaredSubStreams_;
  std::optional<uint16_t> declaredKeys_;
  std::optional<std::vector<uint8_t>> rawOpaque_;
  bool noOpaque_ = false;
  std::optional<std::vector<uint16_t>> asfFlags_;
  std::optional<std::vector<uint8_t>> rawAsfFlags_;
  bool noAsfFlags_ = false;
  std::vector<std::pair<std::string, uint32_t>> numbers_;
};

// A packet payload: the framing byte (sequence number and block count),
// then `blocks` blocks of `blockBytes` bytes, each byte tagged with the
// sequence number so that a recording of decoder input can be traced back.
std::vector<uint8_t> PacketPayload(uint8_t sequence, uint8_t blocks, uint32_t blockBytes);

}  // namespace testing_support
}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_STREAM_HEADER_BUILDER_H_
