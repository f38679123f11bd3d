// s16_converter.cc: decoded frames to interleaved 16-bit PCM through
// libswresample.
#include "codecs/wma9/s16_converter.h"

#include <new>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace kvx {
namespace wma9 {
namespace {

// The layout the conversion runs in. A frame whose layout says only how
// many channels it has gets the default layout for that count, as the
// ffmpeg command line gives its filter graph; input and output layouts are
// the same, so no channel is mixed either way.
Result LayoutOf(const AVFrame& frame, AVChannelLayout* layout) {
  if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(layout, frame.ch_layout.nb_channels);
    return kOk;
  }
  return MapAvResult(av_channel_layout_copy(layout, &frame.ch_layout));
}

}  // namespace

S16Converter::~S16Converter() { Clear(); }

void S16Converter::Clear() {
  resampler_.reset();
  av_channel_layout_uninit(&layout_);
  format_ = -1;
  rate_ = 0;
}

Result S16Converter::Configure(const AVFrame& frame) {
  AVChannelLayout layout = {};
  if (Result rc = LayoutOf(frame, &layout); Failed(rc)) return rc;
  if (resampler_ && frame.format == format_ && frame.sample_rate == rate_ &&
      av_channel_layout_compare(&layout, &layout_) == 0) {
    av_channel_layout_uninit(&layout);
    return kOk;
  }
  Clear();
  SwrContext* raw = nullptr;
  int rc = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_S16, frame.sample_rate, &layout,
                               static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0,
                               nullptr);
  ResamplerPtr resampler(raw);
  if (rc >= 0) rc = swr_init(resampler.get());
  if (rc < 0) {
    av_channel_layout_uninit(&layout);
    return MapAvResult(rc);
  }
  resampler_ = std::move(resampler);
  layout_ = layout;  // takes over what `layout` owned
  format_ = frame.format;
  rate_ = frame.sample_rate;
  return kOk;
}

Result S16Converter::Convert(const AVFrame& frame, uint32_t channels, int16_t* target,
                             size_t room, size_t* written) {
  *written = 0;
  if (frame.ch_layout.nb_channels <= 0 ||
      static_cast<uint32_t>(frame.ch_layout.nb_channels) != channels || frame.nb_samples < 0) {
    return kFail;
  }
  if (frame.nb_samples == 0) return kOk;
  if (static_cast<size_t>(frame.nb_samples) * channels > room) return kFail;
  if (Result rc = Configure(frame); Failed(rc)) return rc;
  uint8_t* out = reinterpret_cast<uint8_t*>(target);
  // Same rate on both sides: every input sample comes out in this call.
  int converted = swr_convert(resampler_.get(), &out, frame.nb_samples,
                              const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
  if (converted < 0) return MapAvResult(converted);
  *written = static_cast<size_t>(converted) * channels;
  return kOk;
}

Result S16Converter::Append(const AVFrame& frame, uint32_t channels, std::vector<int16_t>& out) {
  const size_t start = out.size();
  const size_t count = frame.nb_samples > 0 ? static_cast<size_t>(frame.nb_samples) * channels : 0;
  try {
    out.resize(start + count);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  size_t written = 0;
  Result rc = Convert(frame, channels, out.data() + start, count, &written);
  out.resize(start + written);
  return rc;
}

}  // namespace wma9
}  // namespace kvx
