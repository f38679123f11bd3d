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
// the flags (kPacketKeyFrame); the substream key. The layouts are the stream
// format's (streamformat/).
//
// It trusts nothing it reads. The file properties (preroll, play duration,
// packet size) must pass the bounds and agree with one another
// (host/source/asf_file_properties.h), or the file is refused; a maximum
// bit rate beyond the bound is left out of the header. A packet whose time
// is implausible against its neighbours and the longest the file can play
// (host/source/packet_time_check.h) is handed on lost, without its payload,
// at its place in its sub-stream, and counted; so are the packets missing
// from a gap in a sub-stream's steady spacing (libavformat skips a data
// packet it cannot parse). libavformat's correction of wrapped times is
// off: it took its reference from a first packet, damaged or not.
//
// The input is read once, in order, through libavformat's custom I/O: a
// file, a pipe, a FIFO, standard input ("-") or a server (a URL, through
// network_input.h) give the same packets. Only Seek needs a seekable input.
// A live stream (a broadcast: no duration) starts at its first packet's
// time, the header's "Delay"; its server ends it by closing, without the
// container's end, which is its normal end.
//
// One owner (the session driver or a test), used by one thread at a time,
// as every source is (stream_source.h). Not thread-safe.
#ifndef KVX_HOST_SOURCE_ASF_SOURCE_H_
#define KVX_HOST_SOURCE_ASF_SOURCE_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contract/com_ref.h"
#include "host/objects/values.h"
#include "host/source/byte_input.h"
#include "host/source/packet_time_check.h"
#include "host/source/stream_source.h"
#include "streamformat/wave_format.h"

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

namespace kvx {
namespace host {

// One audio stream of the file, as the header describes it: the fields of
// its wave format record, and where it is in the file.
struct AsfSubStream : WaveFormat {
  int fileStream = 0;          // libavformat's stream index
  uint16_t asfStreamNumber = 0;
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
  // `path` "-" reads standard input; a URL (IsNetworkUrl) is read from its
  // server with the network input's default limits.
  [[nodiscard]] Result Open(const std::string& path);
  // Reads `input` (taken over), named `name` in error(); the same checks.
  [[nodiscard]] Result Open(std::unique_ptr<ByteInput> input, const std::string& name);
  const std::string& error() const { return error_; }

  // The stream header built by Open (empty before it). The same set each
  // call: a renderer that writes "Preroll" back writes into it.
  ComRef<Values> Header() override { return header_; }
  const std::vector<AsfSubStream>& subStreams() const { return subStreams_; }
  // The sub-stream a renderer starts with, as in the header.
  size_t preferredSubStream() const { return preferred_; }
  // The file's duration in ms, 0 when it does not say.
  uint32_t durationMs() const { return durationMs_; }
  // The longest the file can play, for a bound on a session: its duration
  // when it gives one, otherwise what its bytes can hold at its bit rates
  // (LongestFromData); 0 when neither is known (a pipe of a file that gives
  // no duration). Packet times beyond it (and the tolerance) are lost.
  uint32_t longestMs() const { return longestMs_; }
  // Whether Seek can work: false for a pipe, a FIFO or standard input.
  bool seekable() const { return input_ && input_->Seekable(); }
  // A tag of the file's metadata as libavformat names it ("title",
  // "artist"), empty when it has none.
  std::string Tag(const char* key) const;
  // Whether the stream is a broadcast (no duration, not seekable).
  bool live() const { return live_; }

  // From any thread: ends a read blocked in the input (stream_source.h).
  void Interrupt() override {
    if (ByteInput* input = interruptible_.load()) input->Interrupt();
  }
  // From any thread: the input waits for late data.
  bool Starved() const override {
    const ByteInput* input = interruptible_.load();
    return input != nullptr && input->Starved();
  }

  // Packets handed on lost because their time was implausible.
  uint32_t implausiblePackets() const { return implausible_; }
  // Lost packets handed on for those missing from a sub-stream's steady
  // spacing (libavformat skips a container packet it cannot parse).
  uint32_t missingPackets() const { return missing_; }

