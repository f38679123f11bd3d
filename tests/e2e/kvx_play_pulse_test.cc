// kvx_play_pulse_test.cc: kvx-play through a real sound server, a private
// one each test starts (tests/support/pulse_server.h), with what it plays
// recorded from the sink's monitor: bit for bit the file's offline render,
// in real time; paused and seeking from the keys on a terminal; through a
// stall, with a rebuffer against the server's clock and the audio
// complete; with the server killed under it; with no server at all.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/wav_file.h"
#include "tests/support/pulse_monitor.h"
#include "tests/support/pulse_server.h"
#include "tests/support/wma_fixtures/fixture_paths.h"

namespace kvx::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Each run of the player is bounded: a hang fails the test, and the
// player is killed by its process id.
constexpr auto kRunLimit = std::chrono::seconds(30);

std::string KvxPlay() { return BuildTreeDir() + "/bin/kvx-play"; }

struct PlayerRun {
  int status = -1;     // the exit status, or -1 when it had to be killed
  std::string output;  // standard output and standard error together
  double seconds = 0;
};

// Reads what the child writes to `fd` until it closes, into `out`.
void Drain(int fd, std::string* out) {
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) out->append(chunk, static_cast<size_t>(n));
}

// Waits for `pid` until the limit; kills it when it has not ended.
int Reap(pid_t pid) {
  const auto deadline = Clock::now() + kRunLimit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Split(const std::string& arguments) {
  std::vector<std::string> args;
  std::string word;
  for (char c : arguments) {
    if (c == ' ') {
      if (!word.empty()) args.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) args.push_back(word);
  return args;
}

// Runs kvx-play with `arguments` (split at spaces) and the environment of
// this process (which the server fixture points at its server). `during`
// runs meanwhile on this thread, with the child's process id.
PlayerRun RunPlayer(const std::string& arguments, const std::function<void(pid_t)>& during = {}) {
  std::vector<std::string> args = Split(arguments);
  args.insert(args.begin(), KvxPlay());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const auto started = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    close(pipeFds[0]);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  PlayerRun run;
  std::thread reader([&] { Drain(pipeFds[0], &run.output); });
  if (during) during(pid);
  run.status = Reap(pid);
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  reader.join();
  close(pipeFds[0]);
  return run;
}

// A run on a pseudo-terminal, as a user at a terminal runs it: once
// `started` holds (the sink plays sound; the sanitizer builds take a while
// to get there), `keys` are typed, each after its delay; the terminal's
// mode before and after.
struct TerminalRun {
  int status = -1;
  std::string output;
  struct termios before {};
  struct termios after {};
  bool modeRead = false;
  double quitSeconds = 0;  // from the last key to the exit
  // When each key was typed, in seconds after the first: a loaded machine
  // wakes the typing thread late, and what the player did is measured
  // against when the keys really came.
  std::vector<double> typedSeconds;
};

TerminalRun RunOnTerminal(const std::vector<std::string>& arguments,
                          const std::vector<std::pair<const char*, int>>& keys,
                          const std::function<bool()>& started) {
  TerminalRun run;
  std::vector<std::string> args = arguments;
  args.insert(args.begin(), KvxPlay());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  tcgetattr(master, &run.before);
  std::thread reader([&] { Drain(master, &run.output); });
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!started() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Clock::time_point firstKey;
  for (const auto& [key, afterMs] : keys) {
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    if (write(master, key, std::strlen(key)) < 0) break;
    const Clock::time_point now = Clock::now();
    if (run.typedSeconds.empty()) firstKey = now;
    run.typedSeconds.push_back(std::chrono::duration<double>(now - firstKey).count());
  }
  const auto typed = Clock::now();
  run.status = Reap(pid);
  run.quitSeconds = std::chrono::duration<double>(Clock::now() - typed).count();
  run.modeRead = tcgetattr(master, &run.after) == 0;
  reader.join();  // it ends at the end of the child's output
  close(master);
  return run;
}

// The file's offline render: what the device would play, as kvx-play
// writes it with -o.
std::vector<int16_t> OfflineRender(const std::string& file, int* channels) {
  const std::string wav = ::testing::TempDir() + "kvx_pulse_ref_" + std::to_string(getpid()) +
                          ".wav";
  PlayerRun run = RunPlayer(file + " -q -o " + wav);
  EXPECT_EQ(0, run.status) << run.output;
  Wav read;
  ReadWav(wav, &read);
  std::remove(wav.c_str());
  *channels = read.channels;
  return std::move(read.samples);
}

class KvxPlayPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!PulseServer::Available(&why)) GTEST_SKIP() << "sound-server tests skipped: " << why;
    // out6: six channels in the WAVE order (5.1 as the WMA 9 codecs give it).
    ASSERT_TRUE(server_.Start({{"out44", 44100, 2},
                               {"out22", 22050, 1},
                               {"out48", 48000, 2},
                               {"out6", 48000, 6,
                                "front-left,front-right,front-center,lfe,rear-left,rear-right"}},
                              &why))
        << why;
  }
  void TearDown() override {
    monitor_.Stop();
    server_.Stop();
  }
  // Whether the sink has played any sound yet.
  std::function<bool()> Sounding() {
    return [this] {
      const std::vector<int16_t> samples = monitor_.Samples();
      return NextSound(samples, 0, 1) < samples.size();
    };
  }
  void Record(const std::string& sink, uint32_t rate, uint16_t channels) {
    std::string why;
    ASSERT_TRUE(monitor_.Start(sink, rate, channels, &why)) << why;
  }
  std::vector<int16_t> Recorded() { return monitor_.Finish(); }

  PulseServer server_;
  MonitorRecorder monitor_;
};

