// ref_decode.cc: kvx-refdecode, the reference decoding of a file's audio.
//
//   kvx-refdecode [--stream K] [--pts] FILE
//
// Decodes audio stream K (0: the first audio stream) of FILE with libavcodec
// and writes it to standard output as interleaved signed 16-bit
// little-endian PCM, converted through libswresample with default options:
// what `ffmpeg -i FILE -map 0:a:K -f s16le -` writes on the same machine.
// With --pts it writes instead one line per decoded frame: its pts in ms
// (libavcodec's best-effort timestamp, as ffprobe -show_frames shows it) and
// its sample frame count. Exit status 0, 1 for a file that cannot be
// decoded, 2 for bad usage; errors are one line on standard error.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::string AvError(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  return text;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "kvx-refdecode: %s\n", message.c_str());
  return 1;
}

class Decoder {
 public:
  Decoder(AVCodecContext* codec, AVStream* stream, bool printPts)
      : codec_(codec), stream_(stream), printPts_(printPts), frame_(av_frame_alloc()) {}

  // Sends one packet (null: the end) and writes every frame it gives. A
  // packet the codec refuses is skipped, as the ffmpeg command line reports
  // it and goes on with the next one; only running out of memory stops.
  int Feed(const AVPacket* packet) {
    int rc = avcodec_send_packet(codec_, packet);
    if (rc == AVERROR(ENOMEM)) return rc;
    if (rc < 0 && rc != AVERROR(EAGAIN)) return 0;
    for (;;) {
      rc = avcodec_receive_frame(codec_, frame_.get());
      if (rc == AVERROR(ENOMEM)) return rc;
      if (rc < 0) return 0;  // wants input, has ended, or refused this packet
      rc = Write(*frame_);
      av_frame_unref(frame_.get());
      if (rc < 0) return rc;
    }
  }

 private:
  int Write(const AVFrame& frame) {
    if (printPts_) {
      int64_t pts = frame.best_effort_timestamp;
      int64_t ms = pts == AV_NOPTS_VALUE ? -1 : av_rescale_q(pts, stream_->time_base, {1, 1000});
      std::printf("%" PRId64 " %d\n", ms, frame.nb_samples);
      return 0;
    }
    if (int rc = Configure(frame); rc < 0) return rc;
    const int channels = frame.ch_layout.nb_channels;
    out_.resize(static_cast<size_t>(frame.nb_samples) * channels);
    uint8_t* target = reinterpret_cast<uint8_t*>(out_.data());
    int n = swr_convert(swr_.get(), &target, frame.nb_samples,
                        const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
    if (n < 0) return n;
    std::fwrite(out_.data(), sizeof(int16_t) * channels, static_cast<size_t>(n), stdout);
    return 0;
  }

  // Builds the converter for the frames' format once; a frame without a
  // layout gets the default one for its channel count, as in the ffmpeg
  // command line's filter graph.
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
  AVStream* stream_;
  bool printPts_;
  std::unique_ptr<AVFrame, FrameFreer> frame_;
  std::unique_ptr<SwrContext, SwrFreer> swr_;
  std::vector<int16_t> out_;
};

int Usage() {
  std::fprintf(stderr, "usage: kvx-refdecode [--stream K] [--pts] FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool printPts = false;
  int wanted = 0;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pts") == 0) {
      printPts = true;
    } else if (std::strcmp(argv[i], "--stream") == 0 && i + 1 < argc) {
      char* end = nullptr;
      long k = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || k < 0 || k > 1000) return Usage();
      wanted = static_cast<int>(k);
    } else if (argv[i][0] == '-' || path != nullptr) {
      return Usage();
    } else {
      path = argv[i];
    }
  }
  if (path == nullptr) return Usage();
  av_log_set_level(AV_LOG_QUIET);

  AVFormatContext* rawFormat = nullptr;
  if (int rc = avformat_open_input(&rawFormat, path, nullptr, nullptr); rc < 0) {
    return Fail(std::string(path) + ": " + AvError(rc));
  }
  std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
  if (int rc = avformat_find_stream_info(format.get(), nullptr); rc < 0) {
    return Fail(std::string(path) + ": " + AvError(rc));
  }
  AVStream* stream = nullptr;
  for (unsigned i = 0, audio = 0; i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (static_cast<int>(audio++) == wanted) stream = format->streams[i];
  }
  if (stream == nullptr) return Fail(std::string(path) + ": no audio stream " + std::to_string(wanted));

  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return Fail(std::string(path) + ": no decoder for the audio stream");
  std::unique_ptr<AVCodecContext, CodecFreer> context(avcodec_alloc_context3(codec));
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  if (!context || !packet) return Fail("out of memory");
  if (int rc = avcodec_parameters_to_context(context.get(), stream->codecpar); rc < 0) {
    return Fail(AvError(rc));
  }
  context->pkt_timebase = stream->time_base;
  if (int rc = avcodec_open2(context.get(), codec, nullptr); rc < 0) {
    return Fail(std::string(path) + ": cannot open the decoder: " + AvError(rc));
  }

  Decoder decoder(context.get(), stream, printPts);
  for (;;) {
    int rc = av_read_frame(format.get(), packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) break;  // a damaged tail ends the input, as for the command line
    if (packet->stream_index == stream->index) rc = decoder.Feed(packet.get());
    av_packet_unref(packet.get());
    if (rc < 0) return Fail(std::string(path) + ": " + AvError(rc));
  }
  if (int rc = decoder.Feed(nullptr); rc < 0) return Fail(std::string(path) + ": " + AvError(rc));
  return std::fflush(stdout) == 0 ? 0 : Fail("cannot write the output");
}
