// wav_writer_test.cc: kvx-play's WAV writer on its own: a file stays plain
// WAV while it is small and is RF64 past what WAV's 32-bit sizes hold. The
// switch is libsndfile's own (its automatic downgrade at close); what is
// tested here without writing 4 GB is that both forms come out whole, the
// RF64 one by turning the downgrade off. Samples that come with their
// buffer are written from it, not from a copy.
#include "tools/kvx-play/wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/kvx_play_run.h"
#include "tests/support/foreign_buffer.h"

namespace kvx::testing {
namespace {

TEST(WavWriter, SmallFilesArePlainWavAndTheRf64FormReadsBackTheSame) {
  std::vector<int16_t> samples(2 * 44100);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 37);
  struct Case {
    bool downgrade;
    const char* magic;
  };
  for (const Case& c : {Case{true, "RIFF"}, Case{false, "RF64"}}) {
    SCOPED_TRACE(c.magic);
    const std::string path = TempPath(std::string("writer_") + c.magic + ".wav");
    play::WavStream wav(path, c.downgrade);
    std::string error;
    ASSERT_TRUE(wav.Open(2, 44100, &error)) << error;
    // In pieces of odd sizes, as a device plays them.
    for (size_t at = 0; at < samples.size();) {
      const size_t count = std::min<size_t>(samples.size() - at, 2 * 333);
      ASSERT_TRUE(wav.Write(samples.data() + at, count, &error)) << error;
      at += count;
    }
    ASSERT_TRUE(wav.Close(&error)) << error;
    EXPECT_EQ(c.magic, ReadBytes(path).substr(0, 4));
    Wav back;
    ASSERT_TRUE(ReadWav(path, &back));
    EXPECT_EQ(2, back.channels);
    EXPECT_EQ(44100, back.rate);
    EXPECT_EQ(samples, back.samples);
    std::remove(path.c_str());
  }
}

// A WAV read as simple tools read it: the RIFF header, then chunk after
// chunk to "fmt " and "data"; a data size left open (a stream) runs to the
// end of the bytes.
struct PlainWav {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  uint32_t mask = 0;            // extensible only
  bool pcmSubFormat = false;    // extensible only
  std::vector<int16_t> samples;
};

uint32_t Le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

bool ReadPlainWav(const std::string& b, PlainWav* wav, std::string* why) {
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
    *why = "no RIFF/WAVE header";
    return false;
  }
  bool format = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const uint32_t size = Le(b, at + 4, 4);
    if (id == "fmt ") {
      if (size < 16) break;
      wav->tag = static_cast<uint16_t>(Le(b, at + 8, 2));
      wav->channels = static_cast<uint16_t>(Le(b, at + 10, 2));
      wav->rate = Le(b, at + 12, 4);
      wav->bits = static_cast<uint16_t>(Le(b, at + 22, 2));
      if (Le(b, at + 16, 4) != wav->rate * wav->channels * 2 || Le(b, at + 20, 2) != wav->channels * 2u) {
        *why = "the byte rate or block size does not fit the format";
        return false;
      }
      if (wav->tag == 0xFFFE && size >= 40) {
        wav->mask = Le(b, at + 28, 4);
        wav->pcmSubFormat = Le(b, at + 32, 2) == 1 &&
                            b.compare(at + 34, 14, std::string("\0\0\0\0\x10\0\x80\0\0\xaa\0\x38\x9b\x71", 14)) == 0;
      }
      format = true;
    } else if (id == "data") {
      if (!format) break;
      const size_t end = size == 0xFFFFFFFF ? b.size() : std::min<size_t>(b.size(), at + 8 + size);
      wav->samples.resize((end - at - 8) / 2);
      std::memcpy(wav->samples.data(), b.data() + at + 8, wav->samples.size() * 2);
      return true;
    }
    at += 8 + size + (size & 1);
  }
  *why = format ? "no data chunk" : "no format chunk before the data";
  return false;
}

