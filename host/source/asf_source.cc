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
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "host/source/asf_file_properties.h"
#include "host/source/av_error_text.h"
#include "host/source/network_input.h"
#include "streamformat/header_names.h"
#include "streamformat/header_tables.h"
#include "streamformat/packet_framing.h"
#include "streamformat/wave_format.h"

namespace kvx {
namespace host {
namespace {

// The file-level dynamic-range values, under the metadata names a WMA
// encoder writes, in the order of the header's names (kHeaderDrcNames).
constexpr const char* kDrcMetadataNames[kHeaderDrcNameCount] = {
    "WM/WMADRCPeakReference", "WM/WMADRCPeakTarget", "WM/WMADRCAverageReference",
    "WM/WMADRCAverageTarget"};

// libavformat's custom I/O reads in blocks of this size.
constexpr int kIoBufferBytes = 32768;
// Packets read ahead to find a packet's next two neighbours: far more than
// the sub-streams of one file interleave between two packets of one.
constexpr size_t kMaxNeighbourReadAhead = 256;

}  // namespace

void AsfSource::FormatCloser::operator()(AVFormatContext* context) const {
  avformat_close_input(&context);
}
void AsfSource::IoCloser::operator()(AVIOContext* io) const {
  av_freep(&io->buffer);  // libavformat may have replaced the buffer it was given
  avio_context_free(&io);
}
void AsfSource::PacketFreer::operator()(AVPacket* packet) const { av_packet_free(&packet); }

AsfSource::AsfSource() = default;
AsfSource::~AsfSource() { Clear(); }

Result AsfSource::Fail(const std::string& problem) {
  error_ = path_ + ": " + problem;
  return kFail;
}

Result AsfSource::Open(const std::string& path) {
  std::string problem;
  std::unique_ptr<ByteInput> input = IsNetworkUrl(path)
                                         ? NetworkInput::Open(path, NetworkLimits{}, &problem)
                                         : OpenFileInput(path, &problem);
  if (!input) {
    Clear();
    path_ = path;
    return Fail("cannot open: " + problem);
  }
  return Open(std::move(input), path);
}

Result AsfSource::Open(std::unique_ptr<ByteInput> input, const std::string& name) {
  Result rc = OpenInput(std::move(input), name);
  // Nothing of a file that cannot be played stays usable.
  if (Failed(rc)) Clear();
  return rc;
}

void AsfSource::Clear() {
  // The format context reads through the I/O context, which reads the input.
  format_.reset();
  io_.reset();
  interruptible_.store(nullptr);
  input_.reset();
  subStreams_.clear();
  sequence_.clear();
  readAhead_.clear();
  readEnded_ = false;
  readFailure_ = kOk;
  timeCheck_.reset();
  implausible_ = 0;
  missing_ = 0;
  gapsSeen_ = 0;
  gapPending_.clear();
  header_.Reset();
  headerBytes_.clear();
  preferred_ = 0;
  durationMs_ = longestMs_ = prerollMs_ = maxBitRate_ = 0;
  audioBitRate_ = 0;
  live_ = false;
}

int AsfSource::ReadInput(void* opaque, uint8_t* out, int size) {
  AsfSource& self = *static_cast<AsfSource*>(opaque);
  const int64_t n = self.input_->Read(out, static_cast<size_t>(std::max(size, 0)));
  if (n < 0) return AVERROR(errno != 0 ? errno : EIO);
  if (n == 0) return AVERROR_EOF;
  // Keep the header object's bytes as they pass: the file properties are
  // read from them, without a second read of an input that may be a pipe.
  const uint64_t at = self.inputAt_;
  self.inputAt_ += static_cast<uint64_t>(n);
  std::vector<uint8_t>& kept = self.headerBytes_;
  const std::optional<uint64_t> total = AsfHeaderSize(kept.data(), kept.size());
  const uint64_t want = std::min<uint64_t>(total.value_or(kMaxHeaderBytes), kMaxHeaderBytes);
  if (at == kept.size() && at < want) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(want - at, static_cast<uint64_t>(n)));
    kept.insert(kept.end(), out, out + take);
  }
  return static_cast<int>(n);
}

