// wma_stream_info.cc: the stream header from the caps.
#include "gst/wma_stream_info.h"

#include <algorithm>
#include <new>

#include "streamformat/header_names.h"
#include "streamformat/header_tables.h"

namespace kvx {
namespace gst {
namespace {

// The ASF stream number the one sub-stream is given.
constexpr uint16_t kStreamNumber = 1;

}  // namespace

std::vector<uint8_t> WaveFormatRecord(const WmaStreamInfo& info) {
  // The cap makes the cast to the 16-bit extraSize lossless: 0x10000 bytes would otherwise be
  // declared as 0. The same count goes to AppendWaveFormat, so the declared size matches the codec
  // data handed over.
  const size_t extra = std::min<size_t>(info.codecData.size(), 0xFFFF);
  WaveFormat format;
  format.formatTag = info.formatTag;
  format.channels = info.channels;
  format.samplesPerSecond = info.samplesPerSecond;
  // Whole bytes, rounded down: 128000 bits per second gives 16000, and an unknown rate stays 0.
  format.avgBytesPerSecond = info.bitRate / 8;
  format.blockAlign = info.blockAlign;
  format.bitsPerSample = info.bitsPerSample;
  format.extraSize = static_cast<uint16_t>(extra);
  std::vector<uint8_t> out;
  AppendWaveFormat(out, format, info.codecData.data(), extra);
  return out;
}

ComRef<host::Values> BuildStreamHeader(const WmaStreamInfo& info) {
  ComRef<host::Values> header = host::Values::Create();
  if (!header) return header;
  try {
    header->SetUInt32(kHeaderStreamVersion, 0);
    header->SetUInt32(kHeaderDelay, 0);
    header->SetUInt32(kHeaderChannels, info.channels);
    header->SetUInt32(kHeaderBitsPerSample, HeaderBitsPerSample(info.bitsPerSample));
    header->SetUInt32(kHeaderSamplesPerSecond, info.samplesPerSecond);
    header->SetUInt32(kHeaderAvgBitRate, info.bitRate);

    std::vector<uint8_t> table;
    // The head must go in before the record, since both append to the same vector.
    AppendSubStreamTableHead(table, 1, 1, KeysInOrder(1));
    AppendSubStreamRecord(table, WaveFormatRecord(info));
    header->SetBuffer(kHeaderSubStreamTable, table);
    header->SetBuffer(kHeaderAsfFlags, AsfFlagsTable({kStreamNumber}));
  } catch (const std::bad_alloc&) {
    // A throw part-way, also from WaveFormatRecord, leaves only some properties set; dropping the
    // reference keeps that partial header from the caller.
    header.Reset();
  }
  return header;
}

}  // namespace gst
}  // namespace kvx
