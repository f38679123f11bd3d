// codec_statistics.cc: the renderer's ten statistics and their writers.
#include "plugin/renderer/codec_statistics.h"

#include <new>

namespace kvx {
namespace {

struct Declaration {
  CodecStatistics::Index index;
  const char* name;
  StatValueType type;
};

// In the order they are declared.
constexpr Declaration kDeclarations[] = {
    {CodecStatistics::kName, "Name", StatValueType::kString},
    {CodecStatistics::kCodecName, "CodecName", StatValueType::kString},
    {CodecStatistics::kCodecFourCC, "CodecFourCC", StatValueType::kString},
    {CodecStatistics::kCodecVersion, "CodecVersion", StatValueType::kInteger},
    {CodecStatistics::kMultiRate, "MultiRate", StatValueType::kString},
    {CodecStatistics::kCodecsSuite, "CodecsSuite", StatValueType::kString},
    {CodecStatistics::kChannels, "Channels", StatValueType::kInteger},
    {CodecStatistics::kSamplesPerSec, "SamplesPerSec", StatValueType::kInteger},
    {CodecStatistics::kBitsPerSample, "BitsPerSample", StatValueType::kInteger},
    {CodecStatistics::kSurround, "Surround", StatValueType::kString},
};
static_assert(sizeof kDeclarations / sizeof kDeclarations[0] == CodecStatistics::kEntryCount,
              "every statistic is declared once");

}  // namespace

CodecStatistics::CodecStatistics(IUnknown* context)
    : registry_(QueryAs<IRegistry>(context, kIidRegistry)),
      table_(new (std::nothrow) StatEntryTable(registry_.Get(), kEntryCount)) {
  if (!table_) return;
  // Without a registry every declaration fails and the entries stay of type
  // None, so no setter takes a value and nothing is ever published.
  for (const Declaration& d : kDeclarations) (void)table_->Declare(d.index, d.name, d.type);
}

CodecStatistics::~CodecStatistics() {
  // The table goes first: its properties are removed while the registry is
  // still held.
  table_.reset();
  registry_.Reset();
}

void CodecStatistics::SetAudioFormat(const PcmFormat& pcm) {
  if (!table_) return;
  (void)table_->SetInteger(kChannels, pcm.channels);
  (void)table_->SetInteger(kSamplesPerSec, pcm.samplesPerSecond);
  (void)table_->SetInteger(kBitsPerSample, pcm.bitsPerSample);
}

void CodecStatistics::SetCodecName(const char* name) {
  if (table_ && name != nullptr) (void)table_->SetString(kCodecName, name);
}

void CodecStatistics::SetCodecFourCC(const char* fourCC) {
  if (table_ && fourCC != nullptr) (void)table_->SetString(kCodecFourCC, fourCC);
}

void CodecStatistics::SetDisplayName(const char* name) {
  if (table_ && name != nullptr) (void)table_->SetString(kName, name);
}

Result CodecStatistics::Publish(uint32_t registryId) {
  if (!table_) return kFail;
  return table_->Publish(registryId);
}

}  // namespace kvx