int64_t AsfSource::SeekInput(void* opaque, int64_t offset, int whence) {
  AsfSource& self = *static_cast<AsfSource*>(opaque);
  if (whence == AVSEEK_SIZE) {
    const std::optional<uint64_t> size = self.input_->Size();
    return size ? static_cast<int64_t>(*size) : AVERROR(ENOSYS);
  }
  if (whence != SEEK_SET || offset < 0 || !self.input_->Seek(static_cast<uint64_t>(offset))) {
    return AVERROR(EINVAL);
  }
  self.inputAt_ = static_cast<uint64_t>(offset);
  return offset;
}

Result AsfSource::OpenInput(std::unique_ptr<ByteInput> input, const std::string& name) {
  Clear();
  error_.clear();
  path_ = name;
  input_ = std::move(input);
  inputAt_ = 0;
  if (!input_) return kInvalidArg;
  interruptible_.store(input_.get());

  packet_.reset(av_packet_alloc());
  if (!packet_) return kOutOfMemory;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) return kOutOfMemory;
  io_.reset(avio_alloc_context(buffer, kIoBufferBytes, 0, this, &AsfSource::ReadInput, nullptr,
                               input_->Seekable() ? &AsfSource::SeekInput : nullptr));
  if (!io_) {
    av_free(buffer);
    return kOutOfMemory;
  }
  io_->seekable = input_->Seekable() ? AVIO_SEEKABLE_NORMAL : 0;
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return kOutOfMemory;
  raw->pb = io_.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The file's times are 32-bit ms, and no file the checks let through
  // lasts long enough to wrap them. libavformat's wrap correction takes
  // its reference from the first packet: one damaged first time would
  // move every later packet by 2^32 ms. The time check handles the one.
  raw->correct_ts_overflow = 0;
  // avformat_open_input frees the context when it fails.
  if (int rc = avformat_open_input(&raw, name.c_str(), av_find_input_format("asf"), nullptr);
      rc < 0) {
    // An input that knows why it failed (a server given up) says so.
    if (std::string problem = input_->Problem(); !problem.empty()) return Fail(problem);
    return Fail("not an ASF file, or its header is unreadable (" + AvErrorText(rc) + ")");
  }
  format_.reset(raw);
  input_->Progress();
  if (Result rc = ReadSubStreams(); Failed(rc)) return rc;
  if (Result rc = CheckProperties(); Failed(rc)) return rc;
  longestMs_ = durationMs_;
  if (longestMs_ == 0 && input_->Size()) {
    longestMs_ = static_cast<uint32_t>(LongestFromData(*input_->Size(), audioBitRate_));
  }
  timeCheck_.emplace(subStreams_.size(),
                     longestMs_ != 0 ? std::optional<int64_t>(longestMs_) : std::nullopt);
  try {
    BuildHeader();
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  return header_ ? kOk : kOutOfMemory;
}

Result AsfSource::ReadSubStreams() {
  uint64_t audioBitRate = 0;
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    AVStream* stream = format_->streams[i];
    const AVCodecParameters& par = *stream->codecpar;
    if (par.codec_type != AVMEDIA_TYPE_AUDIO) {
      stream->discard = AVDISCARD_ALL;  // av_read_frame skips it
      continue;
    }
    if (par.bit_rate < 0 || static_cast<uint64_t>(par.bit_rate) > kMaxBitRate) {
      return Fail("audio stream " + std::to_string(stream->id) + " gives a bit rate of " +
                  std::to_string(par.bit_rate) + " bit/s, beyond the " +
                  std::to_string(kMaxBitRate) + " bit/s a file may give");
    }
    audioBitRate += static_cast<uint64_t>(par.bit_rate);
    AsfSubStream s;
    s.fileStream = static_cast<int>(i);
    s.asfStreamNumber = static_cast<uint16_t>(stream->id);
    s.formatTag = static_cast<uint16_t>(par.codec_tag);
    s.channels = static_cast<uint16_t>(par.ch_layout.nb_channels);
    s.samplesPerSecond = static_cast<uint32_t>(par.sample_rate);
    s.avgBytesPerSecond = static_cast<uint32_t>(par.bit_rate / 8);
    s.blockAlign = static_cast<uint16_t>(par.block_align);
    s.bitsPerSample = static_cast<uint16_t>(par.bits_per_coded_sample);
    const uint32_t extra =
        par.extradata != nullptr && par.extradata_size > 0
            ? std::min<uint32_t>(static_cast<uint32_t>(par.extradata_size), 0xFFFF)
            : 0;
    s.extraSize = static_cast<uint16_t>(extra);
    AppendWaveFormat(s.waveFormat, s, par.extradata, extra);
    subStreams_.push_back(std::move(s));
  }
  if (subStreams_.empty()) return Fail("no audio stream");
  if (subStreams_.size() > 0xFFFF) return Fail("too many audio streams");
  audioBitRate_ = audioBitRate;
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

