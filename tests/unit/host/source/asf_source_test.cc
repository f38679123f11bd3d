// asf_source_test.cc: the ASF front end on fixtures made by the ffmpeg
// command line: the stream header it builds, its packets against what
// ffprobe lists, seeking, and the errors for files it cannot play.
#include "host/source/asf_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "host/source/asf_file_properties.h"
#include "host/source/byte_input.h"
#include "streamformat/packet_framing.h"
#include "tests/support/asf_edit.h"
#include "tests/support/wma_fixtures/fixture_paths.h"

namespace kvx {
namespace host {
namespace {

using testing::CommandText;
using testing::FixturePath;

uint32_t Be16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b.at(at) << 8 | b.at(at + 1));
}
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) { return Be16(b, at) << 16 | Be16(b, at + 2); }
uint32_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b.at(at) | b.at(at + 1) << 8);
}
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) { return Le16(b, at) | Le16(b, at + 2) << 16; }

// One line of `ffprobe -show_entries packet=stream_index,pts,size`.
struct ProbedPacket {
  int stream;
  long long pts;
  uint32_t size;
};

std::vector<ProbedPacket> ProbePackets(const std::string& file) {
  std::istringstream lines(CommandText("ffprobe -v error -show_entries packet=stream_index,pts,size "
                                       "-of csv=p=0 '" + FixturePath(file) + "'"));
  std::vector<ProbedPacket> packets;
  std::string line;
  while (std::getline(lines, line)) {
    ProbedPacket p{};
    if (std::sscanf(line.c_str(), "%d,%lld,%u", &p.stream, &p.pts, &p.size) == 3) packets.push_back(p);
  }
  return packets;
}

std::vector<SourcePacket> ReadAll(AsfSource& source) {
  std::vector<SourcePacket> packets;
  for (;;) {
    SourcePacket packet;
    bool end = false;
    EXPECT_EQ(kOk, source.NextPacket(&packet, &end)) << source.error();
    if (end) break;
    packets.push_back(std::move(packet));
  }
  return packets;
}

TEST(AsfSource, HeaderOfOneStream) {
  AsfSource source;
  ASSERT_EQ(kOk, source.Open(FixturePath("tone_22050_s.wma"))) << source.error();
  ComRef<Values> header = source.Header();
  ASSERT_TRUE(header);
  EXPECT_EQ(0u, header->GetUInt32("StreamVersion").value_or(99));
  EXPECT_EQ(0u, header->GetUInt32("Delay").value_or(99));
  // The ffmpeg muxer writes a preroll of 3100 ms into every file.
  EXPECT_EQ(3100u, header->GetUInt32("Preroll").value_or(0));
  EXPECT_EQ(2u, header->GetUInt32("Channels").value_or(0));
  EXPECT_EQ(16u, header->GetUInt32("BitsPerSample").value_or(0));
  EXPECT_EQ(22050u, header->GetUInt32("SamplesPerSecond").value_or(0));
  EXPECT_EQ(48000u, header->GetUInt32("AvgBitRate").value_or(0));
  EXPECT_GE(header->GetUInt32("MaxBitRate").value_or(0), 48000u);
  EXPECT_EQ(32767u, header->GetUInt32("DRCPeakReference0").value_or(0));
  EXPECT_EQ(24000u, header->GetUInt32("DRCPeakTarget0").value_or(0));
  EXPECT_EQ(9000u, header->GetUInt32("DRCAverageReference0").value_or(0));
  EXPECT_EQ(6000u, header->GetUInt32("DRCAverageTarget0").value_or(0));

  // N = 1, K = 1, key 0 -> sub-stream 0, one record of 18 + 10 bytes.
  std::vector<uint8_t> opaque = header->GetBytes("OpaqueData").value_or(std::vector<uint8_t>{});
  ASSERT_EQ(2u + 2 + 2 + 4 + 28, opaque.size());
  EXPECT_EQ(1u, Be16(opaque, 0));
  EXPECT_EQ(1u, Be16(opaque, 2));
  EXPECT_EQ(0u, Be16(opaque, 4));
  EXPECT_EQ(28u, Be32(opaque, 6));
  const size_t w = 10;
  EXPECT_EQ(0x0161u, Le16(opaque, w));
  EXPECT_EQ(2u, Le16(opaque, w + 2));
  EXPECT_EQ(22050u, Le32(opaque, w + 4));
  EXPECT_EQ(6000u, Le32(opaque, w + 8));
  EXPECT_EQ(ProbePackets("tone_22050_s.wma").at(0).size, Le16(opaque, w + 12));
  EXPECT_EQ(16u, Le16(opaque, w + 14));
  EXPECT_EQ(10u, Le16(opaque, w + 16));
  EXPECT_EQ(source.subStreams().at(0).waveFormat,
            std::vector<uint8_t>(opaque.begin() + w, opaque.end()));

  std::vector<uint8_t> flags = header->GetBytes("ASFFlags").value_or(std::vector<uint8_t>{});
  ASSERT_EQ(4u, flags.size());
  EXPECT_EQ(1u, Be16(flags, 0));
  EXPECT_EQ(1u, Be16(flags, 2));  // the file's only stream is ASF stream 1
}

