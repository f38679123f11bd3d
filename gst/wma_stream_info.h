// wma_stream_info.h: what the element knows of its input stream from its
// sink caps (audio/x-wma), and the renderer's stream header built from it:
// a property set with one sub-stream, laid out as the reference host's ASF
// front end lays out a file's header.
//
// The header (its layouts are the stream format's, streamformat/):
// "StreamVersion" 0, "Delay" 0 (the demuxer's timestamps start at the
// stream's start), "Channels", "BitsPerSample", "SamplesPerSecond",
// "AvgBitRate"; "OpaqueData" the sub-stream table with one sub-stream and
// one key naming it; "ASFFlags" (count 1, stream number 1). No "Preroll":
// the caps carry none, so the renderer chooses its own and writes it back.
#ifndef KVX_GST_WMA_STREAM_INFO_H_
#define KVX_GST_WMA_STREAM_INFO_H_

#include <cstdint>
#include <vector>

#include "contract/com_ref.h"
#include "host/objects/values.h"
#include "streamformat/wave_format.h"

namespace kvx {
namespace gst {

struct WmaStreamInfo {
  uint16_t formatTag = kWaveTagWma9;  // what the caps call wmaversion=2
  uint16_t channels = 0;
  uint32_t samplesPerSecond = 0;
  uint32_t bitRate = 0;  // bits per second; 0 when the caps give none
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 16;
  std::vector<uint8_t> codecData;
};

// The wave format record of the stream, little-endian, codec data included
// (at most 0xFFFF bytes of it).
std::vector<uint8_t> WaveFormatRecord(const WmaStreamInfo& info);

// The stream header for the renderer's OnStreamHeader; empty on out of
// memory.
ComRef<host::Values> BuildStreamHeader(const WmaStreamInfo& info);

}  // namespace gst
}  // namespace kvx

#endif  // KVX_GST_WMA_STREAM_INFO_H_