// Writes `samples` through a WavStream to `path`, or, for "-", to standard
// output (a child process's, sent to `path`), in pieces as a device plays
// them.
bool WriteWav(const std::string& path, const std::string& to, int channels,
              const std::vector<int16_t>& samples, std::string* error) {
  auto write = [&](const std::string& name) {
    play::WavStream wav(name);
    if (!wav.Open(static_cast<uint32_t>(channels), 44100, error)) return false;
    for (size_t at = 0; at < samples.size();) {
      const size_t count = std::min<size_t>(samples.size() - at, static_cast<size_t>(channels) * 333);
      if (!wav.Write(samples.data() + at, count, error)) return false;
      at += count;
    }
    return wav.Close(error);
  };
  if (path != "-") return write(path);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(2);
    std::string ignored;
    _exit(write("-") ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  *error = "the child writing standard output failed";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether python3 is here to read WAV with its own wave module.
bool HavePython() {
  int status = -1;
  CommandText("python3 -c 'import wave' 2>/dev/null", &status);
  return status == 0;
}

// The header a file and a pipe get: the plain record for one and two
// channels, which simple readers take (Python's wave module among them),
// the extensible record with the usual channel mask for six; the samples
// read back the same by libsndfile and by a plain reader.
TEST(WavWriter, TheHeaderIsPlainUpToTwoChannelsAndExtensibleAboveToAFileAndToAPipe) {
  const bool python = HavePython();
  struct Case {
    int channels;
    uint16_t tag;
    uint32_t mask;
  };
  for (const Case& c : {Case{1, 1, 0}, Case{2, 1, 0}, Case{6, 0xFFFE, 0x3F}}) {
    std::vector<int16_t> samples(static_cast<size_t>(c.channels) * 4410);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 91 + c.channels);
    for (const std::string to : {"file", "pipe"}) {
      SCOPED_TRACE(std::to_string(c.channels) + " channels to a " + to);
      const std::string path = TempPath("header_" + to + ".wav");
      std::string error;
      ASSERT_TRUE(WriteWav(to == "file" ? path : "-", path, c.channels, samples, &error)) << error;
      const std::string bytes = ReadBytes(path);
      PlainWav plain;
      ASSERT_TRUE(ReadPlainWav(bytes, &plain, &error)) << error;
      EXPECT_EQ(c.tag, plain.tag);
      EXPECT_EQ(c.channels, plain.channels);
      EXPECT_EQ(44100u, plain.rate);
      EXPECT_EQ(16, plain.bits);
      EXPECT_EQ("fmt ", bytes.substr(12, 4)) << "the format record first";
      if (c.tag == 0xFFFE) {
        EXPECT_EQ(c.mask, plain.mask);
        EXPECT_TRUE(plain.pcmSubFormat);
      }
      EXPECT_EQ(samples, plain.samples);
      Wav back;
      ASSERT_TRUE(ReadWav(path, &back)) << "libsndfile reads it";
      EXPECT_EQ(c.channels, back.channels);
      EXPECT_EQ(samples, back.samples);
      if (python && c.channels <= 2) {
        const std::string raw = path + ".raw";
        int status = -1;
        const std::string said = CommandText(
            "python3 -c 'import sys, wave; w = wave.open(sys.argv[1]); "
            "open(sys.argv[2], \"wb\").write(w.readframes(1 << 30)); "
            "print(w.getnchannels(), w.getframerate(), w.getsampwidth())' " +
                Quoted(path) + " " + Quoted(raw) + " 2>&1",
            &status);
        EXPECT_EQ(0, status) << said;
        EXPECT_EQ(std::to_string(c.channels) + " 44100 2\n", said);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2),
                  ReadBytes(raw));
        std::remove(raw.c_str());
      }
      std::remove(path.c_str());
    }
  }
}

