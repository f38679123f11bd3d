// wma_format.cc: the header side of the WMA format: the sub-stream table of
// the codec data, a decoder per sub-stream, the choice of the sub-stream to
// start with, the codec information published to the renderer, the
// "ASFFlags" table, Reset and the preroll.
//
// Init and Reset run under the renderer's lock (Init before packets flow).
#include "plugin/format/wma_format.h"

#include <new>

#include "plugin/support/bounded_text.h"
#include "plugin/support/byte_order.h"
#include "plugin/support/host_objects.h"
#include "plugin/support/log.h"
#include "streamformat/header_names.h"
#include "streamformat/header_tables.h"

namespace kvx {
namespace {

constexpr uint32_t kBlocksOfPreroll = 3;
constexpr uint32_t kBasePrerollMs = 2000;

// A new table of the `count` big-endian values at `offset` of `data`, which
// the caller has checked are there: the key map and the "ASFFlags" table.
template <class Table>
Result ReadTable(const uint8_t* data, uint32_t size, uint32_t offset, uint16_t count,
                 std::unique_ptr<Table>* out) {
  std::unique_ptr<Table> table(new (std::nothrow) Table());
  if (!table) return kOutOfMemory;
  table->values.reset(new (std::nothrow) uint16_t[count > 0 ? count : 1]);
  if (!table->values) return kOutOfMemory;
  table->count = count;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = offset + 2 * i;
    (void)ReadBigEndian16(data + at, size - at, &table->values[i]);
  }
  *out = std::move(table);
  return kOk;
}

}  // namespace

WmaFormat::WmaFormat(IObjectFactory* factory, FormatHost* renderer)
    : AudioFormat(factory, renderer), renderer(renderer) {}

// ResetSubStreams comes first because it reaches the current decoder through the table that
// DeleteSubStreams takes away.
WmaFormat::~WmaFormat() {
  ResetSubStreams();
  DeleteSubStreams();
  outputBuffer.reset();
  header.Reset();
  keyMap.reset();
  keyFlags.reset();
  sequenceStates.reset();
}

void WmaFormat::DeleteSubStreams() {
  if (subStreams) {
    for (uint32_t i = 0; i < subStreamCount; ++i) {
      if (subStreams[i]) subStreams[i]->ClearDecoder();
      subStreams[i].reset();
    }
  }
  subStreams.reset();
}

// Allocates without throwing, so an override should likewise return null on failure:
// ParseOpaqueData turns null into kOutOfMemory.
StreamDecoder* WmaFormat::NewStreamDecoder() { return new (std::nothrow) StreamDecoder(); }
void WmaFormat::OnDecodeEntry(PacketEntry* /*entry*/) {}
// kOk lets DecodeAudio go on to the decode step; an override's failure ends its loop before the
// entry is touched.
Result WmaFormat::BeforeDecode(StreamDecoder* /*decoder*/) { return kOk; }

// An index equal to the count means that no sub-stream is chosen, so callers must expect null even
// when the table exists.
StreamDecoder* WmaFormat::CurrentDecoder() const {
  if (!subStreams || currentSubStream >= subStreamCount) return nullptr;
  return subStreams[currentSubStream].get();
}

StreamDecoder* WmaFormat::SubStreamForTesting(uint32_t index) const {
  if (!subStreams || index >= subStreamCount) return nullptr;
  return subStreams[index].get();
}

uint8_t WmaFormat::ExpectedSequenceForTesting(uint32_t subStream) const {
  if (!sequenceStates || subStream >= subStreamCount) return 0;
  return sequenceStates[subStream].expected;
}

Result WmaFormat::Init(IValues* streamHeader) {
  InitLogSystem(contextRef_.Get());
  if (Result rc = AudioFormat::Init(streamHeader); Failed(rc)) return rc;
  header = ComRef<IValues>::Retain(streamHeader);

  // Held in a holder so that every path below, failures included, lets the
  // codec data go.
  ComRef<IBuffer> opaqueData;
  if (Result rc = ForgetOnFailure(
          header->GetBufferProperty(kHeaderSubStreamTable, opaqueData.Put()), opaqueData);
      Failed(rc)) {
    return rc;
  }
  if (Result rc = ParseOpaqueData(opaqueData.Get()); Failed(rc)) return rc;
  if (Result rc = ChooseSubStream(); Failed(rc)) return rc;
  PublishCodecStats();
  (void)PublishSourceInfo();

  Result rc = UpdateFormat(&runningFrames, true);
  if (Failed(rc)) return rc;
  formatMayChangeMidStream = CanChangeAudioStream() != 0;

  if (Result flags = ReadAsfFlags(); Failed(flags)) return flags;
  if (!keyMap || !keyFlags || keyFlags->count != keyMap->count) return kFail;
  return rc;
}

