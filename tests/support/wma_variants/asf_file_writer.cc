// asf_file_writer.cc: the ASF file through libavformat.
#include "tests/support/wma_variants/asf_file_writer.h"

#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "tests/support/asf_edit.h"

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

void SubtractLe(std::vector<uint8_t>* b, size_t at, int bytes, uint64_t amount) {
  testing::PutLe(*b, at, bytes, testing::GetLe(*b, at, bytes) - amount);
}

constexpr uint8_t kStreamPropertiesId[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                             0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
// Offsets in a stream properties object: the type-specific data (the wave
// format) and its length; in the file properties object: the file size; in
// every object: its size.
constexpr size_t kTypeSpecificAt = 78;
constexpr size_t kTypeSpecificLengthAt = 64;
constexpr size_t kFileSizeAt = 40;
constexpr size_t kObjectSizeAt = 16;

// The muxer writes the extensible wave format (tag 0xFFFE, the real tag in
// its sub-format) for more than two channels or more than 48 kHz, which no
// WMA 9 file has. Rewrites it as the plain record with the stream's tag and
// its 18 bytes of codec data, and makes the sizes of the objects around it
// and of the file 22 bytes smaller. False when there is no extensible
// record of the stream (the muxer wrote the plain one).
bool MakeWaveFormatPlain(std::vector<uint8_t>* file, const VariantStream& stream) {
  constexpr size_t kExtensible = 22;  // valid bits, channel mask, sub-format
  for (size_t object = 0; object + kTypeSpecificAt + 18 + kExtensible <= file->size(); ++object) {
    if (std::memcmp(file->data() + object, kStreamPropertiesId, 16) != 0) continue;
    const size_t at = object + kTypeSpecificAt;
    uint8_t* record = file->data() + at;
    const size_t extra = record[16] | record[17] << 8;
    const uint16_t tag = static_cast<uint16_t>(record[0] | record[1] << 8);
    const uint16_t subTag = static_cast<uint16_t>(record[18 + 6] | record[18 + 7] << 8);
    if (tag != 0xFFFE || subTag != stream.formatTag ||
        extra != kExtensible + stream.codecData.size() || at + 18 + extra > file->size()) {
      return false;
    }
    record[0] = static_cast<uint8_t>(stream.formatTag);
    record[1] = static_cast<uint8_t>(stream.formatTag >> 8);
    record[16] = static_cast<uint8_t>(stream.codecData.size());
    record[17] = 0;
    std::memcpy(record + 18, stream.codecData.data(), stream.codecData.size());
    const auto cut = file->begin() + static_cast<std::ptrdiff_t>(at + 18 + stream.codecData.size());
    file->erase(cut, cut + kExtensible);
    SubtractLe(file, object + kObjectSizeAt, 8, kExtensible);
    SubtractLe(file, object + kTypeSpecificLengthAt, 4, kExtensible);
    SubtractLe(file, kObjectSizeAt, 8, kExtensible);  // the header object, first in the file
    if (const size_t properties = testing::FilePropertiesAt(*file); properties != 0) {
      SubtractLe(file, properties + kFileSizeAt, 8, kExtensible);
    }
    return true;
  }
  return false;
}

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
  output.reset();  // closes the file

  std::vector<uint8_t> bytes = testing::ReadBytes(path);
  if (MakeWaveFormatPlain(&bytes, stream)) testing::WriteBytes(path, bytes);
  return true;
}

}  // namespace kvx::fixtures