// Every audio stream is a sub-stream with its own key; the header's format
// fields follow the one a renderer starts with, the 44100 Hz stereo one.
TEST(AsfSource, HeaderOfTwoStreams) {
  AsfSource source;
  ASSERT_EQ(kOk, source.Open(FixturePath("two_streams.wma"))) << source.error();
  ASSERT_EQ(2u, source.subStreams().size());
  EXPECT_EQ(1u, source.preferredSubStream());
  ComRef<Values> header = source.Header();
  EXPECT_EQ(2u, header->GetUInt32("Channels").value_or(0));
  EXPECT_EQ(44100u, header->GetUInt32("SamplesPerSecond").value_or(0));
  EXPECT_EQ(128000u, header->GetUInt32("AvgBitRate").value_or(0));
  EXPECT_FALSE(header->Has("DRCPeakReference0"));

  std::vector<uint8_t> opaque = header->GetBytes("OpaqueData").value_or(std::vector<uint8_t>{});
  ASSERT_GE(opaque.size(), 8u);
  EXPECT_EQ(2u, Be16(opaque, 0));
  EXPECT_EQ(2u, Be16(opaque, 2));
  EXPECT_EQ(0u, Be16(opaque, 4));
  EXPECT_EQ(1u, Be16(opaque, 6));
  size_t at = 8;
  const uint32_t rates[] = {22050, 44100};
  const uint32_t channels[] = {1, 2};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const uint32_t length = Be32(opaque, at);
    ASSERT_LE(at + 4 + length, opaque.size());
    EXPECT_EQ(source.subStreams()[k].waveFormat,
              std::vector<uint8_t>(opaque.begin() + at + 4, opaque.begin() + at + 4 + length));
    EXPECT_EQ(channels[k], Le16(opaque, at + 4 + 2));
    EXPECT_EQ(rates[k], Le32(opaque, at + 4 + 4));
    at += 4 + length;
  }
  EXPECT_EQ(opaque.size(), at);
  std::vector<uint8_t> flags = header->GetBytes("ASFFlags").value_or(std::vector<uint8_t>{});
  ASSERT_EQ(6u, flags.size());
  EXPECT_EQ(2u, Be16(flags, 0));
  EXPECT_EQ(1u, Be16(flags, 2));
  EXPECT_EQ(2u, Be16(flags, 4));
}

// The packets are ffprobe's, in its order, each behind a framing byte that
// counts per sub-stream and gives the number of codec blocks.
TEST(AsfSource, PacketsMatchTheFileAndCarryFramingBytes) {
  for (const char* file : {"tone_44100_s.wma", "two_streams.wma"}) {
    SCOPED_TRACE(file);
    AsfSource source;
    ASSERT_EQ(kOk, source.Open(FixturePath(file))) << source.error();
    std::vector<SourcePacket> packets = ReadAll(source);
    std::vector<ProbedPacket> probed = ProbePackets(file);
    ASSERT_EQ(probed.size(), packets.size());
    uint32_t next[2] = {0, 0};
    for (size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "packet " << i);
      const SourcePacket& p = packets[i];
      ASSERT_LT(p.key, source.subStreams().size());
      EXPECT_EQ(probed[i].stream, source.subStreams()[p.key].fileStream);
      EXPECT_EQ(probed[i].pts, static_cast<long long>(p.timeMs));
      ASSERT_EQ(probed[i].size + 1, p.payload.size());
      EXPECT_EQ(next[p.key], p.payload[0] >> 4u);
      EXPECT_EQ(probed[i].size / source.subStreams()[p.key].blockAlign % 16, p.payload[0] & 0x0Fu);
      EXPECT_EQ(kPacketKeyFrame, p.flags);
      next[p.key] = (next[p.key] + 1) % 16;
    }
    EXPECT_GT(packets.size(), 16u) << "the sequence numbers must have wrapped";
  }
}