struct PlayCase {
  const char* fixture;
  const char* sink;
  uint32_t rate;
  uint16_t channels;
  double seconds;  // the file's length
};

TEST_F(KvxPlayPulse, PlaysTheOfflineRenderBitForBitInRealTime) {
  const PlayCase cases[] = {
      {"tone_44100_s", "out44", 44100, 2, 4},
      {"tone_22050_m", "out22", 22050, 1, 3},
      {"tone_48000_s", "out48", 48000, 2, 5},
      // A tone of its own in each channel: a channel the server moved shows.
      {"variants/lossless_48000_6_24", "out6", 48000, 6, 1},
  };
  for (const PlayCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string file = FixturePath(std::string(c.fixture) + ".wma");
    int channels = 0;
    const std::vector<int16_t> reference = OfflineRender(file, &channels);
    ASSERT_EQ(c.channels, channels);
    Record(c.sink, c.rate, c.channels);
    PlayerRun run = RunPlayer(file + " --json --device pulse:" + c.sink);
    ASSERT_EQ(0, run.status) << run.output;
    // Real time: the session took as long as the file, give or take the
    // server's buffer (the process's own start, slow in the sanitizer
    // builds, is not part of it).
    const size_t taken = run.output.find("\"secondsTaken\":");
    ASSERT_NE(std::string::npos, taken) << run.output;
    EXPECT_NEAR(c.seconds, std::atof(run.output.c_str() + taken + 15), 0.5) << run.output;
    EXPECT_LT(run.seconds, c.seconds + 5.0);
    int64_t inserted = -1;
    std::string error;
    EXPECT_TRUE(RecordingHolds(Recorded(), reference, c.channels, &inserted, &error)) << error;
    EXPECT_EQ(0, inserted);
  }
}

// The keys on a terminal: space pauses and resumes, the right arrow seeks
// 10 s on, q quits with the summary; the terminal's mode is as it was.
TEST_F(KvxPlayPulse, KeysPauseSeekAndQuitOnATerminal) {
  const std::string file = FixturePath("long_44100_s.wma");
  int channels = 0;
  const std::vector<int16_t> reference = OfflineRender(file, &channels);
  ASSERT_EQ(2, channels);
  Record("out44", 44100, 2);

  TerminalRun run = RunOnTerminal({file, "--device", "pulse:out44"},
                                  {{" ", 1200},      // pause at about 1.2 s
                                   {" ", 700},       // and resume 0.7 s later
                                   {"\x1b[C", 500},  // then 10 s on
                                   {"q", 1000}},     // and quit a second later
                                  Sounding());
  ASSERT_EQ(0, run.status) << run.output;
  EXPECT_LT(run.quitSeconds, 2.0) << "q ends it at once (the sanitizer builds end slowly)";
  EXPECT_NE(std::string::npos, run.output.find("underruns")) << "the summary: " << run.output;
  ASSERT_TRUE(run.modeRead);
  EXPECT_EQ(run.before.c_lflag & (ICANON | ECHO), run.after.c_lflag & (ICANON | ECHO));

  // What was heard: the file from its start, the pause as silence, then
  // (after the seek's short silence) the file from 10 s further on, until
  // the quit.
  const std::vector<int16_t> recording = Recorded();
  const size_t start = NextSound(recording, 0, 2);
  const AudioWalk first = WalkAudio(recording, start, reference, NextSound(reference, 0, 2), 2);
  ASSERT_EQ(4u, run.typedSeconds.size());
  const double paused = run.typedSeconds[1] - run.typedSeconds[0];
  EXPECT_NEAR(static_cast<double>(first.insertedFrames), 44100 * paused, 44100 * 0.15)
      << "the pause, typed " << paused << " s apart";
  EXPECT_NEAR(static_cast<double>(first.playedEnd), 44100 * 1.7, 44100 * 0.3) << "the seek";
  const size_t resumed = NextSound(recording, first.recordingEnd, 2);
  ASSERT_LT(resumed + 4410, recording.size() / 2);
  const std::vector<int16_t> probe(recording.begin() + resumed * 2,
                                   recording.begin() + (resumed + 441) * 2);
  const std::optional<size_t> landed = FindFrames(reference, probe, 2);
  ASSERT_TRUE(landed) << "the audio after the seek is not from the file";
  EXPECT_NEAR(static_cast<double>(*landed - first.playedEnd), 44100 * 10.0, 44100 * 0.5);
  const AudioWalk second = WalkAudio(recording, resumed, reference, *landed, 2);
  EXPECT_EQ(recording.size() / 2, NextSound(recording, second.recordingEnd, 2))
      << "all the rest is the file from there on, frame " << second.recordingEnd;
  EXPECT_NEAR(static_cast<double>(second.playedEnd - *landed), 44100 * 1.0, 44100 * 0.3);
}