Result WmaFormat::ParseOpaqueData(IBuffer* buffer) {
  const uint8_t* data = buffer != nullptr ? buffer->Data() : nullptr;
  const uint32_t size = buffer != nullptr ? buffer->Size() : 0;
  if (data == nullptr || size == 0) return kFail;

  uint16_t count = 0;
  if (Result rc = ReadBigEndian16(data, size, &count); Failed(rc)) return kFail;
  subStreamCount = 0;  // nothing below may index the old table any more
  DeleteSubStreams();
  subStreamCount = count;
  currentSubStream = count;

  if (Result rc = ReadKeyMap(data, size, count); Failed(rc)) return rc;

  sequenceStates.reset(new (std::nothrow) SequenceState[count]);
  if (!sequenceStates) return kOutOfMemory;

  subStreams.reset(new (std::nothrow) std::unique_ptr<StreamDecoder>[count]);
  if (!subStreams) return kFail;
  for (uint32_t i = 0; i < count; ++i) {
    subStreams[i].reset(NewStreamDecoder());
    if (!subStreams[i]) return kOutOfMemory;
  }
  if (count == 0) return kOk;

  const uint32_t tableEnd = kSubStreamTableKeysOffset + 2u * keyMap->count;
  return OpenSubStreams(data + tableEnd, size - tableEnd);
}

Result WmaFormat::ReadKeyMap(const uint8_t* data, uint32_t size, uint16_t subStreams) {
  keyMap.reset();
  uint16_t keys = 0;
  if (size <= kSubStreamTableKeyCountOffset) return kFail;
  if (Failed(ReadBigEndian16(data + kSubStreamTableKeyCountOffset,
                             size - kSubStreamTableKeyCountOffset, &keys))) {
    return kFail;
  }
  // The key table must lie inside the codec data: a count larger than what
  // follows is refused rather than read past the end.
  if (size - kSubStreamTableKeysOffset < 2u * keys) return kFail;

  std::unique_ptr<KeyTable> table;
  if (Result rc = ReadTable(data, size, kSubStreamTableKeysOffset, keys, &table); Failed(rc)) {
    return rc;
  }
  for (uint32_t k = 0; k < keys; ++k) {
    // A key naming a sub-stream that does not exist would later make the
    // format switch to it.
    if (table->values[k] >= subStreams) return kFail;
  }
  keyMap = std::move(table);
  return kOk;
}

Result WmaFormat::OpenSubStreams(const uint8_t* data, uint32_t size) {
  Result rc = kOk;
  for (uint32_t j = 0; j < subStreamCount; ++j) {
    uint32_t length = 0;
    if (Failed(ReadBigEndian32(data, size, &length))) return kFail;
    data += 4;
    size -= 4;
    if (size < length) return kFail;

    StreamDecoder& decoder = *subStreams[j];
    rc = decoder.Init(contextRef_.Get(), data, length, header.Get(), j, subStreamCount);
    if (Failed(rc)) return rc;
    rc = decoder.OpenDecoder();
    if (rc == kMissingComponent && decoder.componentName() != nullptr) {
      CopyBounded(missingComponent, decoder.componentName(), sizeof missingComponent);
    }
    if (Failed(rc)) return rc;
    data += length;
    size -= length;
  }
  return rc;
}

// For 44100 Hz stereo, 48000 Hz mono and 48000 Hz stereo, the choice moves from 0 to 1 on rate,
// then to 2 on channels. If no decoder reports a rate or channels above 0, the index stays at the
// count and there is no current decoder.
Result WmaFormat::ChooseSubStream() {
  uint32_t bestRate = 0;
  uint16_t bestChannels = 0;
  uint32_t best = subStreamCount;
  for (uint32_t i = 0; i < subStreamCount; ++i) {
    StreamDecoder* decoder = subStreams ? subStreams[i].get() : nullptr;
    if (decoder == nullptr) return kFail;
    uint16_t channels = 0;
    uint32_t rate = 0;
    if (Result rc = decoder->GetOutputChannels(&channels); Failed(rc)) return rc;
    if (Result rc = decoder->GetOutputRate(&rate); Failed(rc)) return rc;
    // The highest rate wins, then the most channels; on a full tie the
    // earlier one stays.
    if (rate > bestRate || (rate == bestRate && channels > bestChannels)) {
      bestRate = rate;
      bestChannels = channels;
      best = i;
    }
  }
  currentSubStream = best;
  return kOk;
}