// A file cut short ends cleanly after its packets; the last one may be cut
// too, and holds what the file still has of it.
TEST(AsfSource, TruncatedFileEndsEarly) {
  AsfSource whole, cut;
  ASSERT_EQ(kOk, whole.Open(FixturePath("tone_44100_s.wma")));
  ASSERT_EQ(kOk, cut.Open(FixturePath("truncated.wma"))) << cut.error();
  std::vector<SourcePacket> all = ReadAll(whole);
  std::vector<SourcePacket> some = ReadAll(cut);
  ASSERT_GT(some.size(), 1u);
  ASSERT_LT(some.size(), all.size());
  for (size_t i = 0; i + 1 < some.size(); ++i) EXPECT_EQ(all[i].payload, some[i].payload);
  const std::vector<uint8_t>& tail = some.back().payload;
  const std::vector<uint8_t>& full = all[some.size() - 1].payload;
  ASSERT_LE(tail.size(), full.size());
  EXPECT_TRUE(std::equal(tail.begin() + 1, tail.end(), full.begin() + 1));
  SourcePacket packet;
  bool end = false;
  EXPECT_EQ(kOk, cut.NextPacket(&packet, &end));
  EXPECT_TRUE(end);
}

// After a seek each sub-stream goes on from its packet that holds the
// target (its first packet when none starts before it), and from there on
// with the file's own packets, without a gap.
TEST(AsfSource, SeekStartsEachSubStreamAtThePacketHoldingTheTime) {
  for (const char* file : {"tone_44100_s.wma", "two_streams.wma"}) {
    AsfSource source;
    ASSERT_EQ(kOk, source.Open(FixturePath(file)));
    const size_t count = source.subStreams().size();
    std::vector<std::vector<SourcePacket>> all(count);
    for (SourcePacket& p : ReadAll(source)) all[p.key].push_back(std::move(p));
    for (uint32_t target : {2000u, 0u, 3500u, 1000u, 1001u}) {
      SCOPED_TRACE(::testing::Message() << file << " at " << target);
      ASSERT_EQ(kOk, source.Seek(target)) << source.error();
      std::vector<std::vector<SourcePacket>> after(count);
      for (int i = 0; i < 40; ++i) {
        SourcePacket packet;
        bool end = true;
        ASSERT_EQ(kOk, source.NextPacket(&packet, &end));
        if (end) break;
        after[packet.key].push_back(std::move(packet));
      }
      for (size_t k = 0; k < count; ++k) {
        SCOPED_TRACE(k);
        ASSERT_FALSE(after[k].empty());
        size_t holding = 0;
        while (holding + 1 < all[k].size() && all[k][holding + 1].timeMs <= target) ++holding;
        for (size_t i = 0; i < after[k].size(); ++i) {
          ASSERT_LT(holding + i, all[k].size());
          const SourcePacket& want = all[k][holding + i];
          EXPECT_EQ(want.timeMs, after[k][i].timeMs);
          EXPECT_TRUE(std::equal(want.payload.begin() + 1, want.payload.end(),
                                 after[k][i].payload.begin() + 1, after[k][i].payload.end()));
        }
      }
    }
  }
}

