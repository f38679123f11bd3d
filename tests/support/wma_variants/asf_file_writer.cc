// asf_file_writer.cc: the ASF file through libavformat.
#include "tests/support/wma_variants/asf_file_writer.h"

#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace kvx::fixtures {
namespace {

std::string AvText(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  return text;
}

struct OutputCloser {
  void operator()(AVFormatContext* context) const {
    if (context->pb != nullptr) avio_closep(&context->pb);
    avformat_free_context(context);
  }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

}  // namespace

bool WriteAsfFile(const std::string& path, const VariantStream& stream, std::string* error) {
  auto fail = [&](const std::string& what, int rc) {
    *error = path + ": " + what + ": " + AvText(rc);
    return false;
  };
  AVFormatContext* raw = nullptr;
  if (int rc = avformat_alloc_output_context2(&raw, nullptr, "asf", path.c_str()); rc < 0) {
    return fail("no ASF muxer", rc);
  }
  std::unique_ptr<AVFormatContext, OutputCloser> output(raw);
  AVStream* st = avformat_new_stream(output.get(), nullptr);
  if (st == nullptr) return fail("no stream", AVERROR(ENOMEM));
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = stream.formatTag == 0x0163   ? AV_CODEC_ID_WMALOSSLESS
                  : stream.formatTag == 0x0162 ? AV_CODEC_ID_WMAPRO
                                               : AV_CODEC_ID_WMAV2;
  par->codec_tag = stream.formatTag;
  par->sample_rate = static_cast<int>(stream.rate);
  av_channel_layout_default(&par->ch_layout, stream.channels);
  par->bit_rate = int64_t{stream.avgBytesPerSecond} * 8;
  par->block_align = static_cast<int>(stream.blockAlign);
  par->bits_per_coded_sample = stream.bitsPerSample;
  par->extradata = static_cast<uint8_t*>(
      av_mallocz(stream.codecData.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr) return fail("codec data", AVERROR(ENOMEM));
  std::memcpy(par->extradata, stream.codecData.data(), stream.codecData.size());
  par->extradata_size = static_cast<int>(stream.codecData.size());
  st->time_base = AVRational{1, 1000};

  if (int rc = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE); rc < 0) {
    return fail("cannot write", rc);
  }
  if (int rc = avformat_write_header(output.get(), nullptr); rc < 0) return fail("header", rc);
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) return fail("packet", AVERROR(ENOMEM));
  for (size_t i = 0; i < stream.packets.size(); ++i) {
    const CodecPacket& source = stream.packets[i];
    av_packet_unref(packet.get());
    if (int rc = av_new_packet(packet.get(), static_cast<int>(source.bytes.size())); rc < 0) {
      return fail("packet", rc);
    }
    std::memcpy(packet->data, source.bytes.data(), source.bytes.size());
    packet->stream_index = 0;
    packet->pts = packet->dts = source.timeMs;
    const int64_t next =
        i + 1 < stream.packets.size() ? stream.packets[i + 1].timeMs : stream.durationMs;
    packet->duration = next > source.timeMs ? next - source.timeMs : 0;
    packet->flags = AV_PKT_FLAG_KEY;
    if (int rc = av_write_frame(output.get(), packet.get()); rc < 0) return fail("packet", rc);
  }
  if (int rc = av_write_trailer(output.get()); rc < 0) return fail("trailer", rc);
  return true;
}

}  // namespace kvx::fixtures
