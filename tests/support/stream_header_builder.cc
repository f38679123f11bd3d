// stream_header_builder.cc: stream headers for the tests, written with the
// stream format's own writers (streamformat/).
#include "tests/support/stream_header_builder.h"

#include "streamformat/header_names.h"
#include "streamformat/header_tables.h"
#include "streamformat/packet_framing.h"

namespace kvx {
namespace testing_support {

// Gathers the pieces of a stream header and encodes them only when asked. The setters just record
// what they are given and return the builder so that calls chain; sub-stream records are kept in
// call order, which gives them their indexes. Build turns that state into a property set, taking
// the two tables from OpaqueData and AsfFlagsBytes. Defaults are worked out at that point, so a
// key map or declared count may be set before or after the sub-streams it concerns.
TestWaveFormat::TestWaveFormat() {
  formatTag = kWaveTagWma9;
  channels = 2;
  samplesPerSecond = 8000;
  avgBytesPerSecond = 2000;
  blockAlign = 64;
  bitsPerSample = 16;
}

// Copies the base part, so the caller's format keeps its own extraSize. A declared size changes
// only the field: with 10 extra bytes and 20 declared, the record says 20 while 10 bytes are
// handed over.
std::vector<uint8_t> WaveFormatBytes(const TestWaveFormat& format) {
  WaveFormat record = format;
  record.extraSize = format.declaredExtraSize.value_or(static_cast<uint16_t>(format.extra.size()));
  std::vector<uint8_t> out;
  AppendWaveFormat(out, record, format.extra.data(), format.extra.size());
  return out;
}

StreamHeaderBuilder& StreamHeaderBuilder::SubStream(const TestWaveFormat& format) {
  records_.push_back(WaveFormatBytes(format));
  return *this;
}
StreamHeaderBuilder& StreamHeaderBuilder::SubStreamBytes(std::vector<uint8_t> bytes) {
  records_.push_back(std::move(bytes));
  return *this;
}
// Replaces any earlier map. An empty map still counts as set, so it gives no keys rather than the
// default ones.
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
StreamHeaderBuilder& StreamHeaderBuilder::RawOpaqueData(std::vector<uint8_t> bytes) {
  rawOpaque_ = std::move(bytes);
  return *this;
}
// Wins over RawOpaqueData in Build, whichever was called first; OpaqueData itself ignores it.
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
  UInt32(kHeaderChannels, channels);
  UInt32(kHeaderBitsPerSample, bits);
  return UInt32(kHeaderSamplesPerSecond, rate);
}
StreamHeaderBuilder& StreamHeaderBuilder::Drc(uint32_t subStream, uint32_t peakReference,
                                              uint32_t peakTarget, uint32_t averageReference,
                                              uint32_t averageTarget) {
  const std::string index = std::to_string(subStream);
  // The order must match kHeaderDrcNames, since the loop pairs names and values by position.
  const uint32_t values[kHeaderDrcNameCount] = {peakReference, peakTarget, averageReference,
                                                averageTarget};
  for (unsigned d = 0; d < kHeaderDrcNameCount; ++d) UInt32(kHeaderDrcNames[d] + index, values[d]);
  return *this;
}
StreamHeaderBuilder& StreamHeaderBuilder::UInt32(const std::string& name, uint32_t value) {
  numbers_.emplace_back(name, value);
  return *this;
}

std::vector<uint8_t> StreamHeaderBuilder::OpaqueData() const {
  if (rawOpaque_) return *rawOpaque_;
  const std::vector<uint16_t> keys = keys_.value_or(KeysInOrder(records_.size()));
  std::vector<uint8_t> out;
  // Declared counts replace only the numbers written; the keys and records passed on stay as
  // added.
  const uint16_t subStreams = declaredSubStreams_.value_or(static_cast<uint16_t>(records_.size()));
  AppendSubStreamTableHead(out, subStreams,
                           declaredKeys_.value_or(static_cast<uint16_t>(keys.size())), keys);
  for (const std::vector<uint8_t>& record : records_) AppendSubStreamRecord(out, record);
  return out;
}

std::vector<uint8_t> StreamHeaderBuilder::AsfFlagsBytes() const {
  if (rawAsfFlags_) return *rawAsfFlags_;
  // Follows the key map, not DeclaredKeys: two records with Keys({0, 0, 1}) get three zero flags.
  const size_t keys = keys_.value_or(KeysInOrder(records_.size())).size();
  return AsfFlagsTable(asfFlags_.value_or(std::vector<uint16_t>(keys, 0)));
}

ComRef<host::Values> StreamHeaderBuilder::Build() const {
  ComRef<host::Values> header = host::Values::Create();
  if (!noOpaque_) header->SetBuffer(kHeaderSubStreamTable, OpaqueData());
  if (!noAsfFlags_) header->SetBuffer(kHeaderAsfFlags, AsfFlagsBytes());
  for (const auto& [name, value] : numbers_) header->SetUInt32(name, value);
  return header;
}

std::vector<uint8_t> PacketPayload(uint8_t sequence, uint8_t blocks, uint32_t blockBytes) {
  std::vector<uint8_t> payload;
  payload.push_back(FramingByte(sequence, blocks));
  // The count is widened before multiplying so that it can't wrap at 32 bits. Two blocks of 64
  // bytes give 129 bytes with the framing byte. Only the low four bits of the sequence reach the
  // tag: 0x12 fills with 0xA2, as 0x02 does.
  payload.insert(payload.end(), static_cast<size_t>(blocks) * blockBytes,
                 static_cast<uint8_t>(0xA0 | (sequence & 0x0F)));
  return payload;
}

}  // namespace testing_support
}  // namespace kvx
