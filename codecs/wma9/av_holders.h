// av_holders.h: owners for the libavcodec, libavutil and libswresample
// objects the decoder keeps, and the one mapping from a library return to a
// decoder result code.
//
// Every object lives in a std::unique_ptr whose deleter calls the library's
// own free function, so no path leaks one. Used by one decoder instance on
// whatever thread drives it.
#ifndef KVX_CODECS_WMA9_AV_HOLDERS_H_
#define KVX_CODECS_WMA9_AV_HOLDERS_H_

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include "contract/result.h"

namespace kvx {
namespace wma9 {

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ResamplerDeleter {
  void operator()(SwrContext* resampler) const { swr_free(&resampler); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerDeleter>;

// The decoder result for a libavcodec, libavutil or libswresample return:
//   >= 0                  kOk
//   AVERROR(EAGAIN)       kNoData: the codec needs more input before it gives a frame
//   AVERROR_EOF           kNoData: the drained codec has nothing more to give
//   AVERROR(ENOMEM)       kOutOfMemory
//   AVERROR(EINVAL)       kInvalidArg: the codec was driven or set up wrongly
//   anything else         kFail: a corrupt block (AVERROR_INVALIDDATA and the like)
// The decode loop tells EAGAIN and EOF apart itself before it maps a return;
// this is the single place that turns a library error into a result.
inline Result MapAvResult(int rc) {
  if (rc >= 0) return kOk;
  if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return kNoData;
  if (rc == AVERROR(ENOMEM)) return kOutOfMemory;
  if (rc == AVERROR(EINVAL)) return kInvalidArg;
  return kFail;
}

}  // namespace wma9
}  // namespace kvx

#endif  // KVX_CODECS_WMA9_AV_HOLDERS_H_
