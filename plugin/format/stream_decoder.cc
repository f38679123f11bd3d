// stream_decoder.cc: choosing, loading, configuring and opening the decoder
// of one sub-stream, and forwarding the decode-time calls to it.
#include "plugin/format/stream_decoder.h"

#include <new>

#include "plugin/support/bounded_text.h"
#include "plugin/support/host_objects.h"
#include "plugin/support/owned_string.h"
#include "streamformat/header_names.h"
#include "streamformat/packet_framing.h"

namespace kvx {
namespace {

struct CodecNames {
  uint16_t formatTag;
  const char* displayName;
  const char* codecId;        // also the library's base name
  const char* componentName;  // what the host is asked for when it is missing
};

// Every tag the decoder library serves; any other is refused.
constexpr CodecNames kCodecTable[] = {
    {kWaveTagWma9, "Windows Media Audio 9", "wma9", "wma9"},
    {kWaveTagWma9Pro, "Windows Media Audio 9 Professional", "wma9", "wma9"},
    {kWaveTagWma9Lossless, "Windows Media Audio 9 Lossless", "wma9", "wma9"},
};

// Room for the library file name: the codec id (at most 31 characters)
// with ".so" appended as far as it fits.
constexpr size_t kFileNameSize = 32;
constexpr const char kLibrarySuffix[] = ".so";

// The dynamic-range values the decoder takes (kHeaderDrcNames) are read
// from the header under their names followed by the sub-stream index.
// Longest name plus the decimal digits of a 32-bit index and the NUL.
constexpr size_t kDrcNameSize = 40;

}  // namespace

StreamDecoder::StreamDecoder() = default;

StreamDecoder::~StreamDecoder() { ClearDecoder(); }

void StreamDecoder::ClearDecoder() {
  header_.Reset();
  DropDecoder();
  formatBytes_.Reset();
  context_.Reset();
  ReplaceOwnedString(&componentName_, nullptr);
  ReplaceOwnedString(&displayName_, nullptr);
  ReplaceOwnedString(&codecId_, nullptr);
  waveFormat_ = WaveFormat{};
  subStreamCount_ = 0;
  subStreamIndex_ = 0;
}

void StreamDecoder::DropDecoder() {
  // The library's code runs every Release: it must stay loaded until the
  // last reference into it is gone.
  decoder_.Reset();
  timing_.Reset();
  library_.reset();
}

Result StreamDecoder::Init(IUnknown* context, const uint8_t* bytes, uint32_t length,
                           IValues* header, uint32_t index, uint32_t count) {
  if (context == nullptr || bytes == nullptr || length == 0) return kFail;
  ClearDecoder();
  context_ = ComRef<IUnknown>::Retain(context);
  subStreamIndex_ = index;
  subStreamCount_ = count;
  header_ = ComRef<IValues>::Retain(header);

  if (Result rc = ParseWaveFormat(bytes, length, &waveFormat_); Failed(rc)) return rc;
  if (Result rc = CreateHostBufferFrom(formatBytes_, bytes, length, context); Failed(rc)) {
    return rc;
  }
  return SetCodecNames(waveFormat_.formatTag);
}

Result StreamDecoder::SetCodecNames(uint16_t formatTag) {
  for (const CodecNames& names : kCodecTable) {
    if (names.formatTag != formatTag) continue;
    ReplaceOwnedString(&displayName_, names.displayName);
    ReplaceOwnedString(&codecId_, names.codecId);
    ReplaceOwnedString(&componentName_, names.componentName);
    return kOk;
  }
  return kFail;
}

Result StreamDecoder::OpenDecoder() {
  if (!context_ || codecId_ == nullptr) return kWrongState;
  DropDecoder();
  if (Result rc = LoadDecoderLibrary(); Failed(rc)) return rc;
  if (Result rc = ConfigureDecoder(); Failed(rc)) return rc;
  // Optional: without it the two timing calls fail and their callers go on.
  (void)decoder_.QueryInto(kIidDecoderTiming, timing_);
  return decoder_->Open(nullptr, formatBytes_ ? formatBytes_->Data() : nullptr,
                        formatBytes_ ? formatBytes_->Size() : 0);
}

Result StreamDecoder::LoadDecoderLibrary() {
  if (!context_ || codecId_ == nullptr) return kFail;
  char fileName[kFileNameSize];
  CopyBounded(fileName, codecId_, sizeof fileName);
  AppendBounded(fileName, kLibrarySuffix, sizeof fileName);

  library_.reset();
  library_.reset(new (std::nothrow) DllAccess());
  if (library_ == nullptr) return kOutOfMemory;
  (void)library_->Open(fileName, DT_Codecs);
  if (library_->IsOpen() == 0) return kMissingComponent;
  auto create = reinterpret_cast<CreateDecoderFn>(library_->GetSymbol(kCreateDecoderSymbol));
  if (create == nullptr) return kMissingComponent;

  ComRef<IAudioDecoder> instance;
  if (Result rc = ForgetOnFailure(create(&kIidAudioDecoder, instance.PutVoid()), instance);
      Failed(rc)) {
    return rc;
  }
  if (!instance) return kFail;
  if (Result rc = CheckInstance(instance.Get()); Failed(rc)) return rc;
  decoder_ = std::move(instance);
  return kOk;
}

Result StreamDecoder::CheckInstance(IAudioDecoder* /*decoder*/) { return kOk; }

Result StreamDecoder::ConfigureDecoder() {
  if (!context_ || !decoder_) return kFail;
  ComRef<IDecoderConfig> config;
  if (Failed(decoder_.QueryInto(kIidDecoderConfig, config)) || !config) {
    return kOk;  // a decoder without configuration is used as it is
  }
  ComRef<IValues> properties;
  if (Result rc = CreateHostValues(properties, context_.Get()); Failed(rc)) return rc;
  if (!properties) return kFail;
  if (Result rc = SetTextProperty(properties.Get(), "CodecFourCC", codecId_, context_.Get());
      Failed(rc)) {
    return rc;
  }
  if (header_) {
    for (const char* name : kHeaderDrcNames) {
      char indexed[kDrcNameSize];
      FormatBounded(indexed, sizeof indexed, "%s%lu", name,
                    static_cast<unsigned long>(subStreamIndex_));
      uint32_t value = 0;
      // An absent value is simply not passed on.
      if (Succeeded(header_->GetUInt32Property(indexed, &value))) {
        (void)properties->SetUInt32Property(name, value);
      }
    }
  }
  if (Result rc = config->SetContext(context_.Get()); Failed(rc)) return rc;
  return config->SetProperties(properties.Get());
}

Result StreamDecoder::GetOutputChannels(uint16_t* channels) {
  if (channels == nullptr) return kFail;
  *channels = waveFormat_.channels;
  if (!decoder_) return kOk;
  uint32_t answer = 0;
  Result rc = decoder_->GetChannels(&answer);
  if (Succeeded(rc)) *channels = static_cast<uint16_t>(answer);
  return rc;
}

Result StreamDecoder::GetOutputRate(uint32_t* rate) {
  if (rate == nullptr) return kFail;
  *rate = waveFormat_.samplesPerSecond;
  if (!decoder_) return kOk;
  uint32_t answer = 0;
  Result rc = decoder_->GetSampleRate(&answer);
  if (Succeeded(rc)) *rate = answer;
  return rc;
}

Result StreamDecoder::GetMaxSamples(uint32_t* samples) {
  if (!decoder_ || samples == nullptr) return kFail;
  return decoder_->GetMaxSamples(samples);
}

Result StreamDecoder::GetDelay(uint32_t* samples) {
  if (!decoder_ || samples == nullptr) return kFail;
  return decoder_->GetDelay(samples);
}

Result StreamDecoder::NotifyGap(uint32_t samples) {
  if (!decoder_) return kFail;
  return decoder_->NotifyGap(samples);
}

Result StreamDecoder::Decode(const uint8_t* input, uint32_t length, uint32_t* used,
                             int16_t* output, uint32_t* samples, uint32_t last) {
  if (!decoder_ || used == nullptr || samples == nullptr) return kFail;
  return decoder_->Decode(input, length, used, output, samples, last);
}

Result StreamDecoder::Reset() {
  if (!decoder_) return kFail;
  return decoder_->Reset();
}

Result StreamDecoder::SetStartTime(uint32_t ms) {
  if (!timing_) return kFail;
  return timing_->SetStartTime(ms);
}

Result StreamDecoder::SetInputTime(uint32_t ms) {
  if (!timing_) return kFail;
  return timing_->SetInputTime(ms);
}

Result StreamDecoder::PeekSequence(const uint8_t* data, uint32_t size, uint8_t* sequence,
                                   uint8_t* count) {
  if (data == nullptr || size == 0 || sequence == nullptr || count == nullptr) return kFail;
  *sequence = FramingSequence(data[0]);
  *count = FramingBlocks(data[0]);
  return kOk;
}

}  // namespace kvx
