// loopback_recorder.cc: the simulated device's recording and its hand-off
// to a recording sink.
#include "host/device/loopback_recorder.h"

#include <utility>

#include "host/device/sample_conversion.h"

namespace kvx {
namespace host {

void LoopbackRecorder::Start(const PcmFormat& format, int64_t startFrame) {
  bitsPerSample_ = format.bitsPerSample;
  startFrame_ = startFrame;
}

void LoopbackRecorder::Record(const std::vector<PlayedPiece>& pieces) {
  const uint8_t silence = SilenceByte(bitsPerSample_);
  for (const PlayedPiece& piece : pieces) {
    if (!piece.audio) {
      recording_.insert(recording_.end(), piece.size, silence);
      continue;
    }
    const uint8_t* from = piece.audio->Data() + piece.offset;
    recording_.insert(recording_.end(), from, from + piece.size);
  }
}

void LoopbackRecorder::HandToSink(const std::vector<PlayedPiece>& pieces,
                                  const PcmFormat& format) {
  const uint32_t bytesPerSample = format.bitsPerSample / 8;
  for (const PlayedPiece& piece : pieces) {
    const size_t samples = piece.size / bytesPerSample;
    if (samples == 0) continue;
    if (!piece.audio) {
      // Silence of any sample size is 0 as a 16-bit sample.
      converted_.assign(samples, 0);
      sink_(format, converted_.data(), samples, nullptr);
      continue;
    }
    const uint8_t* from = piece.audio->Data() + piece.offset;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // 16-bit little-endian PCM is already what the sink takes: handed
    // straight from the buffer written, without a copy. The buffer's bytes
    // come from operator new and every stretch starts on a whole frame, so
    // the samples are aligned.
    if (bytesPerSample == 2) {
      sink_(format, reinterpret_cast<const int16_t*>(from), samples, piece.audio.Get());
      continue;
    }
#endif
    ToSamples(from, piece.size, bytesPerSample, converted_);
    sink_(format, converted_.data(), converted_.size(), nullptr);
  }
}

void LoopbackRecorder::Jump(int64_t recordedFrames, int64_t fromFrame, int64_t toFrame) {
  jumps_.push_back(RecordingJump{recordedFrames, fromFrame, toFrame});
}

std::vector<int16_t> LoopbackRecorder::Samples() const {
  if (bitsPerSample_ == 0) return {};
  std::vector<int16_t> samples;
  ToSamples(recording_.data(), recording_.size(), bitsPerSample_ / 8, samples);
  return samples;
}

std::vector<int16_t> LoopbackRecorder::TakeSamples() {
  std::vector<int16_t> samples = Samples();
  std::vector<uint8_t>().swap(recording_);  // gives the memory back
  return samples;
}

}  // namespace host
}  // namespace kvx