// A file without a file properties object (libavformat reads such files)
// gives no preroll, duration or maximum bit rate; one with values beyond
// the bounds, or that disagree, is refused.
Result AsfSource::CheckProperties() {
  const std::optional<AsfFileProperties> properties = FindFileProperties(headerBytes_);
  if (!properties) return kOk;
  if (std::string problem = CheckFileProperties(*properties, audioBitRate_); !problem.empty()) {
    return Fail("the file properties give " + problem);
  }
  prerollMs_ = static_cast<uint32_t>(properties->prerollMs);
  live_ = properties->broadcast();
  durationMs_ = static_cast<uint32_t>(properties->durationMs().value_or(0));
  if (properties->maxBitRate <= kMaxBitRate) maxBitRate_ = properties->maxBitRate;
  return kOk;
}

void AsfSource::BuildHeader() {
  ComRef<Values> header = Values::Create();
  if (!header) return;
  const AsfSubStream& preferred = subStreams_[preferred_];
  header->SetUInt32(kHeaderStreamVersion, 0);
  // libavformat's start time is its first packet's, which may be damaged:
  // one past the duration (or beyond any, without one) is no start.
  const int64_t start = format_->start_time != AV_NOPTS_VALUE && format_->start_time > 0
                            ? av_rescale(format_->start_time, 1000, AV_TIME_BASE)
                            : 0;
  const int64_t latestStart = durationMs_ != 0 ? durationMs_ : static_cast<int64_t>(kMaxDurationMs);
  header->SetUInt32(kHeaderDelay, start <= latestStart ? static_cast<uint32_t>(start) : 0);
  if (prerollMs_ != 0) header->SetUInt32(kHeaderPreroll, prerollMs_);
  header->SetUInt32(kHeaderChannels, preferred.channels);
  header->SetUInt32(kHeaderBitsPerSample, HeaderBitsPerSample(preferred.bitsPerSample));
  header->SetUInt32(kHeaderSamplesPerSecond, preferred.samplesPerSecond);
  header->SetUInt32(kHeaderAvgBitRate, preferred.avgBytesPerSecond * 8);
  if (maxBitRate_ != 0) header->SetUInt32(kHeaderMaxBitRate, maxBitRate_);

  // One key per sub-stream, key k naming sub-stream k; its flag value is
  // the sub-stream's ASF stream number.
  const uint32_t count = static_cast<uint32_t>(subStreams_.size());
  std::vector<uint8_t> table;
  AppendSubStreamTableHead(table, static_cast<uint16_t>(count), static_cast<uint16_t>(count),
                           KeysInOrder(count));
  std::vector<uint16_t> streamNumbers;
  for (const AsfSubStream& s : subStreams_) {
    AppendSubStreamRecord(table, s.waveFormat);
    streamNumbers.push_back(s.asfStreamNumber);
  }
  header->SetBuffer(kHeaderSubStreamTable, table);
  header->SetBuffer(kHeaderAsfFlags, AsfFlagsTable(streamNumbers));

  for (unsigned d = 0; d < kHeaderDrcNameCount; ++d) {
    const AVDictionaryEntry* entry =
        av_dict_get(format_->metadata, kDrcMetadataNames[d], nullptr, 0);
    if (entry == nullptr) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(entry->value, &end, 10);
    if (end == entry->value || *end != '\0' || errno != 0 || value > UINT32_MAX) continue;
    for (uint32_t k = 0; k < count; ++k) {
      header->SetUInt32(kHeaderDrcNames[d] + std::to_string(k), static_cast<uint32_t>(value));
    }
  }
  header_ = std::move(header);
}

std::string AsfSource::Tag(const char* key) const {
  if (!format_) return {};
  const AVDictionaryEntry* entry = av_dict_get(format_->metadata, key, nullptr, 0);
  return entry != nullptr && entry->value != nullptr ? entry->value : "";
}

