// asf_source.h: AsfSource, the reference host's ASF front end: reads a
// .wma/.asf file with libavformat and turns it into what the renderer gets
// from a media player's container layer: one stream header for the file's
// audio, with every audio stream as a sub-stream, and a sequence of stream
// packets.
//
// The header (a host property set):
//   "StreamVersion" 0; "Delay" the file's start time in ms; "Preroll" the
//   file's preroll in ms, when it gives one; "Channels", "BitsPerSample",
//   "SamplesPerSecond" and "AvgBitRate" of the sub-stream a renderer starts
//   with (highest rate, then most channels, then the first); "MaxBitRate"
//   the file's maximum bit rate, when it gives one; "OpaqueData" the
//   sub-stream table (big-endian N, K, K sub-stream indexes, then N records
//   of a 4-byte big-endian length and the wave format record, little-endian:
//   tag, channels, rate, average bytes per second, block alignment, bits,
//   extra size, codec data), one substream key per sub-stream, key k naming
//   sub-stream k; "ASFFlags" (big-endian count K, then for each key the ASF
//   stream number of its sub-stream); "DRCPeakReference<k>",
//   "DRCPeakTarget<k>", "DRCAverageReference<k>" and "DRCAverageTarget<k>"
//   for every sub-stream k when the file's metadata carries the values.
//
// It is the player's StreamSource. Packets: one per codec packet of an
// audio stream, in file order: the
// framing byte (the packet's sequence number within its sub-stream, 0 to 15
// and wrapping, in the upper four bits; the number of codec blocks that
// follow, mod 16, in the lower four), then the codec blocks; the time in ms
// (libavformat's presentation time, the file's preroll already taken off);
// the flags (kAsfKeyFrame); the substream key.
//
// One owner, one thread: the session driver or a test. Not thread-safe.
#ifndef KVX_HOST_SOURCE_ASF_SOURCE_H_
#define KVX_HOST_SOURCE_ASF_SOURCE_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "host/source/stream_source.h"
#include "host/objects/values.h"
#include "plugin/module/com_ref.h"

struct AVFormatContext;
struct AVPacket;

namespace kvx {
namespace host {

// Packet flag: the codec packet is a key frame (every audio packet is).
constexpr uint8_t kAsfKeyFrame = 0x01;

// One audio stream of the file, as the header describes it.
struct AsfSubStream {
  int fileStream = 0;          // libavformat's stream index
  uint16_t asfStreamNumber = 0;
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t samplesPerSecond = 0;
  uint32_t avgBytesPerSecond = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  std::vector<uint8_t> waveFormat;  // the record as it stands in "OpaqueData"
};

class AsfSource final : public StreamSource {
 public:
  AsfSource();
  ~AsfSource() override;
  AsfSource(const AsfSource&) = delete;
  AsfSource& operator=(const AsfSource&) = delete;

  // Opens the file and builds the header. kFail when the file cannot be
  // opened, is not ASF, has an unreadable header or no audio stream, with
  // error() saying so in one line that names the file; kOutOfMemory.
  [[nodiscard]] Result Open(const std::string& path);
  const std::string& error() const { return error_; }

  // The stream header built by Open (empty before it). The same set each
  // call: a renderer that writes "Preroll" back writes into it.
  ComRef<Values> Header() override { return header_; }
  const std::vector<AsfSubStream>& subStreams() const { return subStreams_; }
  // The sub-stream a renderer starts with, as in the header.
  size_t preferredSubStream() const { return preferred_; }
  // The file's duration in ms, 0 when it does not say.
  uint32_t durationMs() const { return durationMs_; }

  // The next audio packet into `packet` (its key is the sub-stream's index;
  // never lost). kOk with *end false for a packet; kOk with *end true at the
  // end of the file (also when its tail is cut short, after the part of the
  // last packet that is there); kFail for a read error, with error() set.
  // kWrongState before Open.
  [[nodiscard]] Result NextPacket(SourcePacket* packet, bool* end) override;

  // Moves the read position so that, for each sub-stream, the next packet
  // is the one holding `ms` (the last that starts at or before it), or its
  // first when none starts before. Packets of different sub-streams keep
  // their file order. kFail when the file cannot seek, with error() set.
  [[nodiscard]] Result Seek(uint32_t ms) override;

 private:
  struct FormatCloser {
    void operator()(AVFormatContext* context) const;
  };
  struct PacketFreer {
    void operator()(AVPacket* packet) const;
  };

  Result OpenFile(const std::string& path);
  // The next packet from libavformat, framing byte not yet numbered.
  Result ReadPacket(SourcePacket* packet, bool* end);
  Result Fail(const std::string& problem);
  Result ReadSubStreams();
  void BuildHeader();
  // Preroll and maximum bit rate from the file's properties, which
  // libavformat reads but does not hand on.
  void ReadFileProperties(const std::string& path);

  std::string path_;
  std::string error_;
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  std::unique_ptr<AVPacket, PacketFreer> packet_;
  std::vector<AsfSubStream> subStreams_;
  std::vector<uint8_t> sequence_;  // next sequence number per sub-stream
  // Packets read ahead by Seek, handed out before any new read.
  std::deque<SourcePacket> readAhead_;
  size_t preferred_ = 0;
  uint32_t durationMs_ = 0;
  uint32_t prerollMs_ = 0;      // 0: the file gives none
  uint32_t maxBitRate_ = 0;     // 0: the file gives none
  ComRef<Values> header_;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SOURCE_ASF_SOURCE_H_
