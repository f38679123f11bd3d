// renderer_stats.cc: the renderer's ten statistics and their writers.
#include "plugin/renderer/renderer_stats.h"

#include <new>

namespace kvx {
namespace {

struct Declaration {
  RendererStats::Index index;
  const char* name;
  StatValueType type;
};

// In the order they are declared.
constexpr Declaration kDeclarations[] = {
    {RendererStats::kName, "Name", StatValueType::String},
    {RendererStats::kCodecName, "CodecName", StatValueType::String},
    {RendererStats::kCodecFourCC, "CodecFourCC", StatValueType::String},
    {RendererStats::kCodecVersion, "CodecVersion", StatValueType::Integer},
    {RendererStats::kMultiRate, "MultiRate", StatValueType::String},
    {RendererStats::kCodecsSuite, "CodecsSuite", StatValueType::String},
    {RendererStats::kChannels, "Channels", StatValueType::Integer},
    {RendererStats::kSamplesPerSec, "SamplesPerSec", StatValueType::Integer},
    {RendererStats::kBitsPerSample, "BitsPerSample", StatValueType::Integer},
    {RendererStats::kSurround, "Surround", StatValueType::String},
};
static_assert(sizeof kDeclarations / sizeof kDeclarations[0] == RendererStats::kEntryCount,
              "every statistic is declared once");

}  // namespace

RendererStats::RendererStats(IUnknown* context)
    : registry_(QueryAs<IRegistry>(context, kIidRegistry)),
      table_(new (std::nothrow) StatEntryTable(registry_.Get(), kEntryCount)) {
  if (!table_) return;
  // Without a registry every declaration fails and the entries stay of type
  // None, so no setter takes a value and nothing is ever published.
  for (const Declaration& d : kDeclarations) (void)table_->Declare(d.index, d.name, d.type);
}

RendererStats::~RendererStats() {
  // The table goes first: its properties are removed while the registry is
  // still held.
  table_.reset();
  registry_.Reset();
}

void RendererStats::SetAudioFormat(const PcmFormat& pcm) {
  if (!table_) return;
  (void)table_->SetInteger(kChannels, pcm.channels);
  (void)table_->SetInteger(kSamplesPerSec, pcm.samplesPerSecond);
  (void)table_->SetInteger(kBitsPerSample, pcm.bitsPerSample);
}

void RendererStats::SetCodecName(const char* name) {
  if (table_ && name != nullptr) (void)table_->SetString(kCodecName, name);
}

void RendererStats::SetCodecFourCC(const char* fourCC) {
  if (table_ && fourCC != nullptr) (void)table_->SetString(kCodecFourCC, fourCC);
}

void RendererStats::SetDisplayName(const char* name) {
  if (table_ && name != nullptr) (void)table_->SetString(kName, name);
}

Result RendererStats::Publish(uint32_t registryId) {
  if (!table_) return kFail;
  return table_->Publish(registryId);
}

}  // namespace kvx
