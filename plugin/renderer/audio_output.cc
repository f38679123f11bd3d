// audio_output.cc: the renderer's data path. Packets go straight to the
// format; the pump takes decoded blocks from it, stamps them and writes them
// to the current audio stream, repairing what the stream refuses: late data
// is trimmed or dropped, data that would leave a gap is rewritten as a timed
// block.
//
// PumpAudio and WriteAudio run only with `lock_` held: from OnStreamPacket,
// OnTimeSync and OnDryNotification. The audio stream's Write is called with
// the lock held; it is recursive, so the stream may call back on this thread.
#include "plugin/renderer/renderer.h"
#include "plugin/support/clock.h"
#include "plugin/support/time_ms.h"

namespace kvx {
Result Renderer::OnStreamPacket(IPacket* packet, int32_t offset) {
  if (seeking_ || packet == nullptr) return kOk;  // dropped during a seek
  if (lock_ == nullptr) return kFail;
  MutexGuard guard(*lock_);
  if (!ReadyForStreaming()) return kFail;
  timeOffset_ = offset;
  awaitingPacket_ = false;
  if (firstPacketPending_) {
    // Once per stream; after a seek the start time comes from OnSeekBegin.
    format_->startTime = packet->GetTime();
    (void)format_->Reset();
    firstPacketPending_ = false;
  }
  (void)format_->AddPacket(packet);
  if (state_ != RendererState::kPlaying) (void)PumpAudio(PumpMode::kFillAhead);
  return kOk;
}

Result Renderer::PumpAudio(PumpMode mode) {
  // Held here until the next fetch replaces it or the pump returns.
  DecodedBlock block;
  const uint32_t startEnd = timeLine_.writtenEnd();
  Result rc = kOk;
  for (;;) {
    const uint32_t fetchMode = packetsEnded_ ? kFetchEndOfPackets : static_cast<uint32_t>(mode);
    Result fetched = format_->GetAudioData(&block, fetchMode);
    if (fetched != kOk) {
      rc = fetched;
      break;
    }
    block.time = AdjustTime(block.time, timeOffset_);
    rc = WriteAudio(&block, timeLine_.WriteKindFor(block.time));
    // The stopping rule tests `mode`, not the fetch mode: a single-block call
    // stays single-block after the end of packets.
    if (timeLine_.PumpDone(mode, startEnd)) break;
  }
  return rc;
}

uint32_t Renderer::AdjustTime(uint32_t time, int32_t offset) {
  if (offset == 0) return time;
  if (offset < 0) return time + (0u - static_cast<uint32_t>(offset));
  uint32_t magnitude = static_cast<uint32_t>(offset);
  return time < magnitude ? 0 : time - magnitude;
}

Result Renderer::WriteAudio(DecodedBlock* block, uint32_t kind) {
  if (formatMayChange_) {
    bool switched = false;
    if (Result rc = CheckFormatChange(&switched); Failed(rc)) return rc;
    if (switched) kind = kWriteTimed;
  }

  bool retryAllowed = true;
  Result rc = kOk;
  for (;;) {
    rc = BeforeWrite();
    if (Failed(rc)) return rc;
    uint32_t size = block->Size();
    uint32_t duration = format_->BytesToMs(size);
    (void)ReportDebug("AS Write (%lu,%lu,%lu) ms=%lu tick=%lu\n",
                      static_cast<unsigned long>(size), static_cast<unsigned long>(block->time),
                      static_cast<unsigned long>(kind), static_cast<unsigned long>(duration),
                      static_cast<unsigned long>(NowMilliseconds()));

    IAudioStream* stream = CurrentAudioStream();
    if (stream == nullptr) {  // no stream to write to: the block counts as written
      UpdateWrittenEnd(*block);
      break;
    }
    // The stream borrows the buffer for the call; the block keeps it.
    AudioData record{block->buffer.Get(), block->time, kind};
    rc = stream->Write(&record);
    if (Succeeded(rc)) {
      UpdateWrittenEnd(*block);
      break;
    }

    // Refused: ask the stream what it expects next and repair.
    AudioData probe{nullptr, 0, kWriteContinuous};
    (void)stream->Write(&probe);
    const uint32_t expected = probe.time;
    const uint32_t start = block->time;
    if (IsBefore(expected, start)) {
      // The block would leave a gap: retry it once as a timed block.
      if (kind == kWriteTimed) retryAllowed = false;
      kind = kWriteTimed;
      if (retryAllowed) continue;
      break;
    }
    if (expected == start || TimeDiff(expected, start + duration) > 0) {
      // Nothing of it can be placed, or it lies wholly in the past.
      format_->DiscardBefore(expected);
      break;
    }
    // It straddles the expected time: cut it to begin there and write again.
    retryAllowed = format_->TrimAudioData(block, expected) != 0;
    if (!retryAllowed) break;
  }

  if (timeLine_.RebufferReached()) EndRebuffer();
  return rc;
}

void Renderer::UpdateWrittenEnd(const DecodedBlock& block) {
  timeLine_.NoteWritten(block.time, format_->BytesToMs(block.Size()));
}

}  // namespace kvx
