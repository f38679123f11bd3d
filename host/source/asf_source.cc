// asf_source.cc: the ASF front end on libavformat.
#include "host/source/asf_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <new>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace kvx {
namespace host {
namespace {

std::string AvError(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  return text;
}

void PutBe16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  PutBe16(out, v >> 16);
  PutBe16(out, v & 0xFFFF);
}
void PutLe16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  PutLe16(out, v & 0xFFFF);
  PutLe16(out, v >> 16);
}
uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t GetLe64(const uint8_t* p) {
  return static_cast<uint64_t>(GetLe32(p)) | (static_cast<uint64_t>(GetLe32(p + 4)) << 32);
}

// The wave format record of one sub-stream, little-endian.
std::vector<uint8_t> WaveFormatRecord(const AsfSubStream& s, const AVCodecParameters& par) {
  const uint32_t extra = par.extradata != nullptr && par.extradata_size > 0
                             ? std::min<uint32_t>(static_cast<uint32_t>(par.extradata_size), 0xFFFF)
                             : 0;
  std::vector<uint8_t> out;
  PutLe16(out, s.formatTag);
  PutLe16(out, s.channels);
  PutLe32(out, s.samplesPerSecond);
  PutLe32(out, s.avgBytesPerSecond);
  PutLe16(out, s.blockAlign);
  PutLe16(out, s.bitsPerSample);
  PutLe16(out, extra);
  out.insert(out.end(), par.extradata, par.extradata + extra);
  return out;
}

// The file-level dynamic-range values, under the metadata names a WMA
// encoder writes, and the header names they are given per sub-stream.
struct DrcName {
  const char* metadata;
  const char* header;
};
constexpr DrcName kDrcNames[] = {
    {"WM/WMADRCPeakReference", "DRCPeakReference"},
    {"WM/WMADRCPeakTarget", "DRCPeakTarget"},
    {"WM/WMADRCAverageReference", "DRCAverageReference"},
    {"WM/WMADRCAverageTarget", "DRCAverageTarget"},
};