// Comparing with sub-stream 0 is enough, since equality with it makes the rest equal to each
// other. When a format cannot be read before a difference is found, the answer is true, which
// leaves mid-stream format changes off.
bool WmaFormat::SameFormatEverywhere() {
  if (!subStreams || subStreamCount == 0 || CurrentDecoder() == nullptr) return true;
  uint16_t firstChannels = 0;
  uint32_t firstRate = 0;
  if (!subStreams[0] || Failed(subStreams[0]->GetOutputChannels(&firstChannels)) ||
      Failed(subStreams[0]->GetOutputRate(&firstRate))) {
    return true;
  }
  for (uint32_t i = 1; i < subStreamCount; ++i) {
    uint16_t channels = 0;
    uint32_t rate = 0;
    if (!subStreams[i] || Failed(subStreams[i]->GetOutputChannels(&channels)) ||
        Failed(subStreams[i]->GetOutputRate(&rate))) {
      return true;
    }
    if (channels != firstChannels || rate != firstRate) return false;
  }
  return true;
}

void WmaFormat::PublishCodecStats() {
  StreamDecoder* decoder = CurrentDecoder();
  if (decoder == nullptr || renderer == nullptr) return;
  renderer->PublishCodec(decoder->displayName(), decoder->codecId());
}

Result WmaFormat::PublishSourceInfo() {
  StreamDecoder* decoder = CurrentDecoder();
  if (renderer == nullptr || decoder == nullptr || !header) return kFail;
  ComRef<IValues> properties = renderer->PropertiesForFormat();
  if (!properties) return kFail;

  uint32_t bitRate = 0;
  if (Succeeded(header->GetUInt32Property(kHeaderAvgBitRate, &bitRate)) ||
      Succeeded(header->GetUInt32Property(kHeaderMaxBitRate, &bitRate))) {
    (void)properties->SetUInt32Property("SrcBitRate", bitRate);
  }
  if (decoder->codecId() != nullptr) {
    (void)SetTextProperty(properties.Get(), "SrcCodec", decoder->codecId(), contextRef_.Get());
  }
  return kOk;
}

Result WmaFormat::ReadAsfFlags() {
  ComRef<IBuffer> buffer;
  if (Result rc = ForgetOnFailure(header->GetBufferProperty(kHeaderAsfFlags, buffer.Put()), buffer);
      Failed(rc)) {
    return rc;
  }
  const uint8_t* data = buffer ? buffer->Data() : nullptr;
  const uint32_t size = buffer ? buffer->Size() : 0;
  if (data == nullptr || size == 0) return kFail;

  uint16_t count = 0;
  if (Failed(ReadBigEndian16(data, size, &count))) return kFail;
  // As for the key table: the values the count announces must be there.
  if (size - kAsfFlagsValuesOffset < 2u * count) return kFail;

  return ReadTable(data, size, kAsfFlagsValuesOffset, count, &keyFlags);
}

Result WmaFormat::Reset() {
  LogSourcePosition("wmaformat", 712);
  LogMessage(FourCharCode("ZRND"), "Reset()");
  ResetSubStreams();
  return AudioFormat::Reset();
}

void WmaFormat::ResetSubStreams() {
  if (StreamDecoder* decoder = CurrentDecoder()) {
    (void)decoder->Reset();
    // Ignored when the decoder keeps no time of its own.
    (void)decoder->SetStartTime(startTime);
  }
  if (sequenceStates) {
    for (uint32_t i = 0; i < subStreamCount; ++i) sequenceStates[i] = SequenceState{};
  }
  runningFrames = 0;
  atEntryStart = true;
  firstAfterReset = true;
  packetLost = false;
  decodeFailed = false;
  drainPending = false;
}

uint32_t WmaFormat::GetDefaultPreroll() {
  const uint32_t rate = outputFormat_ ? outputFormat_->samplesPerSecond : 0;
  if (framesPerBlock == 0 || rate == 0) return kBasePrerollMs;
  return framesPerBlock * kBlocksOfPreroll * 1000 / rate;
}

uint32_t WmaFormat::CanChangeAudioStream() {
  return CurrentDecoder() != nullptr && !SameFormatEverywhere() ? 1 : 0;
}

}  // namespace kvx
