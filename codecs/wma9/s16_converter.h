// s16_converter.h: turns decoded frames into interleaved signed 16-bit PCM,
// the same way the ffmpeg command line converts a decoder's output for
// `-f s16le`: through libswresample with its default options, at the
// frame's own rate and channel layout, so that only the sample format and
// the interleaving change.
//
// Owned by one decoder; it keeps one resampler context and rebuilds it when
// the frames' format, layout or rate changes.
#ifndef KVX_CODECS_WMA9_S16_CONVERTER_H_
#define KVX_CODECS_WMA9_S16_CONVERTER_H_

#include <cstdint>
#include <vector>

#include "codecs/wma9/av_holders.h"
#include "contract/result.h"

namespace kvx {
namespace wma9 {

class S16Converter {
 public:
  S16Converter() = default;
  ~S16Converter();
  S16Converter(const S16Converter&) = delete;
  S16Converter& operator=(const S16Converter&) = delete;

  // Writes the frame's samples, interleaved, to `target`, which has room for
  // `room` samples, and says how many it wrote. kFail for a frame whose
  // channel count is not `channels` or that needs more room; the
  // resampler's failure mapped by MapAvResult (nothing written then).
  [[nodiscard]] Result Convert(const AVFrame& frame, uint32_t channels, int16_t* target,
                               size_t room, size_t* written);
  // The same, appended to `out`; kOutOfMemory. `out` is unchanged on
  // failure.
  [[nodiscard]] Result Append(const AVFrame& frame, uint32_t channels, std::vector<int16_t>& out);

  // Drops the resampler; the next frame builds a new one.
  void Clear();

 private:
  [[nodiscard]] Result Configure(const AVFrame& frame);

  ResamplerPtr resampler_;
  // What resampler_ was built for; meaningful only while it exists.
  int format_ = -1;
  int rate_ = 0;
  AVChannelLayout layout_ = {};
};

}  // namespace wma9
}  // namespace kvx

#endif  // KVX_CODECS_WMA9_S16_CONVERTER_H_
