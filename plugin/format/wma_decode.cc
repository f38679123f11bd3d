// wma_decode.cc: the data path of the WMA format: packets become queued
// entries (with lost packets and sequence gaps noted), the next entry is
// picked (switching sub-streams where the packets call for it), the decoder
// is driven, and each decoded block gets its place on the output time line.
//
// Everything here runs under the renderer's lock, from AddPacket and
// GetAudioData, on whichever host thread delivers packets or time ticks.
#include <algorithm>
#include <new>

#include "plugin/format/wma_format.h"
#include "plugin/support/host_objects.h"
#include "plugin/support/time_ms.h"

namespace kvx {
namespace {

// Sequence numbers count 0 to 15 and wrap.
constexpr uint8_t kSequenceModulus = 16;

}  // namespace

std::unique_ptr<PacketEntry> WmaFormat::CreatePacketEntry(IPacket* packet) {
  if (packet == nullptr) return nullptr;
  if (packet->IsLost() != 0) {
    packetLost = true;
    return nullptr;
  }
  // The entry keeps the reference GetBuffer gave: the payload is not copied.
  std::unique_ptr<PacketEntry> entry =
      PacketEntry::ForPayload(ComRef<IBuffer>::Adopt(packet->GetBuffer()), packet->GetTime());
  if (!entry) return nullptr;
  entry->key = packet->GetSubstreamKey();
  entry->packetFlags = packet->GetFlags();

  // A key beyond the key map is counted (and later decoded) as sub-stream 0.
  const uint32_t subStream = keyMap && entry->key < keyMap->count ? keyMap->values[entry->key] : 0;
  entry->discontinuity = SequenceGap(subStream, entry->data, entry->size) || packetLost;
  packetLost = false;
  return entry;
}

bool WmaFormat::SequenceGap(uint32_t subStream, const uint8_t* data, uint32_t size) {
  if (!sequenceStates || subStream >= subStreamCount) return false;
  uint8_t sequence = 0;
  uint8_t blocks = 0;
  if (subStreams && subStreams[subStream] &&
      Failed(StreamDecoder::PeekSequence(data, size, &sequence, &blocks))) {
    sequence = 0;  // an empty payload counts as number 0
  }
  SequenceState& state = sequenceStates[subStream];
  const uint8_t next = static_cast<uint8_t>((sequence + 1) % kSequenceModulus);
  bool gap = false;
  if (state.firstPacket) {
    state.firstPacket = false;
  } else if (sequence != state.expected) {
    gap = true;  // a packet of this sub-stream is missing
  }
  state.expected = next;
  return gap;
}

PacketEntry* WmaFormat::NextEntry(bool* switched) {
  *switched = false;
  for (;;) {
    PacketEntry* entry = PeekEntry();
    if (entry == nullptr) return nullptr;
    const uint32_t key = entry->key;
    if (!keyMap || key >= keyMap->count || keyMap->values[key] == currentSubStream) {
      if (switchPending && TimeDiff(entry->time, switchTime) > static_cast<int32_t>(switchHold)) {
        switchPending = false;
      }
      return entry;
    }
    if (!switchPending) {
      // The first packet of another sub-stream switches at once.
      switchPending = true;
      switchTime = entry->time;
      atEntryStart = true;
      currentSubStream = keyMap->values[key];
      *switched = true;
      return entry;
    }
    // While a switch is pending, packets of the other sub-streams go.
    DropEntry();
  }
}

uint32_t WmaFormat::PlaceEntry(const PacketEntry& entry, StreamDecoder* decoder, bool switched,
                               uint32_t jumpLimit) {
  uint32_t timeBase = runningFrames;
  (void)decoder->SetInputTime(entry.time);
  const uint32_t entryFrames = MsToFrames(entry.time);
  const int64_t ahead = static_cast<int32_t>(entryFrames - runningFrames);
  // A packet that lies no more than a second of audio ahead continues the
  // time line without a gap whatever its time says.
  if (firstAfterReset || switched || ahead > static_cast<int64_t>(jumpLimit)) {
    timeBase = entryFrames;
    firstAfterReset = false;
  }
  if (entry.discontinuity || decodeFailed) {
    const int32_t gap = static_cast<int32_t>(entryFrames - runningFrames);
    // A gap within the rounding tolerance is the rounding of packet times to
    // whole milliseconds, not missing audio.
    if (gap > 0 &&
        FramesToMs(static_cast<uint32_t>(gap)) > static_cast<uint32_t>(kRoundingToleranceMs)) {
      // Packets that never came break the codec's chain of blocks; after a
      // block it failed on, the decoder goes on from the next one as it is
      // (it has dropped what it could not use), so only the time line moves.
      if (entry.discontinuity) {
        (void)decoder->NotifyGap(static_cast<uint32_t>(gap) * outputFormat_->channels);
      }
      timeBase = entryFrames;
    }
    decodeFailed = false;
  }
  return timeBase;
}

Result WmaFormat::DecodeAudio(DecodedBlock* block, bool endOfPackets) {
  if (!subStreams || subStreamCount == 0 || !keyMap || !outputFormat_) return kNoData;
  bool switched = false;
  PacketEntry* entry = NextEntry(&switched);
  if (entry == nullptr && endOfPackets && drainPending) return DrainDecoder(block);
  Result result = kNoData;
  Result hook = kOk;
  StreamDecoder* decoder = nullptr;
  uint32_t jumpLimit = 0;
  auto takeDecoder = [&] {
    decoder = CurrentDecoder();
    jumpLimit = 0;
    if (decoder != nullptr) (void)decoder->GetOutputRate(&jumpLimit);  // one second of frames
  };
  takeDecoder();

  // kNoData from the decoder means "give me the next entry": keep going.
  while (entry != nullptr && decoder != nullptr && result == kNoData && !Failed(hook)) {
    uint32_t timeBase = runningFrames;
    uint32_t used = 0;
    uint32_t produced = 0;
    if (atEntryStart) {
      atEntryStart = false;
      timeBase = PlaceEntry(*entry, decoder, switched, jumpLimit);
    }

    hook = BeforeDecode(decoder);
    if (Failed(hook)) break;

    // An empty payload is offered once, with length 0.
    if (entry->size == entry->queuedSize || entry->size != 0) {
      produced = maxSamples;
      OnDecodeEntry(entry);
      const uint32_t last = endOfPackets && QueueCount() <= 1 ? 1 : 0;
      result = decoder->Decode(entry->data, entry->size, &used, outputBuffer.get(), &produced,
                               last);
      drainPending = true;
      if (Failed(result)) decodeFailed = true;
      if (result != kOk) {
        used = 0;
        produced = 0;
      }
    }
    // Never trust the decoder beyond what it was given.
    if (used > entry->size) used = entry->size;
    if (produced > maxSamples) produced = maxSamples;
    entry->size -= used;
    entry->data += used;

    bool made = false;
    bool dropped = false;
    if (produced > 0) {
      // A new format may bring a new output buffer; what the decoder just
      // wrote stays in the old one until the block is made.
      std::unique_ptr<int16_t[]> retired;
      if (formatMayChangeMidStream) result = UpdateFormat(&timeBase, false, &retired);
      const int16_t* decoded = retired ? retired.get() : outputBuffer.get();
      if (!Failed(result) && decoded != nullptr) {
        ComRef<IBuffer> pcm;
        result = CreateHostBufferFrom(pcm, reinterpret_cast<const uint8_t*>(decoded),
                                      SamplesToBytes(produced), contextRef_.Get());
        if (Succeeded(result)) {
          block->buffer = std::move(pcm);
          made = true;
          // Unsigned: a delay longer than the time wraps below 0.
          block->time = FramesToMs(timeBase) - decoderDelayMs;
        }
      }
    }

    // After a switch the new sub-stream may repeat audio the old one
    // already delivered: cut what overlaps by more than the rounding
    // tolerance, drop what lies wholly before.
    if (made && switched && TimeDiff(runningEndMs, block->time) > kRoundingToleranceMs) {
      if (TrimAudioData(block, runningEndMs) != 0) {
        produced = BytesToSamples(block->buffer->Size());
        timeBase = MsToFrames(block->time);
      } else {
        block->buffer.Reset();
        dropped = true;
        result = kNoData;  // decoding goes on in this call
      }
    }

    runningFrames = timeBase + produced / outputFormat_->channels;
    runningEndMs = FramesToMs(runningFrames);

    if (entry->size == 0 || (used == 0 && produced == 0)) {
      DropEntry();
      atEntryStart = true;
    }
    if (made && !dropped) return result;
    // The loop condition ends the call unless the step asked for more input.
    if (result != kNoData) break;
    entry = NextEntry(&switched);
    takeDecoder();
  }
  return result;
}

Result WmaFormat::DrainDecoder(DecodedBlock* block) {
  StreamDecoder* decoder = CurrentDecoder();
  uint32_t used = 0;
  uint32_t produced = maxSamples;
  Result result = decoder != nullptr && outputBuffer
                      ? decoder->Decode(nullptr, 0, &used, outputBuffer.get(), &produced, 1)
                      : kNoData;
  if (result != kOk || produced == 0) {
    drainPending = false;  // nothing more to come out
    return Failed(result) ? result : kNoData;
  }
  if (produced > maxSamples) produced = maxSamples;
  ComRef<IBuffer> pcm;
  result = CreateHostBufferFrom(pcm, reinterpret_cast<const uint8_t*>(outputBuffer.get()),
                                SamplesToBytes(produced), contextRef_.Get());
  if (Failed(result)) {
    drainPending = false;
    return result;
  }
  block->buffer = std::move(pcm);
  block->time = FramesToMs(runningFrames) - decoderDelayMs;
  runningFrames += produced / outputFormat_->channels;
  runningEndMs = FramesToMs(runningFrames);
  return kOk;
}

Result WmaFormat::UpdateFormat(uint32_t* timeFrames, bool forced,
                               std::unique_ptr<int16_t[]>* retired) {
  StreamDecoder* decoder = CurrentDecoder();
  if (decoder == nullptr || !outputFormat_) return kFail;
  outputFormat_->bitsPerSample = 16;  // the decoders deliver 16-bit PCM

  uint16_t channels = 0;
  uint32_t rate = 0;
  if (Result rc = decoder->GetOutputChannels(&channels); Failed(rc)) return rc;
  if (Result rc = decoder->GetOutputRate(&rate); Failed(rc)) return rc;
  // Every conversion divides by these, and multiplies them in 32 bits.
  if (channels == 0 || rate == 0 || !PcmRateFits(16, rate, channels)) return kFail;

  bool changed = false;
  if (forced || channels != outputFormat_->channels || rate != outputFormat_->samplesPerSecond) {
    const uint32_t ms = FramesToMs(*timeFrames);
    outputFormat_->channels = channels;
    outputFormat_->samplesPerSecond = rate;
    *timeFrames = MsToFrames(ms);
    changed = true;
  }

  uint32_t samples = 0;
  Result rc = decoder->GetMaxSamples(&samples);
  if (Failed(rc)) return rc;
  // A decoder whose calls could write more than the 16-bit block size holds
  // is offered no more than it holds; it keeps the rest for the next call.
  const uint32_t frameBytes = 2u * channels;
  samples = std::min(samples, BlockSizeField(0xFFFFFFFFu, frameBytes) / frameBytes * channels);
  const bool resized = forced || samples != maxSamples;
  if (changed || resized) {
    // Asked before a new block size is taken: a failure must leave the size
    // and the output buffer in step, or the next Decode would be offered
    // more room than the buffer has.
    uint32_t delay = 0;
    rc = decoder->GetDelay(&delay);
    if (Failed(rc)) return rc;
    decoderDelayMs = SamplesToMs(delay);
  }
  if (resized) {
    maxSamples = samples;
    framesPerBlock = samples / channels;
    outputBlockBytes = SamplesToBytes(samples);
    outputFormat_->maxBlockSize = static_cast<uint16_t>(outputBlockBytes);  // fits, see above
  }

  if (outputBuffer && outputBufferSize == outputBlockBytes) return rc;
  return EnsureOutputBuffer(retired);
}

Result WmaFormat::EnsureOutputBuffer(std::unique_ptr<int16_t[]>* retired) {
  if (retired != nullptr) {
    *retired = std::move(outputBuffer);
  } else {
    outputBuffer.reset();
  }
  outputBufferSize = 0;
  // Whole 16-bit samples, and never a zero-length array.
  const uint32_t elements = outputBlockBytes / 2 + 1;
  outputBuffer.reset(new (std::nothrow) int16_t[elements]);
  if (!outputBuffer) return kOutOfMemory;
  outputBufferSize = outputBlockBytes;
  return kOk;
}

}  // namespace kvx