// Files that cannot be played: one line that names the file and the problem.
TEST(AsfSource, UnplayableFilesGiveClearErrors) {
  const std::string cutHeader = testing::BuildTreeDir() + "/fixtures/asf_source_cut_header.wma";
  {
    std::ifstream in(FixturePath("tone_8000_m.wma"), std::ios::binary);
    std::vector<char> head(200);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(cutHeader, std::ios::binary).write(head.data(), in.gcount());
  }
  struct Case {
    std::string path;
    const char* problem;
  };
  const Case cases[] = {
      {FixturePath("no_such_file.wma"), "cannot open: No such file or directory"},
      {FixturePath("not_asf.wma"), "not an ASF file, or its header is unreadable"},
      {cutHeader, "not an ASF file, or its header is unreadable"},
      {FixturePath("no_audio.asf"), "no audio stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    AsfSource source;
    EXPECT_EQ(kFail, source.Open(c.path));
    EXPECT_EQ(0u, source.error().rfind(c.path + ": " + c.problem, 0)) << source.error();
    EXPECT_EQ(std::string::npos, source.error().find('\n'));
    EXPECT_FALSE(source.Header());
    SourcePacket packet;
    bool end = false;
    EXPECT_EQ(kWrongState, source.NextPacket(&packet, &end));
  }
  std::remove(cutHeader.c_str());
}

// ---------------------------------------------------------------------------
// Untrusted files: each made here by editing bytes of a generated one.

// Bytes in memory that, like a pipe, cannot seek and have no size.
class PipeLike final : public ByteInput {
 public:
  explicit PipeLike(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  int64_t Read(uint8_t* out, size_t size) override {
    const size_t n = std::min(size, bytes_.size() - at_);
    std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
              bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n), out);
    at_ += n;
    return static_cast<int64_t>(n);
  }
  bool Seekable() const override { return false; }
  bool Seek(uint64_t) override { return false; }
  std::optional<uint64_t> Size() const override { return std::nullopt; }

 private:
  const std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

std::string EditedPath(const std::string& name) {
  return ::testing::TempDir() + "asf_source_" + std::to_string(getpid()) + "_" + name;
}

// A damaged value in the file properties refuses the file, naming it.
TEST(AsfSource, FilePropertiesBeyondTheBoundsRefuseTheFile) {
  struct Case {
    const char* what;
    size_t field;
    int bytes;
    uint64_t value;
    const char* problem;
  };
  const Case cases[] = {
      {"preroll 10^5 ms", testing::kAsfPreroll, 8, 100000, "a preroll of 100000 ms, beyond the 60000 ms"},
      {"preroll 10^9 ms", testing::kAsfPreroll, 8, 1000000000, "a preroll of 1000000000 ms"},
      {"a play duration of 10^6 s", testing::kAsfPlayDuration, 8, 10000000000000ull,
       "a duration of 999996900 ms, beyond the 172800000 ms"},
      {"a play duration of an hour", testing::kAsfPlayDuration, 8, 36000000000ull,
       "a duration of 3596900 ms, where its 22 data packets hold about"},
      {"a play duration shorter than the preroll", testing::kAsfPlayDuration, 8, 10000000,
       "a play duration of 1000 ms, shorter than its preroll of 3100 ms"},
      {"two packet sizes", testing::kAsfMinPacket, 4, 100, "packet sizes from 100 to 3200 bytes"},
  };
  const std::vector<uint8_t> original = testing::ReadBytes(FixturePath("tone_44100_s.wma"));
  const size_t props = testing::FilePropertiesAt(original);
  ASSERT_NE(0u, props);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> file = original;
    testing::PutLe(file, props + c.field, c.bytes, c.value);
    const std::string path = EditedPath("props.wma");
    testing::WriteBytes(path, file);
    AsfSource source;
    EXPECT_EQ(kFail, source.Open(path));
    EXPECT_EQ(0u, source.error().rfind(path + ": the file properties give " + c.problem, 0))
        << source.error();
    EXPECT_FALSE(source.Header());
    std::remove(path.c_str());
  }
}

// A maximum bit rate beyond the bound is not handed on; the file plays.
TEST(AsfSource, MaxBitRateBeyondTheBoundIsLeftOut) {
  std::vector<uint8_t> file = testing::ReadBytes(FixturePath("tone_44100_s.wma"));
  testing::PutLe(file, testing::FilePropertiesAt(file) + testing::kAsfMaxBitRate, 4, 0xFFFFFFFFu);
  const std::string path = EditedPath("maxbitrate.wma");
  testing::WriteBytes(path, file);
  AsfSource source;
  ASSERT_EQ(kOk, source.Open(path)) << source.error();
  EXPECT_FALSE(source.Header()->Has("MaxBitRate"));
  EXPECT_EQ(3100u, source.Header()->GetUInt32("Preroll").value_or(0));
  std::remove(path.c_str());
}