TEST(WavWriter, AFailedSessionLeavesNoFileAndAnUnwritablePathNamesItself) {
  const std::string path = TempPath("abandoned.wav");
  play::WavStream wav(path);
  std::string error;
  ASSERT_TRUE(wav.Open(1, 8000, &error)) << error;
  const int16_t silence[100] = {};
  ASSERT_TRUE(wav.Write(silence, 100, &error));
  wav.Abandon();
  EXPECT_EQ("", ReadBytes(path));
  play::WavStream nowhere("/nonexistent/dir/x.wav");
  EXPECT_FALSE(nowhere.Open(1, 8000, &error));
  EXPECT_NE(std::string::npos, error.find("/nonexistent/dir/x.wav: No such file or directory"))
      << error;
}

// Samples with their buffer are held by reference until written, so what
// is in the buffer then is what the file gets; samples without one are
// copied at once. Both kinds, mixed, come out in order, to a file and to a
// stream that cannot seek.
TEST(WavWriter, SamplesWithTheirBufferAreWrittenFromItOthersFromACopy) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "stream" : "file");
    const std::string path = TempPath(streamed ? "held.fifo" : "held.wav");
    std::string readBack;
    if (streamed) {
      std::remove(path.c_str());
      ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    }
    play::WavStream wav(path);
    std::string error;
    // A FIFO opens for writing once a reader is there.
    std::thread readerThread;
    if (streamed) {
      readerThread = std::thread([&] {
        std::FILE* in = std::fopen(path.c_str(), "rb");
        if (in == nullptr) return;
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) readBack.append(chunk, n);
        std::fclose(in);
      });
    }
    ASSERT_TRUE(wav.Open(1, 8000, &error)) << error;
    const std::vector<int16_t> ones(100, 1);
    ForeignBuffer held(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(ones.data()),
                                            reinterpret_cast<const uint8_t*>(ones.data() + 100)));
    int16_t* samples = reinterpret_cast<int16_t*>(held.Data());
    std::vector<int16_t> loose(50, 2);
    // Two stretches of one buffer, one after the other in it, then loose
    // samples, then the buffer again from further back.
    ASSERT_TRUE(wav.Write(samples, 50, &error, &held)) << error;
    ASSERT_TRUE(wav.Write(samples + 50, 50, &error, &held)) << error;
    ASSERT_TRUE(wav.Write(loose.data(), 50, &error)) << error;
    ASSERT_TRUE(wav.Write(samples + 60, 40, &error, &held)) << error;
    EXPECT_LT(1u, held.references()) << "held until written";
    samples[0] = 7;  // before it is written: the file gets it
    samples[99] = 9;
    loose[0] = 8;           // copied already: the file does not
    ASSERT_TRUE(wav.Close(&error)) << error;
    EXPECT_EQ(1u, held.references()) << "let go once written";
    if (streamed) {
      readerThread.join();
      std::remove(path.c_str());
    } else {
      readBack = ReadBytes(path);
      std::remove(path.c_str());
    }
    ASSERT_GE(readBack.size(), 190u * 2);
    std::vector<int16_t> data(190);
    std::memcpy(data.data(), readBack.data() + readBack.size() - 380, 380);
    std::vector<int16_t> expected(100, 1);
    expected[0] = 7;
    expected[99] = 9;
    expected.insert(expected.end(), 50, 2);
    expected.insert(expected.end(), 39, 1);
    expected.push_back(9);
    EXPECT_EQ(expected, data);
    // A stream's sizes stay open; a file's are the data's.
    EXPECT_EQ("RIFF", readBack.substr(0, 4));
    uint32_t riffSize = 0;
    std::memcpy(&riffSize, readBack.data() + 4, 4);
    EXPECT_EQ(streamed ? 0xFFFFFFFFu : static_cast<uint32_t>(readBack.size() - 8), riffSize);
  }
}

}  // namespace
}  // namespace kvx::testing
