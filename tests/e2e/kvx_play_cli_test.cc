// kvx_play_cli_test.cc: kvx-play as a command-line tool: what it refuses
// before writing anything, the outputs it writes (files, pipes, on a
// signal), the streams it lists and plays, its texts and statuses, its
// progress bar on a terminal. Small files are generated here with the
// ffmpeg command line (tags, a 15 s length) and edited byte by byte where
// a test needs a header the encoder would not write.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/kvx_play_run.h"
#include "tests/support/wma_fixtures/fixture_paths.h"

namespace kvx::testing {
namespace {

// The generated files: one directory per test process, made once.
class CliFiles : public ::testing::Environment {
 public:
  // The tests copy, edit or play this one file, so a failure of ffmpeg here is reported with the
  // command that caused it.
  void SetUp() override {
    dir_ = TempPath("cli");
    mkdir(dir_.c_str(), 0700);
    // 15 s of mono at 22050 Hz with the three tags --list shows.
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:r=22050:d=15' -c:a wmav2 -b:a 32k "
        "-metadata title='A Title' -metadata artist='Some Artist' -metadata album='The Album' " +
        Quoted(Tagged());
    int status = -1;
    CommandOutput(command, &status);
    ASSERT_EQ(0, status) << command;
  }
  // Takes with it whatever the tests put into the directory: edited copies, links, plug-in and
  // codec directories.
  void TearDown() override {
    CommandOutput("rm -rf " + Quoted(dir_));
  }

  // Static, so that tests and helpers reach the paths without holding the environment object. The
  // path is empty until SetUp has run, so these must not be used in static initializers.
  static std::string Dir() { return dir_; }
  static std::string Tagged() { return dir_ + "/tagged.wma"; }