// The ASF header object and, inside it, the file properties object, as the
// 16 bytes of their identifiers stand in the file.
constexpr uint8_t kHeaderObject[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                       0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr uint8_t kFilePropertiesObject[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                               0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
// Offsets inside the file properties object, from its start.
constexpr size_t kFilePropertiesSize = 104;
constexpr size_t kPrerollOffset = 80;     // 8 bytes, ms
constexpr size_t kMaxBitRateOffset = 100; // 4 bytes, bits per second
// A header larger than this is not searched for the file properties.
constexpr uint64_t kMaxHeaderBytes = 1 << 20;

}  // namespace

void AsfSource::FormatCloser::operator()(AVFormatContext* context) const {
  avformat_close_input(&context);
}
void AsfSource::PacketFreer::operator()(AVPacket* packet) const { av_packet_free(&packet); }

AsfSource::AsfSource() = default;
AsfSource::~AsfSource() = default;

Result AsfSource::Fail(const std::string& problem) {
  error_ = path_ + ": " + problem;
  return kFail;
}

Result AsfSource::Open(const std::string& path) {
  Result rc = OpenFile(path);
  if (Failed(rc)) {
    // Nothing of a file that cannot be played stays usable.
    format_.reset();
    subStreams_.clear();
    sequence_.clear();
    header_.Reset();
  }
  return rc;
}

Result AsfSource::OpenFile(const std::string& path) {
  format_.reset();
  subStreams_.clear();
  sequence_.clear();
  readAhead_.clear();
  header_.Reset();
  error_.clear();
  preferred_ = 0;
  durationMs_ = prerollMs_ = maxBitRate_ = 0;
  path_ = path;

  if (FILE* probe = std::fopen(path.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    return Fail(std::string("cannot open: ") + std::strerror(errno));
  }
  packet_.reset(av_packet_alloc());
  if (!packet_) return kOutOfMemory;
  AVFormatContext* raw = nullptr;
  if (int rc = avformat_open_input(&raw, path.c_str(), av_find_input_format("asf"), nullptr);
      rc < 0) {
    return Fail("not an ASF file, or its header is unreadable (" + AvError(rc) + ")");
  }
  format_.reset(raw);
  if (Result rc = ReadSubStreams(); Failed(rc)) return rc;
  ReadFileProperties(path);
  if (format_->duration > 0) {
    durationMs_ = static_cast<uint32_t>(
        std::min<int64_t>(av_rescale(format_->duration, 1000, AV_TIME_BASE), UINT32_MAX));
  }
  try {
    BuildHeader();
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  return header_ ? kOk : kOutOfMemory;
}

Result AsfSource::ReadSubStreams() {
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    AVStream* stream = format_->streams[i];
    const AVCodecParameters& par = *stream->codecpar;
    if (par.codec_type != AVMEDIA_TYPE_AUDIO) {
      stream->discard = AVDISCARD_ALL;  // av_read_frame skips it
      continue;
    }
    AsfSubStream s;
    s.fileStream = static_cast<int>(i);
    s.asfStreamNumber = static_cast<uint16_t>(stream->id);
    s.formatTag = static_cast<uint16_t>(par.codec_tag);
    s.channels = static_cast<uint16_t>(par.ch_layout.nb_channels);
    s.samplesPerSecond = static_cast<uint32_t>(par.sample_rate);
    s.avgBytesPerSecond = static_cast<uint32_t>(par.bit_rate / 8);
    s.blockAlign = static_cast<uint16_t>(par.block_align);
    s.bitsPerSample = static_cast<uint16_t>(par.bits_per_coded_sample);
    s.waveFormat = WaveFormatRecord(s, par);
    subStreams_.push_back(std::move(s));
  }
  if (subStreams_.empty()) return Fail("no audio stream");
  if (subStreams_.size() > 0xFFFF) return Fail("too many audio streams");
  sequence_.assign(subStreams_.size(), 0);
  // The renderer's own choice: highest rate, then most channels, then the first.
  for (size_t k = 1; k < subStreams_.size(); ++k) {
    const AsfSubStream& a = subStreams_[k];
    const AsfSubStream& best = subStreams_[preferred_];
    if (a.samplesPerSecond > best.samplesPerSecond ||
        (a.samplesPerSecond == best.samplesPerSecond && a.channels > best.channels)) {
      preferred_ = k;
    }
  }
  return kOk;
}

void AsfSource::ReadFileProperties(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return;
  uint8_t top[30];
  std::vector<uint8_t> header;
  if (std::fread(top, 1, sizeof top, file) == sizeof top &&
      std::memcmp(top, kHeaderObject, 16) == 0) {
    const uint64_t size = GetLe64(top + 16);
    if (size > sizeof top && size <= kMaxHeaderBytes) {
      header.resize(static_cast<size_t>(size) - sizeof top);
      header.resize(std::fread(header.data(), 1, header.size(), file));
    }
  }
  std::fclose(file);
  // The header's children follow one another: identifier, 8-byte size, body.
  for (size_t at = 0; at + 24 <= header.size();) {
    const uint64_t size = GetLe64(header.data() + at + 16);
    if (size < 24 || size > header.size() - at) return;
    if (std::memcmp(header.data() + at, kFilePropertiesObject, 16) == 0 &&
        size >= kFilePropertiesSize) {
      const uint64_t preroll = GetLe64(header.data() + at + kPrerollOffset);
      prerollMs_ = static_cast<uint32_t>(std::min<uint64_t>(preroll, UINT32_MAX));
      maxBitRate_ = GetLe32(header.data() + at + kMaxBitRateOffset);
      return;
    }
    at += static_cast<size_t>(size);
  }
}

void AsfSource::BuildHeader() {
  ComRef<Values> header = Values::Create();
  if (!header) return;
  const AsfSubStream& preferred = subStreams_[preferred_];
  header->SetUInt32("StreamVersion", 0);
  int64_t start = format_->start_time;
  header->SetUInt32("Delay", start > 0 ? static_cast<uint32_t>(av_rescale(start, 1000, AV_TIME_BASE))
                                       : 0);
  if (prerollMs_ != 0) header->SetUInt32("Preroll", prerollMs_);
  header->SetUInt32("Channels", preferred.channels);
  header->SetUInt32("BitsPerSample", preferred.bitsPerSample != 0 ? preferred.bitsPerSample : 16);
  header->SetUInt32("SamplesPerSecond", preferred.samplesPerSecond);
  header->SetUInt32("AvgBitRate", preferred.avgBytesPerSecond * 8);
  if (maxBitRate_ != 0) header->SetUInt32("MaxBitRate", maxBitRate_);

  const uint32_t count = static_cast<uint32_t>(subStreams_.size());
  std::vector<uint8_t> opaque;
  PutBe16(opaque, count);
  PutBe16(opaque, count);  // one key per sub-stream
  for (uint32_t k = 0; k < count; ++k) PutBe16(opaque, k);
  for (const AsfSubStream& s : subStreams_) {
    PutBe32(opaque, static_cast<uint32_t>(s.waveFormat.size()));
    opaque.insert(opaque.end(), s.waveFormat.begin(), s.waveFormat.end());
  }
  header->SetBuffer("OpaqueData", opaque);

  std::vector<uint8_t> flags;
  PutBe16(flags, count);
  for (const AsfSubStream& s : subStreams_) PutBe16(flags, s.asfStreamNumber);
  header->SetBuffer("ASFFlags", flags);

  for (const DrcName& drc : kDrcNames) {
    const AVDictionaryEntry* entry = av_dict_get(format_->metadata, drc.metadata, nullptr, 0);
    if (entry == nullptr) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(entry->value, &end, 10);
    if (end == entry->value || *end != '\0' || errno != 0 || value > UINT32_MAX) continue;
    for (uint32_t k = 0; k < count; ++k) {
      header->SetUInt32(drc.header + std::to_string(k), static_cast<uint32_t>(value));
    }
  }
  header_ = std::move(header);
}

Result AsfSource::ReadPacket(SourcePacket* packet, bool* end) {
  *end = false;
  for (;;) {
    int rc = av_read_frame(format_.get(), packet_.get());
    if (rc == AVERROR_EOF || rc == AVERROR_INVALIDDATA) {
      *end = true;  // the end, or a tail cut short: the packets before it stand
      return kOk;
    }
    if (rc < 0) return Fail("cannot read a packet (" + AvError(rc) + ")");
    auto it = std::find_if(subStreams_.begin(), subStreams_.end(), [&](const AsfSubStream& s) {
      return s.fileStream == packet_->stream_index;
    });
    if (it == subStreams_.end()) {
      av_packet_unref(packet_.get());
      continue;
    }
    const AVStream* stream = format_->streams[packet_->stream_index];
    int64_t pts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
    int64_t ms = pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(pts, stream->time_base, {1, 1000});
    const uint32_t size = static_cast<uint32_t>(std::max(packet_->size, 0));
    const uint32_t blocks = it->blockAlign != 0 ? size / it->blockAlign : 1;
    try {
      packet->payload.resize(size + 1);
    } catch (const std::bad_alloc&) {
      av_packet_unref(packet_.get());
      return kOutOfMemory;
    }
    packet->payload[0] = static_cast<uint8_t>(blocks & 0x0F);
    if (size > 0) std::memcpy(packet->payload.data() + 1, packet_->data, size);
    packet->timeMs = static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, UINT32_MAX));
    packet->flags = (packet_->flags & AV_PKT_FLAG_KEY) != 0 ? kAsfKeyFrame : 0;
    packet->key = static_cast<uint16_t>(it - subStreams_.begin());
    packet->lost = false;
    av_packet_unref(packet_.get());
    return kOk;
  }
}

