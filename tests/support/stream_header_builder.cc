// stream_header_builder.cc: the byte layouts of the WMA stream header's
// codec data (big-endian table, little-endian wave formats) and flags table.
#include "tests/support/stream_header_builder.h"

#include "host/objects/header_bytes.h"

namespace kvx {
namespace testing_support {
namespace {

using host::PutBe16;
using host::PutBe32;

// Key k names sub-stream k.
std::vector<uint16_t> DefaultKeys(size_t subStreams) {
  // For 3 sub-streams this gives 0, 1, 2; for none, an empty map.
  std::vector<uint16_t> keys;
  for (size_t i = 0; i < subStreams; ++i) keys.push_back(static_cast<uint16_t>(i));
  return keys;
}

}  // namespace

// extraSize changes only the declared size; the bytes passed on are still those of extra. A record
// can thus declare 40 extra bytes and carry 10.
std::vector<uint8_t> WaveFormatBytes(const WaveFormatSpec& spec) {
  std::vector<uint8_t> out;
  const host::WaveFormatFields fields{spec.tag,          spec.channels,       spec.rate,
                                      spec.averageBytes, spec.blockAlignment, spec.bits};
  host::AppendWaveFormat(out, fields, spec.extra.data(), spec.extra.size(),
                         spec.extraSize.value_or(static_cast<uint16_t>(spec.extra.size())));
  return out;
}

// The order of these calls sets the sub-stream index, shared with SubStreamBytes: the first record
// added is sub-stream 0.
StreamHeaderBuilder& StreamHeaderBuilder::SubStream(const WaveFormatSpec& spec) {
  records_.push_back(WaveFormatBytes(spec));
  return *this;
}
StreamHeaderBuilder& StreamHeaderBuilder::SubStreamBytes(std::vector<uint8_t> bytes) {
  records_.push_back(std::move(bytes));
  return *this;
}
// Also sets the length of the default flags table, which has one value per key.
StreamHeaderBuilder& StreamHeaderBuilder::Keys(std::vector<uint16_t> subStreamOfKey) {
  keys_ = std::move(subStreamOfKey);
  return *this;
}
StreamHeaderBuilder& StreamHeaderBuilder::DeclaredSubStreams(uint16_t count) {
  declaredSubStreams_ = count;
  return *this;
}
StreamHeaderBuilder& StreamHeaderBuilder::DeclaredKeys(uint16_t count) {
  declaredKeys_ = count;
  return *this;
}
// Wins over the records, keys and declared counts in OpaqueData. The default flags table still
// follows the keys and records.
StreamHeaderBuilder& StreamHeaderBuilder::RawOpaqueData(std::vector<uint8_t> bytes) {
  rawOpaque_ = std::move(bytes);
  return *this;
}
// Acts in Build alone, where it wins over raw bytes too; OpaqueData() still returns the table.
StreamHeaderBuilder& StreamHeaderBuilder::NoOpaqueData() {
  noOpaque_ = true;
  return *this;
}
StreamHeaderBuilder& StreamHeaderBuilder::AsfFlags(std::vector<uint16_t> values) {
  asfFlags_ = std::move(values);
  return *this;
}
StreamHeaderBuilder& StreamHeaderBuilder::RawAsfFlags(std::vector<uint8_t> bytes) {
  rawAsfFlags_ = std::move(bytes);
  return *this;
}
StreamHeaderBuilder& StreamHeaderBuilder::NoAsfFlags() {
  noAsfFlags_ = true;
  return *this;
}
StreamHeaderBuilder& StreamHeaderBuilder::Pcm(uint32_t channels, uint32_t bits, uint32_t rate) {
  UInt32("Channels", channels);
  UInt32("BitsPerSample", bits);
  return UInt32("SamplesPerSecond", rate);
}
// The index is appended in decimal, so sub-stream 1 gets "DRCPeakTarget1".
StreamHeaderBuilder& StreamHeaderBuilder::Drc(uint32_t subStream, uint32_t peakReference,
                                              uint32_t peakTarget, uint32_t averageReference,
                                              uint32_t averageTarget) {
  const std::string index = std::to_string(subStream);
  UInt32("DRCPeakReference" + index, peakReference);
  UInt32("DRCPeakTarget" + index, peakTarget);
  UInt32("DRCAverageReference" + index, averageReference);
  return UInt32("DRCAverageTarget" + index, averageTarget);
}
// Entries are kept in call order and a repeated name is not merged; Build sets each in turn.
StreamHeaderBuilder& StreamHeaderBuilder::UInt32(const std::string& name, uint32_t value) {
  numbers_.emplace_back(name, value);
  return *this;
}

// Layout: sub-stream count, key count, the keys, then each record behind its 32-bit length. The
// declared counts change only the two count fields, never how much follows. One default sub-stream
// gives 2 + 2 + 2 + 4 + 28 = 38 bytes.
std::vector<uint8_t> StreamHeaderBuilder::OpaqueData() const {
  if (rawOpaque_) return *rawOpaque_;
  const std::vector<uint16_t> keys = keys_.value_or(DefaultKeys(records_.size()));
  std::vector<uint8_t> out;
  PutBe16(out, declaredSubStreams_.value_or(static_cast<uint16_t>(records_.size())));
  PutBe16(out, declaredKeys_.value_or(static_cast<uint16_t>(keys.size())));
  for (uint16_t k : keys) PutBe16(out, k);
  for (const std::vector<uint8_t>& record : records_) {
    PutBe32(out, static_cast<uint32_t>(record.size()));
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

// Raw bytes win over AsfFlags values, and those over the default of zeros. Two keys with no values
// set give 00 02 00 00 00 00.
std::vector<uint8_t> StreamHeaderBuilder::AsfFlagsBytes() const {
  if (rawAsfFlags_) return *rawAsfFlags_;
  const std::vector<uint16_t> values =
      asfFlags_.value_or(std::vector<uint16_t>(keys_.value_or(DefaultKeys(records_.size())).size(), 0));
  std::vector<uint8_t> out;
  PutBe16(out, static_cast<uint16_t>(values.size()));
  for (uint16_t v : values) PutBe16(out, v);
  return out;
}

// Changes nothing in the builder and creates a new object each time, so one builder can make
// several headers.
ComRef<host::Values> StreamHeaderBuilder::Build() const {
  ComRef<host::Values> header = host::Values::Create();
  if (!noOpaque_) header->SetBuffer("OpaqueData", OpaqueData());
  if (!noAsfFlags_) header->SetBuffer("ASFFlags", AsfFlagsBytes());
  for (const auto& [name, value] : numbers_) header->SetUInt32(name, value);
  return header;
}

std::vector<uint8_t> PacketPayload(uint8_t sequence, uint8_t blocks, uint32_t blockBytes) {
  std::vector<uint8_t> payload;
  // Sequence 3 with 2 blocks gives 0x32. Each number keeps its low four bits, so sequence 19 is
  // also written as 3.
  payload.push_back(static_cast<uint8_t>((sequence & 0x0F) << 4 | (blocks & 0x0F)));
  // Uses the full block count, so it agrees with the framing byte up to 15 blocks. Sequence 3 with
  // 2 blocks of 64 bytes adds 128 bytes of 0xA3, 129 in all.
  payload.insert(payload.end(), static_cast<size_t>(blocks) * blockBytes,
                 static_cast<uint8_t>(0xA0 | (sequence & 0x0F)));
  return payload;
}

}  // namespace testing_support
}  // namespace kvx