 private:
  static std::string dir_;
};
std::string CliFiles::dir_;

// The comma expression is there for its side effect: initializing the constant registers the
// environment before main starts the tests. GoogleTest takes ownership of the object and deletes
// it.
const bool kRegistered = (::testing::AddGlobalTestEnvironment(new CliFiles), true);

// A copy of the tagged file with a field of its audio format record
// (tag at 0, channels at 2, rate at 4, block alignment at 12) replaced.
std::string Edited(const std::string& name, size_t offset, uint32_t value, size_t width) {
  // Works on a fresh copy in memory, so the tagged file stays as generated for the other tests.
  std::string bytes = ReadBytes(CliFiles::Tagged());
  const unsigned char record[] = {0x61, 0x01, 0x01, 0x00, 0x22, 0x56, 0x00, 0x00};  // 0x0161, 1 ch, 22050
  // The length is passed explicitly because the pattern contains zero bytes, at which a plain C
  // string would end.
  const size_t at = bytes.find(std::string(reinterpret_cast<const char*>(record), sizeof record));
  // An ASSERT cannot be used in a function that returns a value, so the loop below checks `at`
  // again and leaves the bytes alone when nothing was found.
  EXPECT_NE(std::string::npos, at) << "no format record in the generated file";
  for (size_t i = 0; i < width && at != std::string::npos; ++i) {
    // Writes the value lowest byte first, as the record stores it: 96000 (0x17700) with a width of
    // 4 becomes 00 77 01 00.
    bytes[at + offset + i] = static_cast<char>(value >> (8 * i));
  }
  const std::string path = CliFiles::Dir() + "/" + name;
  // The stream is a temporary, closed at the end of this statement, so the file is complete when
  // its path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Collects the lines that do not start with "kvx-play: ", skipping blank ones. An empty result
// therefore means that nothing but the tool's own messages was printed; otherwise the result shows
// the stray lines in the test's failure text.
std::string ErrorLines(const std::string& text) {
  std::string odd;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is checked too.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    if (!line.empty() && line.rfind("kvx-play: ", 0) != 0) odd += line + "\n";
    start = end + 1;
  }
  return odd;
}

TEST(KvxPlayCli, OutputsAndLogsThatWouldOverwriteTheInputAreRefusedBeforeAnythingIsWritten) {
  const std::string dir = CliFiles::Dir() + "/same";
  mkdir(dir.c_str(), 0700);
  const std::string input = dir + "/x.wma";
  CommandOutput("cp " + Quoted(CliFiles::Tagged()) + " " + Quoted(input));
  symlink(input.c_str(), (dir + "/link.wma").c_str());
  link(input.c_str(), (dir + "/hard.wma").c_str());
  // The file the second audio stream of -o x.wav would go to is x-2.wav.
  CommandOutput("cp " + Quoted(FixturePath("two_streams.wma")) + " " + Quoted(dir + "/y-2.wma"));
  const std::string before = ReadBytes(input), twoBefore = ReadBytes(dir + "/y-2.wma");
  struct Case {
    std::string arguments;
    std::string mentions;
  };
  const Case cases[] = {
      {Quoted(input) + " -o " + Quoted(input), "not overwriting"},
      {"x.wma -o ./x.wma", "not overwriting"},
      {"x.wma -o link.wma", "not overwriting"},
      {"x.wma -o hard.wma", "not overwriting"},
      // Standard input and output name files too.
      {"- -o x.wma <x.wma", "read on standard input; not overwriting"},
      {"- -o link.wma <x.wma", "read on standard input; not overwriting"},
      {"- -o hard.wma <x.wma", "read on standard input; not overwriting"},
      {"/dev/stdin -o x.wma <x.wma", "the input /dev/stdin; not overwriting"},
      {"x.wma -o - 1<>x.wma", "-o standard output is the input x.wma"},
      {"x.wma -o /dev/stdout 1<>hard.wma", "-o /dev/stdout is the input x.wma"},
      {"- --log link.wma -o /dev/null <x.wma", "read on standard input; not writing into it"},
      {"y-2.wma -o y.wma --switch 1:0", "audio stream 2"},
      {"x.wma --log x.wma", "not writing into it"},
      {"x.wma --log hard.wma -o /dev/null", "not writing into it"},
      {"x.wma -o out.wav --log out.wav", "output file too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Run in the input's directory, so that relative names reach it.
    const std::string command = "cd " + Quoted(dir) + " && " + KvxPlay() + " -q " + c.arguments;
    int status = -1;
    const std::string errors = dir + "/errors.txt";
    CommandOutput(command + " 2>" + Quoted(errors), &status);
    const std::string text = ReadBytes(errors);
    EXPECT_EQ(2, WEXITSTATUS(status)) << text;
    EXPECT_NE(std::string::npos, text.find(c.mentions)) << text;
    EXPECT_EQ(before, ReadBytes(input));
    EXPECT_EQ(twoBefore, ReadBytes(dir + "/y-2.wma"));
  }
  struct stat info {};
  EXPECT_NE(0, stat((dir + "/out.wav").c_str(), &info)) << "nothing written";
}

TEST(KvxPlayCli, OutputsAndTheLogAreCheckedBeforePlaying) {
  const std::string plugins = CliFiles::Dir() + "/plugins_without_log";
  mkdir(plugins.c_str(), 0700);
  symlink((BuildTreeDir() + "/lib/plugins/wmarender.so").c_str(), (plugins + "/wmarender.so").c_str());
  const std::string log = CliFiles::Dir() + "/log.txt";
  struct Case {
    std::string arguments;
    int status;
    std::string mentions;
  };
  const Case cases[] = {
      // A 15 s file on the wall clock: refused at once, not after playing.
      {"-o " + CliFiles::Dir() + "/missing/out.wav --realtime", 2, "there is no directory"},
      {"--realtime --log " + CliFiles::Dir() + "/missing/log.txt", 2, "there is no directory"},
      {"-o " + CliFiles::Dir(), 2, "is a directory"},
      {"-o /proc/version", 2, "cannot write /proc/version"},
      {"--log " + log + " --plugins " + plugins + " -o /dev/null", 0, "no log library"},
      // A log that opens but cannot be written is found when the run ends.
      {"--log " + log + " -o /dev/null", 0, ""},
      {"--log /dev/full -o /dev/null", 2, "cannot write the log /dev/full: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto started = std::chrono::steady_clock::now();
    PlayRun run = RunKvxPlay(Quoted(CliFiles::Tagged()) + " -q " + c.arguments);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(c.status, run.status) << run.all();
    EXPECT_NE(std::string::npos, run.errors.find(c.mentions)) << run.errors;
    EXPECT_EQ("", ErrorLines(run.errors));
    EXPECT_LT(seconds, 5.0);
  }
}

TEST(KvxPlayCli, OptionsTakeTheGnuFormsAndTimesThatCannotBeMisread) {
  const std::string file = Quoted(CliFiles::Tagged());
  const std::string out = TempPath("gnu.wav");
  struct Case {
    std::string arguments;
    int status;
    std::string mentions;  // in the output, or in the errors for a failure
  };
  const Case cases[] = {
      {"--version", 0, "kvx-play 0."},
      {"--help", 0, "--rebuffer-limit"},
      {"-qo " + Quoted(out) + " --seek=1:2 " + file, 0, ""},
      {"--json -o /dev/null -- " + file, 0, "\"input\":"},
      {file + " --json -o /dev/null", 0, "\"input\":"},
      {file + " --seek 01:30:02", 2, "read two ways"},
      {file + " --seek 1:75:0:10", 2, "--seek takes AT:TIME"},
      {file + " --seek", 2, "--seek needs a value"},
      {file + " --bogus", 2, "unknown option --bogus"},
      {file + " " + file + " -o " + Quoted(out), 2, "-o " + out + " with 2 inputs: give a directory"},
      {file + " --stream x", 2, "--stream takes"},
      {file + " --stream 1", 2, "sub-streams 0 to 0"},
      {file + " --switch 1:3", 2, "names sub-stream 3"},
      {file + " --rebuffer-limit 0", 2, "--rebuffer-limit takes"},
      {file + " --loss 120", 2, "--loss takes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    PlayRun run = RunKvxPlay(c.arguments);
    EXPECT_EQ(c.status, run.status) << run.all();
    EXPECT_NE(std::string::npos, (c.status == 0 ? run.output : run.errors).find(c.mentions))
        << run.all();
    if (c.status != 0) {
      EXPECT_EQ("", ErrorLines(run.errors));
    }
  }
  Wav wav;
  EXPECT_TRUE(ReadWav(out, &wav)) << "-qo wrote " << out;
  std::remove(out.c_str());
}

TEST(KvxPlayCli, EventsThatCannotHappenAsWrittenAreWarnedAbout) {
  const std::string file = Quoted(CliFiles::Tagged());
  struct Case {
    std::string arguments;
    std::string warning;  // empty: none
  };
  // The times are set against the 15 s of the tagged file. A seek from 1 s to 60 s starts inside
  // it but lands outside; one at 20 s never starts. A switch at 12 s can still happen, so only the
  // pause at 15 s is named. 1:30:0:02 is 90 s and 2 s, which the warning shows in seconds.
  const Case cases[] = {
      {"--seek 1:60", "--seek at 1.000 s to 60.000 s goes past the end"},
      {"--seek 20:1", "--seek at 20.000 s to 1.000 s comes after the end"},
      {"--switch 12:0 --pause 15:1", "--pause at 15.000 s comes after the end"},
      {"--stall 1:30:0:02", "--stall at 90.000 s comes after the end"},
      {"--seek 0:01:0:03", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    PlayRun run = RunKvxPlay(file + " -q -o /dev/null " + c.arguments);
    // An event that cannot happen is no error: the file is played and the status stays 0.
    EXPECT_EQ(0, run.status) << run.all();
    if (c.warning.empty()) {
      // The case without a warning needs completely empty errors, so a warning given too freely
      // fails here.
      EXPECT_EQ("", run.errors);
    } else {
      EXPECT_NE(std::string::npos, run.errors.find("kvx-play: warning: " + c.warning)) << run.errors;
    }
  }
}

TEST(KvxPlayCli, QuietMeansQuietAndLibavSpeaksOnlyUnderDebug) {
  struct Case {
    std::string arguments;
    bool libav;  // libav's own lines expected
  };
  // The garbage file appears with and without --debug, so the option alone accounts for the
  // difference in what is printed.
  const Case cases[] = {
      {Quoted(FixturePath("tone_44100_s.wma")) + " -q --seek 1:2 --seek 2.5:0.5", false},
      {Quoted(FixturePath("garbage.wma")) + " -q", false},
      {Quoted(FixturePath("truncated.wma")) + " -q", false},
      {Quoted(FixturePath("garbage.wma")) + " -q --debug", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // The status is not compared, since damaged files are among the cases; what counts here is
    // only what is printed and where.
    PlayRun run = RunKvxPlay(c.arguments + " -o /dev/null");
    EXPECT_EQ("", run.output);
    if (c.libav) {
      EXPECT_NE(std::string::npos, run.errors.find("libav: [wmav2")) << run.errors;
    } else {
      EXPECT_EQ("", ErrorLines(run.errors)) << "only kvx-play's own lines";
    }
  }
}

TEST(KvxPlayCli, EverySwitchIsPlayedAndTheSummaryNamesTheFilesWritten) {
  const std::string file = Quoted(FixturePath("two_streams.wma"));
  struct Case {
    std::string arguments;
    std::vector<int> rates;  // of the files written, in order
  };
  // Without options the 44100 Hz sub-stream plays first. A switch at 0 s replaces it before it
  // delivers anything, so a single file at 22050 Hz is left. The last case gives its switches in
  // reverse order and still expects them by time: 44100, 22050 from 1 s, 44100 again from 2.5 s.
  const Case cases[] = {
      {"--switch 0:0", {22050}},
      {"--stream 0", {22050}},
      {"--switch 1.5:0", {44100, 22050}},
      {"--switch 2.5:1 --switch 1:0", {44100, 22050, 44100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string out = TempPath("sw.wav");
    PlayRun run = RunKvxPlay(file + " --json -o " + Quoted(out) + " " + c.arguments);
    // Without a successful run the files and the summary below would only produce follow-up
    // failures.
    ASSERT_EQ(0, run.status) << run.all();
    for (size_t i = 0; i < c.rates.size(); ++i) {
      // The first file keeps the name given; later ones are numbered from 2, so three rates mean
      // sw.wav, sw-2.wav and sw-3.wav.
      const std::string name = i == 0 ? out : TempPath("sw-" + std::to_string(i + 1) + ".wav");
      Wav wav;
      EXPECT_TRUE(ReadWav(name, &wav)) << name;
      EXPECT_EQ(c.rates[i], wav.rate) << name;
      EXPECT_NE(std::string::npos, run.output.find("\"file\":\"" + name + "\"")) << run.output;
      // The cases share these names, so a file left behind could pass for the output of the next
      // case.
      std::remove(name.c_str());
    }
    // The next number after the expected ones: with two rates this is sw-3.wav, which must not
    // exist.
    const std::string extra = TempPath("sw-" + std::to_string(c.rates.size() + 1) + ".wav");
    struct stat info {};
    EXPECT_NE(0, stat(extra.c_str(), &info)) << "no file beyond those named";
    // The files line up on the time line: what was rendered is the file's
    // length, however many streams played it.
    const size_t at = run.output.find("],\"seconds\":");
    ASSERT_NE(std::string::npos, at);
    // The 12 characters skipped are the length of the text searched for, so atof starts at the
    // number and stops at the first character after it.
    EXPECT_NEAR(4.05, std::atof(run.output.c_str() + at + 12), 0.1) << run.output;
  }
}

TEST(KvxPlayCli, ListShowsTheStreamsTheRenderersChoiceAndTheTags) {
  PlayRun text = RunKvxPlay(Quoted(CliFiles::Tagged()) + " --list");
  EXPECT_EQ(0, text.status) << text.all();
  for (const char* line : {"title        A Title\n", "artist       Some Artist\n",
                           "album        The Album\n", "duration     0:1",
                           "sub-stream   0: WMA 9 (0x0161), 1 ch, 22050 Hz, 16-bit, 32 kbit/s (the "
                           "renderer's choice)"}) {
    EXPECT_NE(std::string::npos, text.output.find(line)) << text.output;
  }
  PlayRun two = RunKvxPlay(Quoted(FixturePath("two_streams.wma")) + " --list --json");
  EXPECT_EQ(0, two.status) << two.all();
  EXPECT_NE(std::string::npos,
            two.output.find("\"channels\":2,\"samplesPerSecond\":44100,\"sourceBits\":16,"
                            "\"avgBytesPerSecond\":16000,"
                            "\"bitRate\":128000,\"chosen\":true"))
      << two.output;
  EXPECT_NE(std::string::npos, two.output.find("\"chosen\":false")) << two.output;
  EXPECT_EQ("", two.errors);
}

// What the summary and the listing say is what happened: packets that
// arrived apart from those lost, no output for a stream that played
// nothing, no "choice" of a stream the renderer does not play.
TEST(KvxPlayCli, TheSummaryAndTheListingSayWhatHappened) {
  struct Case {
    std::string arguments;
    std::string says;
    std::string saysNot;
  };
  const Case cases[] = {
      {Quoted(FixturePath("tone_44100_s.wma")) + " --loss 5:42 -o /dev/null",
       "packets      87: 78 arrived, 9 lost, 0 failed to decode\n", " delivered"},
      // The renderer opens its own choice (44100 Hz stereo) first and moves
      // to the packets' format at once.
      {Quoted(FixturePath("two_streams.wma")) + " --stream 0 -o /dev/null",
       "output       1 ch, 22050 Hz, 16 bit -> /dev/null", "output       2 ch"},
      {Quoted(FixturePath("two_streams.wma")) + " --stream 0 --json -o /dev/null",
       "\"outputs\":[{\"channels\":1,", "\"channels\":2,\"samplesPerSecond\":44100,\"frames\":0"},
      {"--list " + Quoted(FixturePath("wmav1_44100_s.wma")),
       "WMA v1 (0x0160), 2 ch, 44100 Hz, 128 kbit/s (the renderer does not play it)\n",
       "renderer's choice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    PlayRun run = RunKvxPlay(c.arguments);
    EXPECT_EQ(0, run.status) << run.all();
    EXPECT_NE(std::string::npos, run.output.find(c.says)) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find(c.saysNot)) << run.output;
  }
}

TEST(KvxPlayCli, UnplayableStreamsAreRefusedWithAPlainReason) {
  const std::string noCodec = CliFiles::Dir() + "/bad_codecs";
  mkdir(noCodec.c_str(), 0700);
  // A library of the other word size: the loader's own reason is shown.
  const std::string otherClass = sizeof(void*) == 8 ? "-m32" : "-m64";
  int built = -1;
  CommandOutput("echo 'int kvx_other_class;' | cc " + otherClass + " -shared -x c - -o " +
                    Quoted(noCodec + "/wma9.so"),
                &built);
  ASSERT_EQ(0, built);
  struct Case {
    std::string file;
    std::string arguments;
    int status;
    std::string mentions;
  };
  const Case cases[] = {
      {Edited("ch0.wma", 2, 0, 2), "", 1,
       "0 ch, 22050 Hz, 16-bit: the WMA 9 decoder takes mono or stereo only"},
      {Edited("ch8.wma", 2, 8, 2), "", 1,
       "8 ch, 22050 Hz, 16-bit: the WMA 9 decoder takes mono or stereo only"},
      {Edited("ch255.wma", 2, 255, 2), "", 1,
       "255 ch, 22050 Hz, 16-bit: the WMA 9 decoder takes mono or stereo only"},
      {Edited("avg0.wma", 8, 0, 4), "", 1, "sub-stream 0 gives 0 average bytes per second"},
      {Edited("rate96k.wma", 4, 96000, 4), "", 1,
       "1 ch, 96000 Hz, 16-bit: the WMA 9 decoder takes 8000 to 48000 Hz"},
      {Edited("tag162.wma", 0, 0x0162, 2), "", 1,
       "WMA 9 Professional (format tag 0x0162), 1 ch, 22050 Hz, 16-bit, but"},
      {Edited("tag163.wma", 0, 0x0163, 2), "", 1,
       "WMA 9 Lossless (format tag 0x0163), 1 ch, 22050 Hz, 16-bit, but"},
      {Edited("no_audio_decodes.wma", 12, 0xFFFF, 2), "", 1, "no audio could be decoded"},
      {CliFiles::Tagged(), "--codecs " + Quoted(noCodec), 1, "wrong ELF class"},
      {FixturePath("truncated.wma"), "", 1, "the file is cut short ("},
      {CliFiles::Dir(), "", 2, "is a directory"},
      {FixturePath("tone_44100_s.wma"), "--loss 100", 1, "--loss lost all 87 packets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.arguments);
    PlayRun run = RunKvxPlay(Quoted(c.file) + " -q -o /dev/null " + c.arguments);
    EXPECT_EQ(c.status, run.status) << run.all();
    EXPECT_NE(std::string::npos, run.errors.find("kvx-play: " + c.file + ": ")) << run.errors;
    EXPECT_NE(std::string::npos, run.errors.find(c.mentions)) << run.errors;
    EXPECT_EQ(std::string::npos, run.errors.find("kFail")) << run.errors;
    EXPECT_EQ("", ErrorLines(run.errors));
  }
}

TEST(KvxPlayCli, JsonIsJsonAndAFailedWriteIsAnError) {
  PlayRun stats = RunKvxPlay(Quoted(CliFiles::Tagged()) + " --stats --json -o /dev/null");
  EXPECT_EQ(0, stats.status);
  EXPECT_EQ("", stats.errors);
  EXPECT_EQ('{', stats.output.front());
  EXPECT_NE(std::string::npos,
            stats.output.find(",\"statistics\":{\"Player.Source0.Renderer.Name\":"))
      << stats.output;
  PlayRun info = RunKvxPlay("--plugin-info --json");
  EXPECT_EQ(0, info.status);
  // Position 0 ties the match to the start of the output, so nothing may be printed ahead of the
  // JSON.
  EXPECT_EQ(0u, info.output.rfind("{\"plugin\":", 0)) << info.output;
  EXPECT_NE(std::string::npos, info.output.find("\"canUnload\":{\"before\":true,")) << info.output;
  // Four different outputs go to standard output here: the JSON summary, the plug-in information,
  // the version and the list. Each has to notice the failed write itself.
  for (const std::string& arguments : {Quoted(CliFiles::Tagged()) + " --json -o /dev/null",
                                       std::string("--plugin-info"), std::string("--version"),
                                       Quoted(CliFiles::Tagged()) + " --list"}) {
    SCOPED_TRACE(arguments);
    // On Linux a write to /dev/full fails as if the disk were full. With buffered output that may
    // show only when the buffer is flushed, so success must not be reported before then.
    PlayRun full = RunKvxPlay(arguments + " >/dev/full");
    EXPECT_EQ(2, full.status);
    EXPECT_NE(std::string::npos, full.errors.find("cannot write standard output")) << full.errors;
  }
}

TEST(KvxPlayCli, RebuffersAreCountedAsPlayedAndTheirLimitIsAnOption) {
  const std::string file = Quoted(FixturePath("long_44100_s.wma"));
  // The documented example: a stall longer than what the source had sent
  // ahead (the preroll and a second) makes the renderer rebuffer.
  PlayRun run = RunKvxPlay(file + " --stall 10:6 -o /dev/null");
  EXPECT_EQ(0, run.status) << run.all();
  // With the time it lasted: the stall less what was sent ahead of it.
  const std::string::size_type line = run.output.find("rebuffers    1 (");
  ASSERT_NE(std::string::npos, line) << run.output;
  const double waited = std::atof(run.output.c_str() + line + 16);
  EXPECT_GT(waited, 1.0) << run.output;
  EXPECT_LT(waited, 6.0) << run.output;
  // A rebuffer's few frames of silence are counted as frames, not rounded
  // away to "0 ms".
  PlayRun json = RunKvxPlay(file + " --stall 8:5 --json -o /dev/null");
  EXPECT_EQ(0, json.status) << json.all();
  EXPECT_EQ(std::string::npos, json.output.find("\"underrunFrames\":0,")) << json.output;
  EXPECT_EQ(std::string::npos, json.output.find("\"underruns\":0,")) << json.output;
  // A stall the renderer never gets over ends at the limit given.
  const auto started = std::chrono::steady_clock::now();
  PlayRun stalled = RunKvxPlay(file + " --stall 1:100 --rebuffer-limit 2 --device null -q");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(1, stalled.status) << stalled.all();
  EXPECT_NE(std::string::npos, stalled.errors.find("rebuffering after 2.0 s (--rebuffer-limit)"))
      << stalled.errors;
  EXPECT_LT(seconds, 15.0);
}

// The bound on what one run plays counts media played forward only: seeks
// back and pauses do not bring it nearer, and a file whose format lies (a
// rate of 1 Hz: seconds of samples last a day) is still stopped at its
// length and the slack, with a reason in the user's words.
TEST(KvxPlayCli, ThePlayBoundCountsMediaPlayedForward) {
  const std::string tagged = Quoted(CliFiles::Tagged());  // 15 s; the bound is 25 s of media
  const std::string rateOne = Edited("rate1.wma", 4, 1, 4);
  struct Case {
    std::string arguments;
    int status;
    double seconds;        // rendered; 0 for a run that fails
    std::string mentions;  // in the errors; empty: none
  };
  const Case cases[] = {
      {tagged + " --seek 14:0 --seek 14.5:0", 0, 15 + 14 + 14.5, ""},
      {tagged + " --pause 2:40 --seek 13:1", 0, 15 + 12, ""},
      {Quoted(rateOne), 1, 0, "it played 10.000 s past the longest its header and bytes allow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    PlayRun run = RunKvxPlay(c.arguments + " --json -o /dev/null");
    EXPECT_EQ(c.status, run.status) << run.all();
    if (c.mentions.empty()) {
      EXPECT_EQ("", run.errors);
      const size_t at = run.output.find("],\"seconds\":");
      ASSERT_NE(std::string::npos, at) << run.output;
      EXPECT_NEAR(c.seconds, std::atof(run.output.c_str() + at + 12), 0.2) << run.output;
    } else {
      EXPECT_NE(std::string::npos, run.errors.find(c.mentions)) << run.errors;
      EXPECT_EQ(std::string::npos, run.errors.find("bound")) << "no internal words";
    }
  }
}

// Runs kvx-play on the long file on the wall clock on a terminal (a
// pseudo-terminal), writing `output`; once its keys have the terminal and a
// little has played, the signal is sent: typed as its key (`key`), or with
// kill when there is none. The terminal's local modes before the run and
// after it.
struct InterruptedRun {
  int status = -1;
  tcflag_t modesBefore = 0;
  tcflag_t modesAfter = 0;
  bool keysStarted = false;
};

InterruptedRun Interrupt(const std::string& output, int signal, const char* key) {
  InterruptedRun run;
  const std::string exe = KvxPlay(), file = FixturePath("long_44100_s.wma");
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execl(exe.c_str(), exe.c_str(), file.c_str(), "--realtime", "-q", "-o", output.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  struct termios mode {};
  tcgetattr(master, &mode);
  run.modesBefore = mode.c_lflag;
  std::thread reader([master] {
    char chunk[512];
    while (read(master, chunk, sizeof chunk) > 0) {
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && !run.keysStarted) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    run.keysStarted = tcgetattr(master, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  if (key != nullptr) {
    EXPECT_EQ(1, write(master, key, 1));
  } else {
    kill(pid, signal);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  tcgetattr(master, &mode);
  run.modesAfter = mode.c_lflag;
  // The player has exited, so the reader's next read fails and it ends; the
  // descriptor is closed only after that, never under a read.
  reader.join();
  close(master);
  return run;
}

TEST(KvxPlayCli, ASignalRestoresTheTerminalAndLeavesAFinishedFileOfWhatWasPlayed) {
  struct Case {
    int signal;
    const char* key;  // the terminal's key for it, or none
  };
  for (const Case& c : {Case{SIGINT, "\x03"}, Case{SIGQUIT, "\x1c"}, Case{SIGTERM, nullptr}}) {
    SCOPED_TRACE(strsignal(c.signal));
    const std::string out = TempPath("signal.wav");
    const InterruptedRun run = Interrupt(out, c.signal, c.key);
    EXPECT_TRUE(run.keysStarted) << "the keys never took the terminal";
    EXPECT_EQ(128 + c.signal, run.status);
    EXPECT_EQ(run.modesBefore, run.modesAfter) << "the terminal's modes are as they were";
    Wav wav;
    ASSERT_TRUE(ReadWav(out, &wav)) << "a WAV its reader takes";
    const double seconds = static_cast<double>(wav.samples.size()) / wav.channels / wav.rate;
    EXPECT_GT(seconds, 0.3);
    EXPECT_LT(seconds, 10.0);
    // The header's sizes are those of the file.
    const std::string bytes = ReadBytes(out);
    uint32_t riff = 0;
    std::memcpy(&riff, bytes.data() + 4, 4);
    EXPECT_EQ(bytes.size() - 8, riff);
    std::remove(out.c_str());
  }
}

TEST(KvxPlayCli, StandardOutputIsStreamedWithItsSizesOpen) {
  // On the wall clock the first bytes arrive long before the end of a
  // 150 s file.
  const std::string head = TempPath("head.wav");
  const auto started = std::chrono::steady_clock::now();
  int status = -1;
  CommandOutput("bash -c " + Quoted(KvxPlay() + " " + Quoted(FixturePath("long_44100_s.wma")) +
                                    " --realtime -q -o - 2>/dev/null | head -c 200000 > " +
                                    Quoted(head)),
                &status);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(seconds, 30.0);
  const std::string bytes = ReadBytes(head);
  ASSERT_EQ(200000u, bytes.size());
  EXPECT_EQ(std::string("RIFF\xff\xff\xff\xffWAVE", 12), bytes.substr(0, 12));
  EXPECT_NE(std::string::npos, bytes.find(std::string("data\xff\xff\xff\xff", 8)));
  std::remove(head.c_str());
  // A whole stream is the file's audio: a reader of WAV from a pipe takes
  // the same samples as from the file.
  const std::string file = Quoted(CliFiles::Tagged()), wavPath = TempPath("stream_ref.wav");
  ASSERT_EQ(0, RunKvxPlay(file + " -q -o " + Quoted(wavPath)).status);
  const std::string fromFile = CommandText("ffmpeg -v error -i " + Quoted(wavPath) + " -f s16le -");
  const std::string fromPipe = CommandText("bash -c " + Quoted(KvxPlay() + " " + file +
                                                               " -q -o - | ffmpeg -v error -f wav "
                                                               "-i - -f s16le -"));
  EXPECT_GT(fromFile.size(), 600000u);
  EXPECT_EQ(fromFile, fromPipe);
  // Standard output by its other name, a pipe here, is streamed the same.
  const std::string fromDevStdout =
      CommandText("bash -c " + Quoted(KvxPlay() + " " + file +
                                      " -q -o /dev/stdout | ffmpeg -v error -f wav -i - -f s16le -"));
  EXPECT_EQ(fromFile, fromDevStdout);
  std::remove(wavPath.c_str());
}

// Runs kvx-play on a terminal (a pseudo-terminal) `columns` wide;
// everything it wrote.
std::string OnTerminal(const std::vector<std::string>& arguments, int columns = 80) {
  int master = -1;
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    std::vector<char*> argv;
    const std::string exe = KvxPlay();
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = read(master, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

// The status line's drawings in what a run wrote on a terminal: each
// starts with a carriage return, ends where the next one or the summary
// starts, and has its erase-to-the-end sequence taken off.
std::vector<std::string> StatusDrawings(const std::string& shown) {
  std::vector<std::string> drawings;
  for (size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
    if (at + 1 < shown.size() && shown[at + 1] == '\n') continue;  // the terminal's own CR LF
    const size_t end = shown.find_first_of("\r\n", at + 1);
    std::string drawing = shown.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    const size_t erase = drawing.find("\x1b[K");
    if (erase != std::string::npos) drawing.erase(erase);
    drawings.push_back(drawing);
  }
  return drawings;
}

TEST(KvxPlayCli, TheStatusLineFollowsThePlayedPositionWithinTheTerminalsWidth) {
  const std::string file = FixturePath("long_44100_s.wma");
  struct Case {
    int columns;
    const char* half;  // the drawing half way, at 75 s
  };
  const Case cases[] = {
      {30, "[#####.....]  50% 1:15 / 2:30"},
      {120, "[####################....................]  50% 1:15 / 2:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    const std::string shown = OnTerminal({file, "-o", "/dev/null"}, c.columns);
    const std::vector<std::string> drawings = StatusDrawings(shown);
    ASSERT_GT(drawings.size(), 100u) << shown;
    bool half = false, end = false;
    for (const std::string& d : drawings) {
      EXPECT_LT(d.size(), static_cast<size_t>(c.columns)) << "never wraps: " << d;
      half = half || d == c.half;
      end = end || d.find("100% 2:30 / 2:30") != std::string::npos;
    }
    EXPECT_TRUE(half) << "half way at 75 s";
    EXPECT_TRUE(end) << "to the end";
    // The line ends before the summary, which starts on a line of its own.
    const size_t input = shown.find("input        ");
    ASSERT_NE(std::string::npos, input);
    ASSERT_GT(input, 0u);
    EXPECT_EQ('\n', shown[input - 1]);
  }
  EXPECT_EQ(std::string::npos, OnTerminal({file, "-q", "-o", "/dev/null"}).find('\r'));
  EXPECT_EQ(std::string::npos, RunKvxPlay(Quoted(file) + " -o /dev/null").all().find('\r'))
      << "nothing when standard error is no terminal";
}

// A stall longer than what was sent ahead: while the renderer rebuffers the
// line says how far it has got (nothing arrives in a stall: 0 %, until the
// source sends again and the rebuffer ends), and stops saying so once it
// plays.
TEST(KvxPlayCli, TheStatusLineSaysBufferingWhileTheRendererRebuffers) {
  const std::string shown =
      OnTerminal({FixturePath("long_44100_s.wma"), "--stall", "10:6", "-o", "/dev/null"}, 120);
  const std::vector<std::string> drawings = StatusDrawings(shown);
  std::vector<int> percents;
  size_t last = 0;
  for (size_t i = 0; i < drawings.size(); ++i) {
    const std::string::size_type at = drawings[i].find("buffering ");
    if (at == std::string::npos) continue;
    percents.push_back(std::atoi(drawings[i].c_str() + at + 10));
    EXPECT_NE(std::string::npos, drawings[i].find(" %", at)) << drawings[i];
    last = i;
  }
  ASSERT_GE(percents.size(), 1u) << shown;
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << "it only rises";
  EXPECT_LT(percents.back(), 100);
  ASSERT_LT(last + 1, drawings.size());
  EXPECT_EQ(std::string::npos, drawings.back().find("buffering")) << "gone once it plays";
}

// A run on a terminal (a pseudo-terminal) whose input comes through a pipe:
// `input` is a FIFO's path to feed `file` through, or "-" for standard
// input fed through a pipe. Once the keys have the terminal, `keys` are
// typed, each after its delay in ms. Everything it wrote, and its status.
struct TypedRun {
  int status = -1;
  std::string shown;
};

TypedRun TypeWhilePiped(const std::string& file, const std::string& input,
                        const std::vector<std::string>& arguments,
                        const std::vector<std::pair<std::string, int>>& keys) {
  TypedRun run;
  signal(SIGPIPE, SIG_IGN);  // the player stops reading when it quits
  int feed[2] = {-1, -1};
  if (input == "-" && pipe(feed) != 0) return run;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (input == "-") {
      dup2(feed[0], 0);
      close(feed[0]);
      close(feed[1]);
    }
    std::vector<char*> argv;
    const std::string exe = KvxPlay();
    argv.push_back(const_cast<char*>(exe.c_str()));
    argv.push_back(const_cast<char*>(input.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  if (input == "-") close(feed[0]);
  std::thread writer([&] {
    const int out = input == "-" ? feed[1] : open(input.c_str(), O_WRONLY);
    const std::string bytes = ReadBytes(file);
    for (size_t at = 0; out >= 0 && at < bytes.size();) {
      const ssize_t n = write(out, bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    if (out >= 0) close(out);
  });
  std::thread reader([&] {
    char chunk[4096];
    ssize_t n;
    while ((n = read(master, chunk, sizeof chunk)) > 0) run.shown.append(chunk, static_cast<size_t>(n));
  });
  struct termios mode {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline &&
         !(tcgetattr(master, &mode) == 0 && (mode.c_lflag & ICANON) == 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto& [key, afterMs] : keys) {
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    if (write(master, key.data(), key.size()) < 0) break;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  writer.join();
  reader.join();
  close(master);
  return run;
}

// Seeking a pipe cannot be done: the arrows say so on the status line and
// playback goes on, to where q ends it; space shows the pause there.
TEST(KvxPlayCli, KeysThatCannotActSaySoAndPlaybackGoesOn) {
  const std::string fifo = CliFiles::Dir() + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const std::string& input : {fifo, std::string("-")}) {
    SCOPED_TRACE(input);
    const TypedRun run = TypeWhilePiped(FixturePath("tone_44100_s.wma"), input, {"--device", "null"},
                                        {{"\x1b[C", 300}, {"\x1b[D", 200}, {" ", 200},
                                         {" ", 300}, {"q", 200}});
    EXPECT_EQ(0, run.status) << run.shown;
    EXPECT_NE(std::string::npos, run.shown.find("cannot seek: the input is a pipe")) << run.shown;
    EXPECT_NE(std::string::npos, run.shown.find("  paused")) << run.shown;
    EXPECT_NE(std::string::npos, run.shown.find("input        " + input)) << "the summary";
    EXPECT_EQ(std::string::npos, run.shown.find("kvx-play: ")) << "no error: " << run.shown;
  }
  std::remove(fifo.c_str());
}

// Several inputs play one after another, each with its summary; -o names
// a directory for them; the status is the worst of theirs.
TEST(KvxPlayCli, SeveralInputsPlayInTurnIntoADirectoryAndTheStatusIsTheWorst) {
  const std::string dir = CliFiles::Dir() + "/list";
  mkdir(dir.c_str(), 0700);
  const std::string tone = FixturePath("tone_22050_m.wma"), tagged = CliFiles::Tagged();
  const std::string noChannels = Edited("list_ch0.wma", 2, 0, 2);
  struct Case {
    std::string arguments;
    int status;
    std::vector<std::string> written;  // in the directory
    std::string mentions;              // in the errors; empty: none
  };
  const Case cases[] = {
      {Quoted(tagged) + " " + Quoted(tone), 0, {"tagged.wav", "tone_22050_m.wav"}, ""},
      {Quoted(tagged) + " " + Quoted(FixturePath("not_asf.wma")) + " " + Quoted(tone), 2,
       {"tagged.wav", "tone_22050_m.wav"}, "not_asf.wma"},
      {Quoted(noChannels) + " " + Quoted(tone), 1, {"tone_22050_m.wav"}, "0 ch, 22050 Hz"},
      {Quoted(tone) + " " + Quoted(FixturePath("../fixtures/tone_22050_m.wma")), 2, {},
       "would both be written to " + dir + "/tone_22050_m.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    CommandOutput("rm -f " + Quoted(dir) + "/*");
    PlayRun run = RunKvxPlay(c.arguments + " -o " + Quoted(dir));
    EXPECT_EQ(c.status, run.status) << run.all();
    for (const std::string& name : c.written) {
      Wav wav;
      EXPECT_TRUE(ReadWav(dir + "/" + name, &wav)) << name;
      EXPECT_NE(std::string::npos, run.output.find(" -> " + dir + "/" + name)) << run.output;
    }
    EXPECT_EQ(c.written.size(), static_cast<size_t>(std::count(run.output.begin(), run.output.end(), '>')))
        << "one summary's output line for each written: " << run.output;
    if (c.mentions.empty()) {
      EXPECT_EQ("", run.errors);
    } else {
      EXPECT_NE(std::string::npos, run.errors.find(c.mentions)) << run.errors;
      EXPECT_EQ(1, std::count(run.errors.begin(), run.errors.end(), '\n')) << run.errors;
    }
  }
}

// What a run on a terminal wrote, while it runs, for a test that types
// keys when something has been shown.
class TerminalOutput {
 public:
  explicit TerminalOutput(int master)
      : reader_([this, master] {
          char chunk[4096];
          ssize_t n;
          while ((n = read(master, chunk, sizeof chunk)) > 0) {
            std::lock_guard<std::mutex> guard(mutex_);
            text_.append(chunk, static_cast<size_t>(n));
          }
        }) {}
  ~TerminalOutput() {
    if (reader_.joinable()) reader_.join();
  }
  // Everything the run wrote, once it has exited: the reader ends at the end
  // of its output and is joined, so the terminal can then be closed.
  std::string Finish() {
    if (reader_.joinable()) reader_.join();
    return Text();
  }
  // Waits (10 s at most) until `text` shows after what the last wait found.
  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        const size_t at = text_.find(text, from_);
        if (at != std::string::npos) {
          from_ = at + text.size();
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string Text() {
    std::lock_guard<std::mutex> guard(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;  // guarded by mutex_
  size_t from_ = 0;
  std::thread reader_;
};

// Three inputs on a terminal: n skips to the second, p goes back to the
// first, q quits the list there; the third never plays.
TEST(KvxPlayCli, KeysSkipThroughAListAndQuitIt) {
  const std::string one = FixturePath("tone_44100_s.wma"), two = FixturePath("tone_22050_m.wma"),
                    three = FixturePath("tone_48000_s.wma");
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    const std::string exe = KvxPlay();
    execl(exe.c_str(), exe.c_str(), "--device", "null", one.c_str(), two.c_str(), three.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  std::string shown;
  {
    TerminalOutput output(master);
    for (const auto& [when, key] : {std::pair<const char*, const char*>{"\r1/3 ", "n"},
                                    {"\r2/3 ", "p"},
                                    {"\r1/3 ", "q"}}) {
      EXPECT_TRUE(output.WaitFor(when)) << "no " << when + 1 << " in " << output.Text();
      EXPECT_EQ(1, write(master, key, 1));
    }
    waitpid(pid, &status, 0);
    shown = output.Finish();
  }
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  const size_t first = shown.find("input        " + one);
  const size_t second = shown.find("input        " + two, first);
  const size_t again = shown.find("input        " + one, second);
  EXPECT_NE(std::string::npos, first) << shown;
  EXPECT_NE(std::string::npos, second) << shown;
  EXPECT_NE(std::string::npos, again) << shown;
  EXPECT_EQ(std::string::npos, shown.find("input        " + three)) << "q ends the list";
}

// The long options a text names, in the form it writes them.
std::vector<std::string> LongOptions(const std::string& text, const std::string& before) {
  std::vector<std::string> names;
  for (size_t at = text.find(before + "--"); at != std::string::npos;
       at = text.find(before + "--", at + 1)) {
    size_t start = at + before.size() + 2, end = start;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-')) ++end;
    // Two dashes with no letter, digit or dash after them, such as the end-of-options mark, name
    // no option.
    if (end > start) names.push_back(text.substr(start, end - start));
  }
  return names;
}

TEST(KvxPlayCli, HelpAndManPageNameTheSameOptions) {
  const std::string help = RunKvxPlay("--help").output;
  const std::string man = ReadBytes(std::string(KVX_E2E_SOURCE_DIR) + "/docs/kvx-play.md");
  ASSERT_FALSE(man.empty());
  const std::vector<std::string> inHelp = LongOptions(help, " ");
  // If the help were empty or its layout changed, the loop below would have nothing to check and
  // the test would pass; this stops that.
  ASSERT_GT(inHelp.size(), 15u);
  for (const std::string& name : inHelp) {
    // The closing asterisks belong to the search, so a longer option that starts with the same
    // letters does not count.
    EXPECT_NE(std::string::npos, man.find("**--" + name + "**")) << "--" << name << " in the man page";
  }
  // Only options that open a line in the man page are taken; mentions within running text are left
  // out.
  for (const std::string& name : LongOptions(man, "\n**")) {
    // The space after the name plays the part of the asterisks above: an entry for --plugins would
    // not do for an option called --plugin.
    EXPECT_NE(std::string::npos, help.find("--" + name + " ")) << "--" << name << " in --help";
  }
}


// The man page as the build makes it renders as written: no Markdown left
// over (literal asterisks, a bracket read as a link) in its troff, and,
// where man is installed, the Times section as text.
TEST(KvxPlayCli, TheManPageRendersAsWritten) {
  const std::string page = BuildTreeDir() + "/man/kvx-play.1.gz";
  int status = -1;
  const std::string troff = CommandText("gzip -dc " + Quoted(page), &status);
  ASSERT_EQ(0, status) << page;
  EXPECT_EQ(std::string::npos, troff.find("**")) << "asterisks left over";
  EXPECT_EQ(std::string::npos, troff.find("\\[la]")) << "a bracket read as a link";
  int hasMan = -1;
  CommandText("command -v man >/dev/null", &hasMan);
  if (hasMan != 0) return;
  const std::string text = CommandText("MANWIDTH=200 man -l " + Quoted(page) + " 2>/dev/null");
  EXPECT_NE(std::string::npos,
            text.find("minutes and seconds, m:ss[.mmm] (1:30, 01:02.500; the seconds below 60)"))
      << text;
}

}  // namespace
}  // namespace kvx::testing
