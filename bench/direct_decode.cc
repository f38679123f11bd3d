// direct_decode.cc: kvx-direct-decode, the floor kvx-play is measured
// against: a plain libavformat + libavcodec decode loop over the first audio
// stream of a file, with the same conversion to interleaved 16-bit PCM as
// the decoder library makes (libswresample, same layout and rate on both
// sides), and nothing written. No plug-in, no host.
//
//   kvx-direct-decode FILE
//
// Prints one line to standard error: the frames decoded. Exit status 0,
// 1 for a file that cannot be decoded, 2 for bad usage.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

namespace {

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "kvx-direct-decode: %s\n", message.c_str());
  return 1;
}

std::string AvError(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  return text;
}

class Decoder {
 public:
  explicit Decoder(AVCodecContext* codec) : codec_(codec), frame_(av_frame_alloc()) {}

  // Sends one packet (null: the end) and converts every frame it gives; a
  // packet the codec refuses is skipped, as the player does.
  int Feed(const AVPacket* packet) {
    int rc = avcodec_send_packet(codec_, packet);
    if (rc == AVERROR(ENOMEM)) return rc;
    if (rc < 0 && rc != AVERROR(EAGAIN)) return 0;
    for (;;) {
      rc = avcodec_receive_frame(codec_, frame_.get());
      if (rc == AVERROR(ENOMEM)) return rc;
      if (rc < 0) return 0;
      rc = Convert(*frame_);
      av_frame_unref(frame_.get());
      if (rc < 0) return rc;
    }
  }

  int64_t frames() const { return frames_; }

 private:
  int Convert(const AVFrame& frame) {
    if (int rc = Configure(frame); rc < 0) return rc;
    const int channels = frame.ch_layout.nb_channels;
    out_.resize(static_cast<size_t>(frame.nb_samples) * channels);
    uint8_t* target = reinterpret_cast<uint8_t*>(out_.data());
    int n = swr_convert(swr_.get(), &target, frame.nb_samples,
                        const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
    if (n < 0) return n;
    frames_ += n;
    return 0;
  }

  // The converter for the frames' format, built once; a frame without a
  // layout gets the default one for its channel count.
  int Configure(const AVFrame& frame) {
    if (swr_) return 0;
    AVChannelLayout layout = {};
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&layout, frame.ch_layout.nb_channels);
    } else {
      av_channel_layout_copy(&layout, &frame.ch_layout);
    }
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_S16, frame.sample_rate, &layout,
                                 static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0,
                                 nullptr);
    swr_.reset(raw);
    av_channel_layout_uninit(&layout);
    if (rc >= 0) rc = swr_init(swr_.get());
    return rc;
  }

  AVCodecContext* codec_;
  std::unique_ptr<AVFrame, FrameFreer> frame_;
  std::unique_ptr<SwrContext, SwrFreer> swr_;
  std::vector<int16_t> out_;
  int64_t frames_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: kvx-direct-decode FILE\n");
    return 2;
  }
  const std::string path = argv[1];
  av_log_set_level(AV_LOG_QUIET);

  AVFormatContext* rawFormat = nullptr;
  if (int rc = avformat_open_input(&rawFormat, path.c_str(), nullptr, nullptr); rc < 0) {
    return Fail(path + ": " + AvError(rc));
  }
  std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
  if (int rc = avformat_find_stream_info(format.get(), nullptr); rc < 0) {
    return Fail(path + ": " + AvError(rc));
  }
  int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return Fail(path + ": no audio stream");
  AVStream* stream = format->streams[index];

  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return Fail(path + ": no decoder for the audio stream");
  std::unique_ptr<AVCodecContext, CodecFreer> context(avcodec_alloc_context3(codec));
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  if (!context || !packet) return Fail("out of memory");
  if (int rc = avcodec_parameters_to_context(context.get(), stream->codecpar); rc < 0) {
    return Fail(path + ": " + AvError(rc));
  }
  context->pkt_timebase = stream->time_base;
  if (int rc = avcodec_open2(context.get(), codec, nullptr); rc < 0) {
    return Fail(path + ": cannot open the decoder: " + AvError(rc));
  }

  Decoder decoder(context.get());
  for (;;) {
    int rc = av_read_frame(format.get(), packet.get());
    if (rc < 0) break;  // the end, or a damaged tail
    if (packet->stream_index == index) rc = decoder.Feed(packet.get());
    av_packet_unref(packet.get());
    if (rc < 0) return Fail(path + ": " + AvError(rc));
  }
  if (int rc = decoder.Feed(nullptr); rc < 0) return Fail(path + ": " + AvError(rc));
  std::fprintf(stderr, "kvx-direct-decode: %" PRId64 " frames\n", decoder.frames());
  return 0;
}