// A broadcast gives no duration: the longest it can play comes from its
// size at its bit rate, and holds its packet times; a pipe of it has no
// size, so neither.
TEST(AsfSource, BroadcastIsBoundedByWhatItsBytesHold) {
  std::vector<uint8_t> file = testing::ReadBytes(FixturePath("tone_44100_s.wma"));
  const size_t props = testing::FilePropertiesAt(file);
  testing::PutLe(file, props + testing::kAsfFlags, 4, 1);
  // A payload past what the bytes hold at 128 kbit/s, 4 times over.
  const std::vector<size_t> times = testing::PayloadTimeOffsets(file);
  testing::PutLe(file, times.at(40), 4, 3100 + 60000);
  const std::string path = EditedPath("broadcast.wma");
  testing::WriteBytes(path, file);
  AsfSource source;
  ASSERT_EQ(kOk, source.Open(path)) << source.error();
  EXPECT_EQ(0u, source.durationMs());
  EXPECT_EQ(LongestFromData(file.size(), 128000), source.longestMs());
  EXPECT_LT(source.longestMs(), 60000u);
  const std::vector<SourcePacket> packets = ReadAll(source);
  EXPECT_TRUE(packets.at(40).lost);
  EXPECT_EQ(1u, source.implausiblePackets());
  AsfSource piped;
  ASSERT_EQ(kOk, piped.Open(std::make_unique<PipeLike>(file), "piped")) << piped.error();
  EXPECT_EQ(0u, piped.longestMs());
  std::remove(path.c_str());
}

// One packet with a damaged time is handed on lost, without its payload,
// at its place among the others; every other packet is as in the file.
TEST(AsfSource, PacketWithAnImplausibleTimeIsHandedOnLost) {
  struct Case {
    const char* what;
    size_t payload;   // which payload's time is damaged
    uint32_t timeMs;  // its new presentation time, the preroll included
  };
  const Case cases[] = {
      {"the first packet three weeks on", 0, 3100 + 21u * 86400 * 1000},
      {"a packet at 10617 s", 30, 3100 + 10617000},
      {"a packet at 57 s", 30, 3100 + 57000},
      {"the last packet at 20 s", 86, 3100 + 20000},
  };
  AsfSource clean;
  ASSERT_EQ(kOk, clean.Open(FixturePath("tone_44100_s.wma")));
  const std::vector<SourcePacket> want = ReadAll(clean);
  const std::vector<uint8_t> original = testing::ReadBytes(FixturePath("tone_44100_s.wma"));
  const std::vector<size_t> times = testing::PayloadTimeOffsets(original);
  ASSERT_EQ(want.size(), times.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> file = original;
    testing::PutLe(file, times.at(c.payload), 4, c.timeMs);
    const std::string path = EditedPath("times.wma");
    testing::WriteBytes(path, file);
    AsfSource source;
    ASSERT_EQ(kOk, source.Open(path)) << source.error();
    const std::vector<SourcePacket> got = ReadAll(source);
    ASSERT_EQ(want.size(), got.size());
    EXPECT_EQ(1u, source.implausiblePackets());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      if (i == c.payload) {
        EXPECT_TRUE(got[i].lost);
        EXPECT_TRUE(got[i].payload.empty());
        // At its place in the steady spacing, or the next packet's time.
        EXPECT_NEAR(i > 0 ? want[i].timeMs : want[i + 1].timeMs, got[i].timeMs, 1.0);
      } else {
        EXPECT_FALSE(got[i].lost);
        EXPECT_EQ(want[i].timeMs, got[i].timeMs);
        EXPECT_EQ(want[i].payload, got[i].payload);
      }
    }
    std::remove(path.c_str());
  }
}

// The first two packets weeks away: both lost, and neither at the other's
// time (the session would start its clock there), but at the file's start.
TEST(AsfSource, LostPacketNeverTakesADamagedNeighboursTime) {
  AsfSource clean;
  ASSERT_EQ(kOk, clean.Open(FixturePath("tone_44100_s.wma")));
  const std::vector<SourcePacket> want = ReadAll(clean);
  std::vector<uint8_t> file = testing::ReadBytes(FixturePath("tone_44100_s.wma"));
  const std::vector<size_t> times = testing::PayloadTimeOffsets(file);
  testing::PutLe(file, times.at(0), 4, 3100 + 21u * 86400 * 1000);
  testing::PutLe(file, times.at(1), 4, 3100 + 22u * 86400 * 1000);
  const std::string path = EditedPath("two_first.wma");
  testing::WriteBytes(path, file);
  AsfSource source;
  ASSERT_EQ(kOk, source.Open(path)) << source.error();
  const std::vector<SourcePacket> got = ReadAll(source);
  ASSERT_EQ(want.size(), got.size());
  EXPECT_TRUE(got[0].lost);
  EXPECT_TRUE(got[1].lost);
  EXPECT_EQ(0u, got[0].timeMs);
  EXPECT_EQ(want[2].timeMs, got[1].timeMs);
  for (size_t i = 2; i < got.size(); ++i) EXPECT_EQ(want[i].timeMs, got[i].timeMs) << i;
  std::remove(path.c_str());
}