Result AsfSource::NextPacket(SourcePacket* packet, bool* end) {
  if (packet == nullptr || end == nullptr) return kInvalidArg;
  *end = false;
  if (!format_) return kWrongState;
  if (!readAhead_.empty()) {
    *packet = std::move(readAhead_.front());
    readAhead_.pop_front();
  } else if (Result rc = ReadPacket(packet, end); Failed(rc) || *end) {
    return rc;
  }
  // Numbered as handed out, so that the packets a seek skips leave no gap.
  uint8_t& next = sequence_[packet->key];
  packet->payload[0] = static_cast<uint8_t>((next << 4) | (packet->payload[0] & 0x0F));
  next = static_cast<uint8_t>((next + 1) & 0x0F);
  return kOk;
}

// libavformat seeks to a container packet, which holds several codec
// packets, so the first ones after it may still lie before the target: the
// packets are read ahead until every sub-stream seen has one past the target
// (or the file ends), and those before each sub-stream's holding packet are
// dropped.
Result AsfSource::Seek(uint32_t ms) {
  if (!format_) return kWrongState;
  const int64_t target = static_cast<int64_t>(ms) * (AV_TIME_BASE / 1000);
  if (int rc = av_seek_frame(format_.get(), -1, target, AVSEEK_FLAG_BACKWARD); rc < 0) {
    return Fail("cannot seek to " + std::to_string(ms) + " ms (" + AvError(rc) + ")");
  }
  readAhead_.clear();
  std::vector<bool> seen(subStreams_.size(), false);
  std::vector<bool> past(subStreams_.size(), false);
  // A bound on the read-ahead: far more than one container packet holds.
  constexpr size_t kMaxReadAhead = 4096;
  while (readAhead_.size() < kMaxReadAhead) {
    SourcePacket packet;
    bool end = false;
    if (Result rc = ReadPacket(&packet, &end); Failed(rc)) return rc;
    if (end) break;
    seen[packet.key] = true;
    if (packet.timeMs > ms) past[packet.key] = true;
    readAhead_.push_back(std::move(packet));
    if (std::equal(seen.begin(), seen.end(), past.begin())) break;
  }
  // For each sub-stream, the holding packet: its last one at or before ms.
  std::vector<size_t> holding(subStreams_.size(), SIZE_MAX);
  for (size_t i = 0; i < readAhead_.size(); ++i) {
    if (readAhead_[i].timeMs <= ms) holding[readAhead_[i].key] = i;
  }
  std::deque<SourcePacket> kept;
  for (size_t i = 0; i < readAhead_.size(); ++i) {
    const size_t h = holding[readAhead_[i].key];
    if (h == SIZE_MAX || i >= h) kept.push_back(std::move(readAhead_[i]));
  }
  readAhead_ = std::move(kept);
  return kOk;
}

}  // namespace host
}  // namespace kvx