// The source stalls for 5 s from 1 s, longer than it reads ahead: the
// renderer asks for a rebuffer against the server's clock, the device
// holds, and the audio goes on complete, to where q ends it.
TEST_F(KvxPlayPulse, StallRebuffersAndTheAudioIsComplete) {
  const std::string file = FixturePath("long_44100_s.wma");
  int channels = 0;
  const std::vector<int16_t> reference = OfflineRender(file, &channels);
  Record("out44", 44100, 2);
  TerminalRun run = RunOnTerminal({file, "--device", "pulse:out44", "--stall", "1:5"},
                                  {{"q", 8000}}, Sounding());
  ASSERT_EQ(0, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("rebuffers    1")) << run.output;
  const std::vector<int16_t> recording = Recorded();
  const AudioWalk walk = WalkAudio(recording, NextSound(recording, 0, 2), reference,
                                   NextSound(reference, 0, 2), 2);
  EXPECT_EQ(recording.size() / 2, NextSound(recording, walk.recordingEnd, 2))
      << "the file, in order and complete, to where it stopped (frame " << walk.recordingEnd
      << ")";
  // It stood for the part of the stall the source had not read ahead.
  EXPECT_GT(walk.insertedFrames, 44100 / 2);
  EXPECT_GT(walk.playedEnd, 44100 * 5);
}