// A container packet libavformat cannot parse takes its codec packets
// with it: they are handed on lost at their places, not dropped silently.
TEST(AsfSource, PacketsOfADamagedContainerPacketAreHandedOnLost) {
  AsfSource clean;
  ASSERT_EQ(kOk, clean.Open(FixturePath("tone_44100_s.wma")));
  const std::vector<SourcePacket> want = ReadAll(clean);
  std::vector<uint8_t> file = testing::ReadBytes(FixturePath("tone_44100_s.wma"));
  const size_t packetSize = static_cast<size_t>(
      testing::GetLe(file, testing::FilePropertiesAt(file) + testing::kAsfMaxPacket, 4));
  const size_t fifth = static_cast<size_t>(testing::GetLe(file, 16, 8)) + 50 + 5 * packetSize;
  std::fill(file.begin() + static_cast<std::ptrdiff_t>(fifth),
            file.begin() + static_cast<std::ptrdiff_t>(fifth + 16), 0xFF);
  const std::string path = EditedPath("container.wma");
  testing::WriteBytes(path, file);
  AsfSource source;
  ASSERT_EQ(kOk, source.Open(path)) << source.error();
  const std::vector<SourcePacket> got = ReadAll(source);
  ASSERT_EQ(want.size(), got.size());
  EXPECT_GT(source.missingPackets(), 0u);
  uint32_t lost = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(want[i].timeMs, got[i].timeMs, 1.0);
    if (got[i].lost) {
      ++lost;
      EXPECT_TRUE(got[i].payload.empty());
    } else {
      EXPECT_EQ(want[i].payload, got[i].payload);
    }
    EXPECT_EQ(i % 16, got[i].payload.empty() ? i % 16 : got[i].payload[0] >> 4u);
  }
  EXPECT_EQ(source.missingPackets(), lost);
  std::remove(path.c_str());
}