  // The next audio packet into `packet` (its key is the sub-stream's index;
  // never lost). kOk with *end false for a packet; kOk with *end true at the
  // end of the file (also when its tail is cut short, after the part of the
  // last packet that is there); kFail for a read error, with error() set.
  // kWrongState before Open.
  [[nodiscard]] Result NextPacket(SourcePacket* packet, bool* end) override;

  // Moves the read position so that, for each sub-stream, the next packet
  // is the one holding `ms` (the last that starts at or before it), or its
  // first when none starts before. Packets of different sub-streams keep
  // their file order. kFail when the file cannot seek (a pipe cannot), with
  // error() set.
  [[nodiscard]] Result Seek(uint32_t ms) override;

 private:
  struct FormatCloser {
    void operator()(AVFormatContext* context) const;
  };
  struct IoCloser {
    void operator()(AVIOContext* io) const;
  };
  struct PacketFreer {
    void operator()(AVPacket* packet) const;
  };
  // A packet read, with its time before it is clamped to 32 bits.
  struct ReadAhead {
    SourcePacket packet;
    int64_t ms = 0;
    bool judged = false;  // a missing packet put in: already lost
  };

  Result OpenInput(std::unique_ptr<ByteInput> input, const std::string& name);
  // Lets go of the input and everything read from it.
  void Clear();
  // libavformat's custom I/O: reads `input_` and keeps the header's bytes.
  static int ReadInput(void* self, uint8_t* out, int size);
  static int64_t SeekInput(void* self, int64_t offset, int whence);
  // The next packet from libavformat, framing byte not yet numbered.
  Result ReadPacket(ReadAhead* packet, bool* end);
  // Reads on until the first packet read ahead has two more of its
  // sub-stream behind it, or the file ends.
  Result ReadNeighbours();
  // Whether the first packet read ahead is plausible; marks it lost if not,
  // and puts lost packets before it for those missing in a gap before it.
  void JudgeFirst();
  Result Fail(const std::string& problem);
  Result ReadSubStreams();
  // The file properties from the header's bytes, checked.
  Result CheckProperties();
  void BuildHeader();

  std::string path_;
  std::string error_;
  std::unique_ptr<ByteInput> input_;
  uint64_t inputAt_ = 0;                  // the input's read position
  std::vector<uint8_t> headerBytes_;      // the file's first bytes, up to the header's end
  std::unique_ptr<AVIOContext, IoCloser> io_;
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  std::unique_ptr<AVPacket, PacketFreer> packet_;
  std::vector<AsfSubStream> subStreams_;
  std::vector<uint8_t> sequence_;  // next sequence number per sub-stream
  // Packets read but not yet handed out: those a seek read ahead, and
  // those read to judge the first one's time by its neighbours.
  std::deque<ReadAhead> readAhead_;
  bool readEnded_ = false;         // libavformat has no more (until a seek)
  Result readFailure_ = kOk;       // the read error to report once readAhead_ is empty
  std::optional<PacketTimeCheck> timeCheck_;
  uint32_t implausible_ = 0;
  uint32_t missing_ = 0;
  // The input's count of skipped stretches as last seen, and the sub-streams
  // whose packets have not yet shown the jump of the last one (what
  // libavformat had read ahead of the drop comes first).
  uint32_t gapsSeen_ = 0;
  std::vector<bool> gapPending_;
  size_t preferred_ = 0;
  uint64_t audioBitRate_ = 0;      // the audio streams' average bit rates together
  uint32_t durationMs_ = 0;        // 0: the file gives none
  uint32_t longestMs_ = 0;         // 0: not known
  uint32_t prerollMs_ = 0;         // 0: the file gives none
  uint32_t maxBitRate_ = 0;        // 0: the file gives none, or one beyond the bound
  bool live_ = false;
  // input_, for Interrupt from another thread; null while there is none.
  std::atomic<ByteInput*> interruptible_{nullptr};
  ComRef<Values> header_;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SOURCE_ASF_SOURCE_H_
