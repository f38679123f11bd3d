// untrusted_test.cc: kvx-play on files that lie, each made here by editing
// a few bytes of a generated one, and on inputs that cannot seek (a FIFO, a
// pipe on standard input): what it writes stays bounded, it ends with the
// status and the one-line reason it must, and a pipe renders exactly what
// the file renders.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/wav_file.h"
#include "tests/support/asf_edit.h"
#include "tests/support/wma_fixtures/fixture_paths.h"

namespace kvx::testing {
namespace {

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "kvx_untrusted_" + std::to_string(getpid()) + "_" + name;
}

struct PlayRun {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// kvx-play with `arguments` (after `before`, a shell prefix such as a pipe
// into it), never allowed to write more than 64 MiB nor run 60 s: a
// runaway ends as a failure of the test, not a full disk.
PlayRun KvxPlay(const std::string& arguments, const std::string& before = "") {
  PlayRun run;
  const std::string command = "ulimit -f 131072; " + before + "timeout 60 " + BuildTreeDir() +
                              "/bin/kvx-play " + arguments + " 2>&1";
  run.output = CommandText(command, &run.status);
  run.status = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
  return run;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// The file with `bytes` (little-endian) of `value` at `offset`, written to a
// temporary path.
std::string Edited(const std::string& fixture, size_t offset, int bytes, uint64_t value,
                   const std::string& name) {
  std::vector<uint8_t> file = ReadBytes(FixturePath(fixture));
  PutLe(file, offset, bytes, value);
  const std::string path = TempPath(name);
  WriteBytes(path, file);
  return path;
}

constexpr const char* kFixture = "tone_44100_s.wma";

TEST(Untrusted, DamagedPrerollIsRefusedBeforeAnythingIsWritten) {
  const size_t props = FilePropertiesAt(ReadBytes(FixturePath(kFixture)));
  ASSERT_NE(0u, props);
  for (uint64_t preroll : {100000ull, 1000000000ull}) {
    SCOPED_TRACE(preroll);
    const std::string file = Edited(kFixture, props + kAsfPreroll, 8, preroll, "preroll.wma");
    const std::string wav = TempPath("preroll.wav");
    const PlayRun run = KvxPlay("\"" + file + "\" -q -o \"" + wav + "\"");
    EXPECT_EQ(2, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("kvx-play: " + file +
                                                 ": the file properties give a preroll of " +
                                                 std::to_string(preroll) + " ms"))
        << run.output;
    EXPECT_FALSE(Exists(wav));
    std::remove(file.c_str());
  }
}

// One damaged packet time: the packet is lost (and counted), the render
// keeps the file's length within that packet, and it ends with status 0.
TEST(Untrusted, ImplausiblePacketTimeIsLostAndCounted) {
  struct Case {
    const char* what;
    size_t payload;
    uint32_t timeMs;  // the preroll of 3100 ms included
  };
  const Case cases[] = {
      {"the first packet some weeks on", 0, 3100 + 21u * 86400 * 1000},
      {"a packet at 10617 s", 30, 3100 + 10617000},
      {"a packet at 57 s", 30, 3100 + 57000},
  };
  const std::string cleanWav = TempPath("clean.wav");
  ASSERT_EQ(0, KvxPlay("\"" + FixturePath(kFixture) + "\" -q -o \"" + cleanWav + "\"").status);
  const std::vector<int16_t> clean = WavSamples(cleanWav);
  ASSERT_FALSE(clean.empty());
  const std::vector<size_t> times = PayloadTimeOffsets(ReadBytes(FixturePath(kFixture)));
  ASSERT_GT(times.size(), 30u);
  // One WMA packet of this file: 2048 frames of two channels.
  const double packetSamples = 2048 * 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = Edited(kFixture, times[c.payload], 4, c.timeMs, "times.wma");
    const std::string wav = TempPath("times.wav");
    const PlayRun run = KvxPlay("\"" + file + "\" --json -o \"" + wav + "\"");
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("\"packetsLost\":1,")) << run.output;
    const std::vector<int16_t> samples = WavSamples(wav);
    EXPECT_NEAR(static_cast<double>(clean.size()), static_cast<double>(samples.size()),
                packetSamples);
    std::remove(file.c_str());
    std::remove(wav.c_str());
  }
  std::remove(cleanWav.c_str());
}

// A data packet libavformat cannot parse: its codec packets are counted
// lost, and the render keeps the file's length.
TEST(Untrusted, UnreadableDataPacketIsCountedLost) {
  std::vector<uint8_t> bytes = ReadBytes(FixturePath(kFixture));
  const size_t packetSize =
      static_cast<size_t>(GetLe(bytes, FilePropertiesAt(bytes) + kAsfMaxPacket, 4));
  const size_t fifth = static_cast<size_t>(GetLe(bytes, 16, 8)) + 50 + 5 * packetSize;
  for (size_t i = 0; i < 16; ++i) bytes.at(fifth + i) = 0xFF;
  const std::string file = TempPath("container.wma");
  WriteBytes(file, bytes);
  const std::string cleanWav = TempPath("clean.wav"), wav = TempPath("container.wav");
  ASSERT_EQ(0, KvxPlay("\"" + FixturePath(kFixture) + "\" -q -o \"" + cleanWav + "\"").status);
  const PlayRun run = KvxPlay("\"" + file + "\" --json -o \"" + wav + "\"");
  EXPECT_EQ(0, run.status) << run.output;
  // The packet held four codec packets of this file.
  EXPECT_NE(std::string::npos, run.output.find("\"packets\":87,\"packetsLost\":4,")) << run.output;
  EXPECT_NEAR(static_cast<double>(WavSamples(cleanWav).size()),
              static_cast<double>(WavSamples(wav).size()), 2048 * 2);
  for (const std::string& path : {file, cleanWav, wav}) std::remove(path.c_str());
}

// A bits-per-sample field that no sample width has (a byte of it damaged)
// says nothing the decoder needs: the file renders as the clean one does,
// sample for sample.
TEST(Untrusted, DamagedBitsPerSampleRendersAsTheCleanFile) {
  const std::vector<uint8_t> bytes = ReadBytes(FixturePath(kFixture));
  const uint8_t record[] = {0x61, 0x01, 0x02, 0x00, 0x44, 0xAC, 0x00, 0x00};  // 0x0161, 2, 44100
  const auto at = std::search(bytes.begin(), bytes.end(), std::begin(record), std::end(record));
  ASSERT_NE(bytes.end(), at);
  const size_t bitsAt = static_cast<size_t>(at - bytes.begin()) + 14;
  ASSERT_EQ(16u, GetLe(bytes, bitsAt, 2));
  const std::string file = Edited(kFixture, bitsAt, 2, 0xF010, "bits.wma");
  const std::string cleanWav = TempPath("clean.wav"), wav = TempPath("bits.wav");
  ASSERT_EQ(0, KvxPlay("\"" + FixturePath(kFixture) + "\" -q -o \"" + cleanWav + "\"").status);
  const PlayRun run = KvxPlay("\"" + file + "\" -q -o \"" + wav + "\"");
  EXPECT_EQ(0, run.status) << run.output;
  const std::vector<int16_t> clean = WavSamples(cleanWav);
  EXPECT_FALSE(clean.empty());
  EXPECT_TRUE(clean == WavSamples(wav));
  for (const std::string& path : {file, cleanWav, wav}) std::remove(path.c_str());
}

// A FIFO, a pipe on "-" and a pipe on /dev/stdin render what the file
// renders, sample for sample; the long file holds hundreds of packets.
TEST(Untrusted, FifoAndStandardInputRenderWhatTheFileRenders) {
  for (const char* name : {kFixture, "two_streams.wma", "long_44100_s.wma"}) {
    SCOPED_TRACE(name);
    const std::string file = FixturePath(name);
    const std::string fromFile = TempPath("file.wav");
    PlayRun run = KvxPlay("\"" + file + "\" --json -o \"" + fromFile + "\"");
    ASSERT_EQ(0, run.status) << run.output;
    const std::vector<int16_t> want = WavSamples(fromFile);
    ASSERT_FALSE(want.empty());
    EXPECT_NE(std::string::npos, run.output.find("\"packetsLost\":0,")) << run.output;

    const std::string fifo = TempPath("input.fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    struct Way {
      const char* what;
      std::string before;
      std::string input;
    };
    const Way ways[] = {
        // The writer gives up after 60 s should kvx-play never open the FIFO.
        {"a FIFO", "timeout 60 sh -c 'cat \"" + file + "\" >\"" + fifo + "\"' & ", fifo},
        {"standard input as -", "cat \"" + file + "\" | ", "-"},
        {"standard input as /dev/stdin", "cat \"" + file + "\" | ", "/dev/stdin"},
    };
    for (const Way& way : ways) {
      SCOPED_TRACE(way.what);
      const std::string wav = TempPath("piped.wav");
      run = KvxPlay(way.input + " --json -o \"" + wav + "\"", way.before);
      EXPECT_EQ(0, run.status) << run.output;
      EXPECT_NE(std::string::npos, run.output.find("\"packetsLost\":0,")) << run.output;
      EXPECT_TRUE(want == WavSamples(wav)) << "not the file's render";
      std::remove(wav.c_str());
    }
    std::remove(fifo.c_str());
    std::remove(fromFile.c_str());
  }
}

TEST(Untrusted, SeekOnAPipeIsRefusedUpFront) {
  const std::string wav = TempPath("seek.wav");
  const PlayRun run =
      KvxPlay("- -q --seek 1:0.5 -o \"" + wav + "\"", "cat \"" + FixturePath(kFixture) + "\" | ");
  EXPECT_EQ(2, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("kvx-play: -: --seek needs an input that can seek"))
      << run.output;
  EXPECT_FALSE(Exists(wav));
}

}  // namespace
}  // namespace kvx::testing