// A pipe gives exactly the packets and header the file gives, and refuses
// a seek with a reason; so do the same bytes in memory (which can seek).
TEST(AsfSource, PipeAndMemoryGiveWhatTheFileGives) {
  const std::string name = "two_streams.wma";
  AsfSource file;
  ASSERT_EQ(kOk, file.Open(FixturePath(name)));
  EXPECT_TRUE(file.seekable());
  const std::vector<SourcePacket> want = ReadAll(file);
  const std::vector<uint8_t> bytes = testing::ReadBytes(FixturePath(name));

  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::thread writer([&] {
    // Larger than a pipe holds: the reader must take it in several reads.
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = write(fds[1], bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  AsfSource piped;
  ASSERT_EQ(kOk, piped.Open("/dev/fd/" + std::to_string(fds[0]))) << piped.error();
  EXPECT_FALSE(piped.seekable());
  EXPECT_EQ(file.Header()->GetUInt32("Preroll"), piped.Header()->GetUInt32("Preroll"));
  EXPECT_EQ(file.Header()->GetBytes("OpaqueData"), piped.Header()->GetBytes("OpaqueData"));
  EXPECT_EQ(file.durationMs(), piped.durationMs());
  EXPECT_EQ(kFail, piped.Seek(1000));
  EXPECT_NE(std::string::npos, piped.error().find("cannot seek: the input is a pipe")) << piped.error();
  const std::vector<SourcePacket> got = ReadAll(piped);
  writer.join();
  close(fds[0]);

  AsfSource memory;
  ASSERT_EQ(kOk, memory.Open(MemoryInput(bytes), name)) << memory.error();
  const std::vector<SourcePacket> inMemory = ReadAll(memory);
  for (const std::vector<SourcePacket>* other : {&got, &inMemory}) {
    ASSERT_EQ(want.size(), other->size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(want[i].timeMs, (*other)[i].timeMs);
      EXPECT_EQ(want[i].key, (*other)[i].key);
      EXPECT_EQ(want[i].payload, (*other)[i].payload);
    }
  }
  EXPECT_EQ(kOk, memory.Seek(1000)) << memory.error();
}

// A live stream resumed at its server's live point after a drop: the
// bytes of whole data packets from `skipFrom` to `skipTo` never arrive,
// and the input says so (Gaps) from the first byte after them on, as a
// network input does. Optionally it keeps quiet about it.
class SkippingInput final : public ByteInput {
 public:
  SkippingInput(std::vector<uint8_t> bytes, size_t skipFrom, size_t skipTo, bool tells)
      : bytes_(std::move(bytes)), skipFrom_(skipFrom), skipTo_(skipTo), tells_(tells) {}
  int64_t Read(uint8_t* out, size_t size) override {
    if (at_ == skipFrom_) {
      at_ = skipTo_;
      skipped_ = true;
    }
    const size_t end = at_ < skipFrom_ ? skipFrom_ : bytes_.size();
    const size_t n = std::min(size, end - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out);
    at_ += n;
    return static_cast<int64_t>(n);
  }
  bool Seekable() const override { return false; }
  bool Seek(uint64_t) override { return false; }
  std::optional<uint64_t> Size() const override { return std::nullopt; }
  uint32_t Gaps() const override { return tells_ && skipped_ ? 1 : 0; }

 private:
  const std::vector<uint8_t> bytes_;
  const size_t skipFrom_, skipTo_;
  const bool tells_;
  size_t at_ = 0;
  bool skipped_ = false;
};

// Three seconds of a stream skipped, longer than the time check bridges
// on its own: the packets of the stretch reach the renderer lost, at their
// places in the spacing, so that its time line goes on with a gap of the
// stretch's length; an input that does not say it skipped gives a jump.
TEST(AsfSource, AStretchTheInputSkippedIsHandedOnLost) {
  const std::string name = "long_44100_s.wma";
  const std::vector<uint8_t> bytes = testing::ReadBytes(FixturePath(name));
  AsfSource whole;
  ASSERT_EQ(kOk, whole.Open(FixturePath(name))) << whole.error();
  const std::vector<SourcePacket> want = ReadAll(whole);
  ASSERT_GT(want.size(), 200u);

  const std::optional<uint64_t> header = AsfHeaderSize(bytes.data(), bytes.size());
  ASSERT_TRUE(header);
  const std::vector<uint8_t> head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*header));
  const std::optional<AsfFileProperties> properties = FindFileProperties(head);
  ASSERT_TRUE(properties);
  const size_t packet = properties->minPacketBytes;
  const size_t dataStart = static_cast<size_t>(*header) + 50;
  // 16000 bytes a second at 128 kbit/s: 3 s from 5 s on, in whole packets.
  const size_t from = dataStart + (5 * 16000 / packet) * packet;
  const size_t to = from + (3 * 16000 / packet + 1) * packet;

  for (bool tells : {true, false}) {
    SCOPED_TRACE(tells ? "the input says it skipped" : "the input keeps quiet");
    AsfSource source;
    ASSERT_EQ(kOk, source.Open(std::make_unique<SkippingInput>(bytes, from, to, tells), name))
        << source.error();
    const std::vector<SourcePacket> got = ReadAll(source);
    uint32_t lost = 0;
    uint32_t widest = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      lost += got[i].lost;
      if (i > 0) widest = std::max(widest, got[i].timeMs - got[i - 1].timeMs);
    }
    if (tells) {
      // The stretch's codec packets, give or take the one a cut packet held
      // in part: the count and the time line are the whole file's.
      EXPECT_NEAR(static_cast<double>(want.size()), static_cast<double>(got.size()), 1.0);
      EXPECT_GT(lost, 55u);
      EXPECT_EQ(lost, source.missingPackets());
      EXPECT_LT(widest, 100u) << "no jump in the time line";
      EXPECT_EQ(want.back().timeMs, got.back().timeMs);
    } else {
      EXPECT_EQ(0u, lost);
      EXPECT_GT(widest, 2900u) << "the stretch is a jump";
    }
  }
}

}  // namespace
}  // namespace host
}  // namespace kvx
