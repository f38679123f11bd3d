// wma_stream_info.h: what the element knows of its input stream from its
// sink caps (audio/x-wma), and the renderer's stream header built from it:
// a property set with one sub-stream, laid out as the reference host's ASF
// front end lays out a file's header.
//
// The header: "StreamVersion" 0, "Delay" 0 (the demuxer's timestamps start
// at the stream's start), "Channels", "BitsPerSample", "SamplesPerSecond",
// "AvgBitRate"; "OpaqueData" the sub-stream table (big-endian N = 1, K = 1,
// key 0, then a 4-byte big-endian length and the wave format record,
// little-endian: tag, channels, rate, average bytes per second, block
// alignment, bits, extra size, codec data); "ASFFlags" (count 1, stream
// number 1). No "Preroll": the caps carry none, so the renderer chooses its
// own and writes it back.
#ifndef KVX_GST_WMA_STREAM_INFO_H_
#define KVX_GST_WMA_STREAM_INFO_H_

#include <cstdint>
#include <vector>

#include "contract/com_ref.h"
#include "host/objects/values.h"

namespace kvx {
namespace gst {

// The format tag of the version the element accepts (wmaversion=2).
constexpr uint16_t kWma2FormatTag = 0x0161;

struct WmaStreamInfo {
  uint16_t formatTag = kWma2FormatTag;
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
