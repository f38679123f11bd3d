// asf_source_test.cc: the ASF front end on fixtures made by the ffmpeg
// command line: the stream header it builds, its packets against what
// ffprobe lists, seeking, and the errors for files it cannot play.
#include "host/source/asf_source.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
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
      EXPECT_EQ(kAsfKeyFrame, p.flags);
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

}  // namespace
}  // namespace host
}  // namespace kvx
