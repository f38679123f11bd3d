// wma_stream_info.cc: the stream header from the caps.
#include "gst/wma_stream_info.h"

#include <algorithm>
#include <new>

#include "host/objects/header_bytes.h"

namespace kvx {
namespace gst {
namespace {

using host::PutBe16;
using host::PutBe32;

// The ASF stream number the one sub-stream is given.
constexpr uint16_t kStreamNumber = 1;

}  // namespace

std::vector<uint8_t> WaveFormatRecord(const WmaStreamInfo& info) {
  // The record's extra size is a 16-bit field, so 70000 bytes of codec data are cut to 65535.
  const size_t extra = std::min<size_t>(info.codecData.size(), 0xFFFF);
  std::vector<uint8_t> out;
  // The record wants bytes per second: 128000 bits become 16000, a remainder is dropped, and an
  // unknown rate of 0 stays 0.
  const host::WaveFormatFields fields{info.formatTag,   info.channels,  info.samplesPerSecond,
                                      info.bitRate / 8, info.blockAlign, info.bitsPerSample};
  host::AppendWaveFormat(out, fields, info.codecData.data(), extra, static_cast<uint32_t>(extra));
  return out;
}

ComRef<host::Values> BuildStreamHeader(const WmaStreamInfo& info) {
  ComRef<host::Values> header = host::Values::Create();
  if (!header) return header;
  try {
    header->SetUInt32("StreamVersion", 0);
    header->SetUInt32("Delay", 0);
    header->SetUInt32("Channels", info.channels);
    // A zero becomes 16 in this property alone; the record built below keeps the value from
    // `info`.
    header->SetUInt32("BitsPerSample", info.bitsPerSample != 0 ? info.bitsPerSample : 16);
    header->SetUInt32("SamplesPerSecond", info.samplesPerSecond);
    header->SetUInt32("AvgBitRate", info.bitRate);

    const std::vector<uint8_t> record = WaveFormatRecord(info);
    std::vector<uint8_t> opaque;
    PutBe16(opaque, 1);  // one sub-stream
    PutBe16(opaque, 1);  // one key, naming it
    PutBe16(opaque, 0);
    // The length precedes the record, so the record is built apart first. With 10 bytes of codec
    // data it takes 18 + 10 = 28 bytes, and the whole table 10 + 28 = 38.
    PutBe32(opaque, static_cast<uint32_t>(record.size()));
    opaque.insert(opaque.end(), record.begin(), record.end());
    header->SetBuffer("OpaqueData", opaque);

    std::vector<uint8_t> flags;
    PutBe16(flags, 1);
    PutBe16(flags, kStreamNumber);
    header->SetBuffer("ASFFlags", flags);
  } catch (const std::bad_alloc&) {
    // Drops the half-filled set, so running out of memory midway looks the same to the caller as a
    // failed Create.
    header.Reset();
  }
  return header;
}

}  // namespace gst
}  // namespace kvx