// A server that stops answering (SIGSTOP) while it plays: its silence is
// not played, so a stop within --server-timeout only holds playback (the
// whole file is played, and the run takes the stop longer);
// one past it ends the run while the server is still stopped, with status
// 1 and one line saying it stopped answering.
TEST_F(KvxPlayPulse, AServerThatStopsAnsweringHoldsPlaybackUntilItsLimit) {
  const std::string file = FixturePath("tone_44100_s.wma");
  struct Case {
    const char* what;
    int stopMs;
    const char* limit;
    int status;
  };
  const Case cases[] = {
      {"resumes within the limit", 4000, "8", 0},
      {"does not", 6000, "2", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record("out44", 44100, 2);
    bool exitedWhileStopped = false;
    PlayerRun run = RunPlayer(file + " --json --device pulse:out44 --server-timeout " + c.limit,
                              [&](pid_t player) {
                                const auto deadline = Clock::now() + std::chrono::seconds(10);
                                const std::function<bool()> sounding = Sounding();
                                while (!sounding() && Clock::now() < deadline) {
                                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                }
                                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                                kill(server_.pid(), SIGSTOP);
                                const auto resume = Clock::now() + std::chrono::milliseconds(c.stopMs);
                                siginfo_t info{};
                                while (Clock::now() < resume && !exitedWhileStopped) {
                                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                  info.si_pid = 0;
                                  exitedWhileStopped =
                                      waitid(P_PID, static_cast<id_t>(player), &info,
                                             WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                      info.si_pid == player;
                                }
                                kill(server_.pid(), SIGCONT);
                              });
    const std::vector<int16_t> recording = Recorded();
    EXPECT_EQ(c.status, run.status) << run.output;
    if (c.status == 0) {
      EXPECT_FALSE(exitedWhileStopped);
      const size_t taken = run.output.find("\"secondsTaken\":");
      ASSERT_NE(std::string::npos, taken) << run.output;
      // The file's 4 s and the stop, less the 2 s the library goes on
      // interpolating before the silence shows.
      EXPECT_GT(std::atof(run.output.c_str() + taken + 15), 4.0 + c.stopMs / 1000.0 - 2.5)
          << run.output;
      // The whole file played; what the sink made of the stop is the
      // server's own (its null sink skips the time it was stopped).
      const size_t rendered = run.output.find("],\"seconds\":");
      ASSERT_NE(std::string::npos, rendered) << run.output;
      EXPECT_NEAR(4.09, std::atof(run.output.c_str() + rendered + 12), 0.1) << run.output;
      EXPECT_LT(NextSound(recording, 0, 2), recording.size() / 2) << "it was heard";
    } else {
      EXPECT_TRUE(exitedWhileStopped) << "it ends without waiting for the server";
      EXPECT_NE(std::string::npos, run.output.find("stopped answering (nothing from it for 2 s)"))
          << run.output;
      EXPECT_EQ(1, std::count(run.output.begin(), run.output.end(), '\n')) << run.output;
    }
  }
}

// The server killed while it plays: status 1 within a second, with a
// reason naming the server.
TEST_F(KvxPlayPulse, ServerGoneEndsThePlayerWithAReason) {
  const std::string file = FixturePath("long_44100_s.wma");
  PlayerRun run = RunPlayer(file + " -q --device pulse:out44", [&](pid_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    server_.Kill();
  });
  EXPECT_EQ(1, run.status) << run.output;
  EXPECT_LT(run.seconds, 1.0 + 1.0 + 0.3) << run.output;
  EXPECT_NE(std::string::npos, run.output.find(server_.server())) << run.output;
  EXPECT_EQ(1, std::count(run.output.begin(), run.output.end(), '\n')) << run.output;
}

// No server where PULSE_SERVER points: status 1, one line naming it and
// the way to render to a file instead.
TEST_F(KvxPlayPulse, NoServerSaysWhichAndOffersAFile) {
  const std::string file = FixturePath("tone_44100_s.wma");
  const std::string nowhere = "unix:" + server_.dir() + "/nothing-here";
  setenv("PULSE_SERVER", nowhere.c_str(), 1);
  PlayerRun run = RunPlayer(file);
  EXPECT_EQ(1, run.status) << run.output;
  EXPECT_LT(run.seconds, 3.5);
  EXPECT_NE(std::string::npos, run.output.find(nowhere)) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("-o")) << run.output;
  EXPECT_EQ(1, std::count(run.output.begin(), run.output.end(), '\n')) << run.output;
  // --realtime without -o plays through the server too: it is no way to
  // play to nothing with status 0.
  PlayerRun realtime = RunPlayer(file + " --realtime");
  EXPECT_EQ(1, realtime.status) << realtime.output;
  EXPECT_NE(std::string::npos, realtime.output.find(nowhere)) << realtime.output;
  // The sound server's device keeps no recording: -o with it is bad usage,
  // said before anything is tried or written.
  const std::string wav = server_.dir() + "/never.wav";
  PlayerRun both = RunPlayer(file + " --device pulse -o " + wav);
  EXPECT_EQ(2, both.status) << both.output;
  EXPECT_EQ(1, std::count(both.output.begin(), both.output.end(), '\n')) << both.output;
  EXPECT_NE(0, access(wav.c_str(), F_OK));
}

// Through the sound server a pause corks the devices: a cork span of the
// trace covers the pause's span (they are one when nothing else stops the
// play position; a rebuffer on a loaded machine may join it).
TEST_F(KvxPlayPulse, TheTraceShowsThePauseAsACork) {
  const std::string trace = server_.dir() + "/trace.json";
  PlayerRun run = RunPlayer(FixturePath("tone_22050_s.wma") +
                            " -q --device pulse:out22 --pause 0.5:0.4 --trace " + trace);
  ASSERT_EQ(0, run.status) << run.output;
  std::ifstream in(trace);
  const nlohmann::json events = nlohmann::json::parse(in).at("traceEvents");
  std::vector<int64_t> pause, cork;  // the begin and end of each span, in turn
  for (const nlohmann::json& e : events) {
    if (e.at("ph") == "M") continue;
    if (e.at("tid") == 13) pause.push_back(e.at("ts"));
    if (e.at("tid") == 15) cork.push_back(e.at("ts"));
  }
  ASSERT_EQ(2u, pause.size());
  ASSERT_EQ(0u, cork.size() % 2);
  // The device corks when the session pauses and uncorks when it goes on,
  // on the sound server's thread and clock: a cork's ends lie within a few
  // ms of the pause's, on either side.
  constexpr int64_t kSlackUs = 50000;
  bool covered = false;
  for (size_t i = 0; i < cork.size(); i += 2) {
    covered = covered || (std::llabs(cork[i] - pause[0]) <= kSlackUs &&
                          std::llabs(cork[i + 1] - pause[1]) <= kSlackUs);
  }
  EXPECT_TRUE(covered) << "pause " << ::testing::PrintToString(pause) << ", corks "
                       << ::testing::PrintToString(cork);
}

}  // namespace
}  // namespace kvx::testing