Result AsfSource::ReadPacket(ReadAhead* read, bool* end) {
  *end = false;
  SourcePacket* packet = &read->packet;
  for (;;) {
    int rc = av_read_frame(format_.get(), packet_.get());
    // libavformat takes a read that failed for its end too: an input that
    // knows it failed (a server given up) is no end.
    if (rc < 0) {
      if (std::string problem = input_->Problem(); !problem.empty()) return Fail(problem);
    }
    if (rc == AVERROR_EOF || rc == AVERROR_INVALIDDATA) {
      *end = true;  // the end, or a tail cut short: the packets before it stand
      return kOk;
    }
    if (rc < 0) return Fail("cannot read a packet (" + AvErrorText(rc) + ")");
    input_->Progress();
    auto it = std::find_if(subStreams_.begin(), subStreams_.end(), [&](const AsfSubStream& s) {
      return s.fileStream == packet_->stream_index;
    });
    if (it == subStreams_.end()) {
      av_packet_unref(packet_.get());
      continue;
    }
    const AVStream* stream = format_->streams[packet_->stream_index];
    int64_t pts = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
    // libavformat's time, the preroll taken off; a packet without one is at
    // 0, which the time check weighs like any other.
    read->ms = pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(pts, stream->time_base, {1, 1000});
    const uint32_t size = static_cast<uint32_t>(std::max(packet_->size, 0));
    const uint32_t blocks = it->blockAlign != 0 ? size / it->blockAlign : 1;
    // The one copy of the payload on its way to the renderer: this storage
    // becomes the packet's buffer (Packet::Create of a vector taken over).
    try {
      packet->payload.reserve(size + 1);
      packet->payload.push_back(FramingByte(0, blocks));  // numbered as it is handed out
      packet->payload.insert(packet->payload.end(), packet_->data, packet_->data + size);
    } catch (const std::bad_alloc&) {
      av_packet_unref(packet_.get());
      return kOutOfMemory;
    }
    packet->timeMs = static_cast<uint32_t>(std::clamp<int64_t>(read->ms, 0, UINT32_MAX));
    packet->flags = (packet_->flags & AV_PKT_FLAG_KEY) != 0 ? kPacketKeyFrame : 0;
    packet->key = static_cast<uint16_t>(it - subStreams_.begin());
    packet->lost = false;
    av_packet_unref(packet_.get());
    if (const uint32_t gaps = input_->Gaps(); gaps != gapsSeen_) {
      gapsSeen_ = gaps;
      gapPending_.assign(subStreams_.size(), true);
    }
    return kOk;
  }
}

