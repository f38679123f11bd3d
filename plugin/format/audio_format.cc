// audio_format.cc: the format base: the output format from the header, the
// packet queue, the fetch-and-cut loop and the conversions.
#include "plugin/format/audio_format.h"

#include <new>

#include "contract/interface_table.h"

#include "plugin/support/time_ms.h"
#include "streamformat/header_names.h"

namespace kvx {
namespace {

constexpr uint32_t kDefaultChannels = 1;
constexpr uint32_t kDefaultBitsPerSample = 16;
constexpr uint32_t kDefaultSampleRate = 8000;
// bits x rate x channels above this would overflow the 200 ms block size
// (x 200) in 32 bits.
constexpr uint32_t kMaxBitRate = 21474835;
constexpr uint32_t kBlockMs = 200;
constexpr uint32_t kDefaultPrerollMs = 2000;
constexpr uint32_t kMaxPrerollMs = 7500;

}  // namespace

AudioFormat::AudioFormat(IObjectFactory* factory, FormatHost* renderer)
    : contextRef_(ComRef<IUnknown>::Retain(renderer != nullptr ? renderer->HostContextForFormat()
                                                                : nullptr)),
      bufferFactory_(ComRef<IObjectFactory>::Retain(factory)) {}

AudioFormat::~AudioFormat() {
  outputFormat_.reset();
  packetQueue_.reset();  // frees every entry still queued
}

Result AudioFormat::QueryInterface(const Iid& iid, void** out) {
  const InterfaceEntry table[] = {
      {&kIidUnknown, AsUnknown<IUnknown>(this)},  // identity: the format answers nothing else
  };
  return FindInterface(table, iid, out);
}

Result AudioFormat::Init(IValues* header) {
  if (header == nullptr) return kFail;
  if (!outputFormat_) outputFormat_.reset(new (std::nothrow) PcmFormat{});
  if (!packetQueue_) packetQueue_.reset(new (std::nothrow) PacketQueue());
  if (!outputFormat_ || !packetQueue_) return kFail;

  uint32_t channels = kDefaultChannels;
  uint32_t bits = kDefaultBitsPerSample;
  uint32_t rate = kDefaultSampleRate;
  (void)header->GetUInt32Property(kHeaderChannels, &channels);
  (void)header->GetUInt32Property(kHeaderBitsPerSample, &bits);
  (void)header->GetUInt32Property(kHeaderSamplesPerSecond, &rate);
  channels &= 0xFFFF;
  bits &= 0xFFFF;
  // Zero in any of the three would make every conversion divide by zero.
  if (channels == 0 || bits == 0 || rate == 0) return kFail;
  if (!PcmRateFits(bits, rate, channels)) return kFail;
  const uint32_t p = bits * rate * channels;

  outputFormat_->channels = static_cast<uint16_t>(channels);
  outputFormat_->bitsPerSample = static_cast<uint16_t>(bits);
  outputFormat_->samplesPerSecond = rate;
  // 200 ms of audio plus one sample frame; above 16 bits (six channels at
  // 44.1 kHz, two at 88.2 kHz) the most whole frames the field holds.
  outputFormat_->maxBlockSize =
      BlockSizeField((p * kBlockMs) / 8000 + (bits * channels) / 8, (bits * channels) / 8);
  return kOk;
}

uint16_t AudioFormat::BlockSizeField(uint32_t bytes, uint32_t frameBytes) {
  constexpr uint32_t kLargest = 0xFFFF;
  if (bytes <= kLargest) return static_cast<uint16_t>(bytes);
  const uint32_t cut = frameBytes != 0 && frameBytes <= kLargest ? kLargest % frameBytes : 0;
  return static_cast<uint16_t>(kLargest - cut);
}

Result AudioFormat::Reset() {
  discardTime_ = kNoTime;
  FlushQueue();
  return kOk;
}

uint32_t AudioFormat::GetDefaultPreroll() { return kDefaultPrerollMs; }
uint32_t AudioFormat::GetMaxPreroll() { return kMaxPrerollMs; }
uint32_t AudioFormat::CanChangeAudioStream() { return 0; }

std::unique_ptr<PacketEntry> AudioFormat::CreatePacketEntry(IPacket* /*packet*/) {
  return nullptr;
}

Result AudioFormat::DecodeAudio(DecodedBlock* /*block*/, bool /*endOfPackets*/) {
  return kNotImplemented;
}

Result AudioFormat::GetAudioFormat(PcmFormat* out) const {
  if (out == nullptr || !outputFormat_) return kFail;
  *out = *outputFormat_;
  return kOk;
}

void AudioFormat::SetObjectFactory(IObjectFactory* factory) {
  if (factory != nullptr) bufferFactory_ = ComRef<IObjectFactory>::Retain(factory);
}

Result AudioFormat::AddPacket(IPacket* packet) {
  std::unique_ptr<PacketEntry> entry = CreatePacketEntry(packet);
  // A queue that cannot take the entry frees it.
  if (entry && packetQueue_) (void)packetQueue_->Push(std::move(entry));
  return kOk;
}

Result AudioFormat::GetAudioData(DecodedBlock* block, uint32_t mode) {
  block->buffer.Reset();
  for (;;) {
    block->time = 0;
    Result rc = DecodeAudio(block, mode == kFetchEndOfPackets);
    if (rc != kOk) return rc;
    if (!block->buffer) continue;
    if (discardTime_ != kNoTime && IsBefore(block->time, discardTime_)) {
      if (TrimAudioData(block, discardTime_) == 0) {
        // Wholly before the discard time, or no new buffer could be made.
        block->buffer.Reset();
        continue;
      }
    }
    if (discardTime_ != kNoTime &&
        TimeDiff(block->time + BytesToMs(block->buffer->Size()), discardTime_) > 0) {
      discardTime_ = kNoTime;
    }
    return kOk;
  }
}

uint32_t AudioFormat::TrimAudioData(DecodedBlock* block, uint32_t t) {
  if (!block->buffer || !outputFormat_ || !bufferFactory_) return 0;
  const uint32_t size = block->buffer->Size();
  const uint32_t duration = BytesToMs(size);
  if (TimeDiff(block->time + duration, t) <= 0) return 0;

  const uint32_t frameBytes = outputFormat_->channels * outputFormat_->bitsPerSample / 8;
  uint32_t cut = MsToBytes(t - block->time);
  if (frameBytes != 0) cut -= cut % frameBytes;
  if (cut > size) return 0;

  ComRef<IBuffer> trimmed;
  if (Failed(ForgetOnFailure(bufferFactory_->CreateInstance(kClsidBuffer, trimmed.PutVoid()),
                             trimmed)) ||
      !trimmed) {
    return 0;
  }
  if (Failed(trimmed->Assign(block->buffer->Data() + cut, size - cut))) return 0;
  block->buffer = std::move(trimmed);
  block->time = t;
  return 1;
}

void AudioFormat::DiscardBefore(uint32_t t) {
  if (t == kNoTime) t = 0;
  discardTime_ = t;
  while (PacketEntry* first = PeekEntry()) {
    if (first->time >= t) break;  // unsigned, as the queue is in arrival order
    DropEntry();
  }
}

PacketEntry* AudioFormat::PeekEntry() const {
  return packetQueue_ ? packetQueue_->Peek() : nullptr;
}

std::unique_ptr<PacketEntry> AudioFormat::PopEntry() {
  return packetQueue_ ? packetQueue_->Pop() : nullptr;
}

void AudioFormat::DropEntry() {
  if (packetQueue_) packetQueue_->DropFront();
}

int32_t AudioFormat::QueueCount() const { return packetQueue_ ? packetQueue_->Count() : 0; }

void AudioFormat::FlushQueue() {
  if (packetQueue_) packetQueue_->Flush();
}

Result AudioFormat::NewOutputBuffer(DecodedBlock* block, const uint8_t* bytes, uint32_t size) {
  ComRef<IBuffer> buffer;
  if (!bufferFactory_) return kFail;
  if (Result rc =
          ForgetOnFailure(bufferFactory_->CreateInstance(kClsidBuffer, buffer.PutVoid()), buffer);
      Failed(rc)) {
    return rc;
  }
  if (!buffer) return kFail;
  if (Result rc = buffer->Assign(bytes, size); Failed(rc)) return rc;
  block->buffer = std::move(buffer);
  return kOk;
}

bool AudioFormat::PcmRateFits(uint32_t bits, uint32_t rate, uint32_t channels) {
  // In 64 bits, so that the product itself cannot wrap past the limit.
  return uint64_t{bits} * rate * channels <= kMaxBitRate;
}

bool AudioFormat::HasUsableFormat() const {
  return outputFormat_ && outputFormat_->channels != 0 && outputFormat_->bitsPerSample != 0 &&
         outputFormat_->samplesPerSecond != 0;
}

// The conversions. C channels, B bits per sample, R samples per second.
// Each rounds half up; all but MsToBytes and BytesToMs split the value into
// quotient and remainder before multiplying, so they do not overflow.
// Before a successful Init they answer 0 rather than divide by zero.

uint32_t AudioFormat::MsToBytes(uint32_t ms) const {
  if (!HasUsableFormat()) return 0;
  const uint32_t d = outputFormat_->channels * outputFormat_->samplesPerSecond *
                     outputFormat_->bitsPerSample;
  return (d * ms + 4000) / 8000;
}

uint32_t AudioFormat::BytesToMs(uint32_t bytes) const {
  if (!HasUsableFormat()) return 0;
  const uint32_t n = bytes * 8000;
  const uint32_t d = outputFormat_->channels * outputFormat_->samplesPerSecond *
                     outputFormat_->bitsPerSample;
  return n / d + ((n % d) + d / 2) / d;
}

uint32_t AudioFormat::SamplesToMs(uint32_t samples) const {
  if (!HasUsableFormat()) return 0;
  const uint32_t d = outputFormat_->channels * outputFormat_->samplesPerSecond;
  return (samples / d) * 1000 + ((samples % d) * 1000 + 500) / d;
}

uint32_t AudioFormat::BytesToSamples(uint32_t bytes) const {
  if (!HasUsableFormat()) return 0;
  const uint32_t b = outputFormat_->bitsPerSample;
  return (bytes / b) * 8 + ((bytes % b) * 8 + b / 2) / b;
}

uint32_t AudioFormat::SamplesToBytes(uint32_t samples) const {
  if (!HasUsableFormat()) return 0;
  const uint32_t b = outputFormat_->bitsPerSample;
  return b * (samples / 8) + (b * (samples % 8) + 4) / 8;
}

uint32_t AudioFormat::MsToFrames(uint32_t ms) const {
  if (!HasUsableFormat()) return 0;
  const uint32_t r = outputFormat_->samplesPerSecond;
  return r * (ms / 1000) + (r * (ms % 1000) + 500) / 1000;
}

uint32_t AudioFormat::FramesToMs(uint32_t frames) const {
  if (!HasUsableFormat()) return 0;
  const uint32_t r = outputFormat_->samplesPerSecond;
  return (frames / r) * 1000 + ((frames % r) * 1000 + r / 2) / r;
}

}  // namespace kvx
