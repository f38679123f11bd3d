// av_file_decoder.h: AvFileDecoder, one audio stream of a file decoded with
// libavformat and libavcodec and converted to interleaved signed 16-bit PCM
// through libswresample with default options: what `ffmpeg -i FILE -f s16le`
// does on the same machine. The reference decoder (kvx-refdecode) and the
// benchmarks' floor (kvx-direct-decode) are both this loop; one owner, one
// thread.
#ifndef KVX_TESTS_SUPPORT_REF_DECODE_AV_FILE_DECODER_H_
#define KVX_TESTS_SUPPORT_REF_DECODE_AV_FILE_DECODER_H_

#include <cstdint>
#include <functional>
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

namespace kvx::refdecode {

inline std::string AvError(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  return text;
}

class AvFileDecoder {
 public:
  // Called for every decoded frame: with its converted samples (`frames`
  // sample frames, interleaved), or with null samples when the caller asked
  // for no conversion. A negative return stops the decoding with that code.
  using FrameSink = std::function<int(const AVFrame& frame, const int16_t* samples, int frames)>;

  // Opens audio stream `wanted` of `path`, counting audio streams from 0.
  // False with a one-line reason in `error`.
  bool Open(const std::string& path, int wanted, std::string* error) {
    AVFormatContext* raw = nullptr;
    if (int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0) {
      *error = path + ": " + AvError(rc);
      return false;
    }
    format_.reset(raw);
    if (int rc = avformat_find_stream_info(format_.get(), nullptr); rc < 0) {
      *error = path + ": " + AvError(rc);
      return false;
    }
    for (unsigned i = 0, audio = 0; i < format_->nb_streams; ++i) {
      if (format_->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      if (static_cast<int>(audio++) == wanted) stream_ = format_->streams[i];
    }
    if (stream_ == nullptr) {
      *error = path + ": no audio stream " + std::to_string(wanted);
      return false;
    }
    const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
    if (codec == nullptr) {
      *error = path + ": no decoder for the audio stream";
      return false;
    }
    codec_.reset(avcodec_alloc_context3(codec));
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!codec_ || !packet_ || !frame_) {
      *error = "out of memory";
      return false;
    }
    if (int rc = avcodec_parameters_to_context(codec_.get(), stream_->codecpar); rc < 0) {
      *error = path + ": " + AvError(rc);
      return false;
    }
    codec_->pkt_timebase = stream_->time_base;
    if (int rc = avcodec_open2(codec_.get(), codec, nullptr); rc < 0) {
      *error = path + ": cannot open the decoder: " + AvError(rc);
      return false;
    }
    return true;
  }

  AVStream* stream() const { return stream_; }

  // Decodes the stream to its end, converting each frame when `convert`.
  // A damaged tail ends the input, as for the command line. 0, or the
  // negative code that stopped it.
  int Run(const FrameSink& sink, bool convert) {
    for (;;) {
      int rc = av_read_frame(format_.get(), packet_.get());
      if (rc < 0) break;  // the end, or a damaged tail
      if (packet_->stream_index == stream_->index) rc = Feed(packet_.get(), sink, convert);
      av_packet_unref(packet_.get());
      if (rc < 0) return rc;
    }
    return Feed(nullptr, sink, convert);
  }

 private:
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

  // Sends one packet (null: the end) and hands on every frame it gives. A
  // packet the codec refuses is skipped, as the ffmpeg command line reports
  // it and goes on with the next one; only running out of memory stops.
  int Feed(const AVPacket* packet, const FrameSink& sink, bool convert) {
    int rc = avcodec_send_packet(codec_.get(), packet);
    if (rc == AVERROR(ENOMEM)) return rc;
    if (rc < 0 && rc != AVERROR(EAGAIN)) return 0;
    for (;;) {
      rc = avcodec_receive_frame(codec_.get(), frame_.get());
      if (rc == AVERROR(ENOMEM)) return rc;
      if (rc < 0) return 0;  // wants input, has ended, or refused this packet
      rc = convert ? Convert(*frame_, sink) : sink(*frame_, nullptr, frame_->nb_samples);
      av_frame_unref(frame_.get());
      if (rc < 0) return rc;
    }
  }

  int Convert(const AVFrame& frame, const FrameSink& sink) {
    if (int rc = Configure(frame); rc < 0) return rc;
    const int channels = frame.ch_layout.nb_channels;
    out_.resize(static_cast<size_t>(frame.nb_samples) * channels);
    uint8_t* target = reinterpret_cast<uint8_t*>(out_.data());
    int n = swr_convert(swr_.get(), &target, frame.nb_samples,
                        const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
    if (n < 0) return n;
    return sink(frame, out_.data(), n);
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

  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  AVStream* stream_ = nullptr;  // owned by format_
  std::unique_ptr<AVCodecContext, CodecFreer> codec_;
  std::unique_ptr<AVPacket, PacketFreer> packet_;
  std::unique_ptr<AVFrame, FrameFreer> frame_;
  std::unique_ptr<SwrContext, SwrFreer> swr_;
  std::vector<int16_t> out_;
};

}  // namespace kvx::refdecode

#endif  // KVX_TESTS_SUPPORT_REF_DECODE_AV_FILE_DECODER_H_