Result AsfSource::ReadNeighbours() {
  auto enough = [this] {
    const uint16_t key = readAhead_.front().packet.key;
    return std::count_if(readAhead_.begin() + 1, readAhead_.end(),
                         [key](const ReadAhead& r) { return r.packet.key == key; }) >= 2;
  };
  while (!readEnded_ && readAhead_.size() < kMaxNeighbourReadAhead && (readAhead_.empty() || !enough())) {
    ReadAhead read;
    bool end = false;
    if (Result rc = ReadPacket(&read, &end); Failed(rc)) {
      // Handed out once the packets read before it are.
      readFailure_ = rc;
      readEnded_ = true;
      return kOk;
    }
    if (end) {
      readEnded_ = true;
      break;
    }
    try {
      readAhead_.push_back(std::move(read));
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
  }
  return kOk;
}

void AsfSource::JudgeFirst() {
  ReadAhead& first = readAhead_.front();
  if (first.judged) return;
  first.judged = true;
  const uint16_t key = first.packet.key;
  std::optional<int64_t> neighbours[2];
  size_t found = 0;
  for (auto it = readAhead_.begin() + 1; it != readAhead_.end() && found < 2; ++it) {
    if (it->packet.key == key) neighbours[found++] = it->ms;
  }
  // After a stretch the input skipped, the sub-stream's first packet past
  // it (the first gap or jump forward) has the packets of the stretch
  // missing before it, however long it was.
  const bool afterGap = key < gapPending_.size() && gapPending_[key];
  const std::optional<int64_t> before = timeCheck_->last(key);
  if (timeCheck_->Judge(key, first.ms, neighbours[0], neighbours[1], afterGap)) {
    if (afterGap && (timeCheck_->missing().count > 0 ||
                     (before && first.ms - *before > kPacketTimeToleranceMs))) {
      gapPending_[key] = false;
    }
    // The missing ones go before it, earliest first.
    const PacketTimeCheck::Missing& gap = timeCheck_->missing();
    for (uint32_t i = gap.count; i > 0; --i) {
      ReadAhead lost;
      lost.judged = true;
      // Spread evenly across the gap: the file's times are rounded to ms,
      // so whole spacings from its start would drift.
      lost.ms = gap.fromMs + (first.ms - gap.fromMs) * i / (gap.count + 1);
      lost.packet.payload.assign(1, 0);  // a framing byte to number, then none
      lost.packet.timeMs = static_cast<uint32_t>(std::clamp<int64_t>(lost.ms, 0, UINT32_MAX));
      lost.packet.flags = kPacketKeyFrame;
      lost.packet.key = key;
      lost.packet.lost = true;
      readAhead_.push_front(std::move(lost));
    }
    missing_ += gap.count;
    return;
  }
  // Lost, at its place after the last good time of its sub-stream (or at
  // the next packet's): the renderer sees a gap where it stood, not a jump.
  // Never at a neighbour's time that is itself beyond the span: the
  // session would start its clock there.
  std::optional<int64_t> place = timeCheck_->last(key);
  if (!place && neighbours[0] && timeCheck_->InSpan(*neighbours[0])) place = neighbours[0];
  const int64_t at = place.value_or(0);
  first.packet.timeMs = static_cast<uint32_t>(std::clamp<int64_t>(at, 0, UINT32_MAX));
  first.packet.lost = true;
  ++implausible_;
}

Result AsfSource::NextPacket(SourcePacket* packet, bool* end) {
  if (packet == nullptr || end == nullptr) return kInvalidArg;
  *end = false;
  if (!format_) return kWrongState;
  if (Result rc = ReadNeighbours(); Failed(rc)) return rc;
  if (readAhead_.empty()) {
    *end = readFailure_ == kOk;
    return readFailure_;
  }
  JudgeFirst();
  *packet = std::move(readAhead_.front().packet);
  readAhead_.pop_front();
  // Numbered as handed out, so that the packets a seek skips leave no gap;
  // a lost one takes its number and gives up its payload.
  uint8_t& next = sequence_[packet->key];
  packet->payload[0] = FramingByte(next, FramingBlocks(packet->payload[0]));
  next = NextSequence(next);
  if (packet->lost) packet->payload.clear();
  return kOk;
}

// libavformat seeks to a container packet, which holds several codec
// packets, so the first ones after it may still lie before the target: the
// packets are read ahead until every sub-stream seen has one past the target
// (or the file ends), and those before each sub-stream's holding packet are
// dropped.
Result AsfSource::Seek(uint32_t ms) {
  if (!format_) return kWrongState;
  if (!input_->Seekable()) return Fail("cannot seek: the input is a pipe, read only once in order");
  const int64_t target = static_cast<int64_t>(ms) * (AV_TIME_BASE / 1000);
  if (int rc = av_seek_frame(format_.get(), -1, target, AVSEEK_FLAG_BACKWARD); rc < 0) {
    return Fail("cannot seek to " + std::to_string(ms) + " ms (" + AvErrorText(rc) + ")");
  }
  readAhead_.clear();
  readEnded_ = false;
  readFailure_ = kOk;
  timeCheck_->Forget();
  std::vector<bool> seen(subStreams_.size(), false);
  std::vector<bool> past(subStreams_.size(), false);
  // A bound on the read-ahead: far more than one container packet holds.
  constexpr size_t kMaxReadAhead = 4096;
  while (readAhead_.size() < kMaxReadAhead) {
    ReadAhead read;
    bool end = false;
    if (Result rc = ReadPacket(&read, &end); Failed(rc)) return rc;
    if (end) {
      readEnded_ = true;
      break;
    }
    const uint16_t key = read.packet.key;
    seen[key] = true;
    if (read.packet.timeMs > ms) past[key] = true;
    readAhead_.push_back(std::move(read));
    if (std::equal(seen.begin(), seen.end(), past.begin())) break;
  }
  // For each sub-stream, the holding packet: its last one at or before ms.
  std::vector<size_t> holding(subStreams_.size(), SIZE_MAX);
  for (size_t i = 0; i < readAhead_.size(); ++i) {
    if (readAhead_[i].packet.timeMs <= ms) holding[readAhead_[i].packet.key] = i;
  }
  std::deque<ReadAhead> kept;
  for (size_t i = 0; i < readAhead_.size(); ++i) {
    const size_t h = holding[readAhead_[i].packet.key];
    if (h == SIZE_MAX || i >= h) kept.push_back(std::move(readAhead_[i]));
  }
  readAhead_ = std::move(kept);
  return kOk;
}

}  // namespace host
}  // namespace kvx
