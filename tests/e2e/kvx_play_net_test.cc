// kvx_play_net_test.cc: kvx-play opening URLs itself, against servers the
// test starts on loopback (tests/support/net_servers.h): nginx with and
// without Range requests, and the fault proxy cutting the first connection
// for the resume after a drop. A seek on a Range server renders what the
// file's seek renders; a drop resumes at the byte where it broke, nothing
// lost and nothing twice; a server that cannot be played ends with status 1
// and one line, and nothing written; a signal ends an offline render that
// waits for a server at once, its WAV finished.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/kvx_play_run.h"
#include "tests/e2e/wav_file.h"
#include "tests/support/net_servers.h"

namespace kvx::testing {
namespace {

constexpr const char* kFixture = "tone_44100_s.wma";

size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// How a child ended: its wait status, and the seconds from `from` until it
// had, or until it was killed after `bound` seconds.
struct Ended {
  int status = 0;
  double seconds = 0;
};
Ended WaitForEnd(pid_t pid, std::chrono::steady_clock::time_point from, int bound) {
  Ended ended;
  for (int i = 0; i < bound * 100 && waitpid(pid, &ended.status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ended.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  if (waitpid(pid, &ended.status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &ended.status, 0);
  }
  return ended;
}

class KvxPlayUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(ranges_.Start(FixturePath(kFixture), true, &error)) << error;
    ASSERT_TRUE(noRanges_.Start(FixturePath(kFixture), false, &error)) << error;
  }

  // kvx-play's render of `input` with `extra` options: the WAV's bytes
  // (empty when it wrote none), the run in `run`.
  static std::string Rendered(const std::string& input, const std::string& extra, PlayRun* run) {
    const std::string wav = TempPath("url.wav");
    std::remove(wav.c_str());
    *run = RunKvxPlay(Quoted(input) + " -o " + Quoted(wav) + extra);
    std::string bytes = access(wav.c_str(), F_OK) == 0 ? ReadBytes(wav) : "";
    std::remove(wav.c_str());
    return bytes;
  }
  std::string FileRender(const std::string& extra) {
    PlayRun run;
    std::string bytes = Rendered(FixturePath(kFixture), extra, &run);
    EXPECT_EQ(0, run.status) << run.all();
    return bytes;
  }

  HttpServer ranges_;
  HttpServer noRanges_;
};

TEST_F(KvxPlayUrl, SeekUsesRangeRequestsOrIsRefusedWithoutThem) {
  const std::string seek = " --seek 1:0.25";
  const std::string reference = FileRender(seek);
  ASSERT_FALSE(reference.empty());
  PlayRun run;
  EXPECT_EQ(reference, Rendered(ranges_.Url(), seek, &run));
  EXPECT_EQ(0, run.status) << run.all();

  EXPECT_EQ("", Rendered(noRanges_.Url(), seek, &run)) << "nothing is written";
  EXPECT_EQ(2, run.status);
  EXPECT_EQ("kvx-play: " + noRanges_.Url() +
                ": --seek needs an input that can seek, not a server that takes no Range "
                "requests\n",
            run.errors);
}

TEST_F(KvxPlayUrl, ListNamesTheServer) {
  const PlayRun run = RunKvxPlay("--list " + Quoted(ranges_.Url()));
  ASSERT_EQ(0, run.status) << run.all();
  EXPECT_NE(std::string::npos,
            run.output.find("server       127.0.0.1:" + std::to_string(ranges_.port()) + "\n"))
      << run.output;
  EXPECT_NE(std::string::npos, run.output.find("sub-stream   0: WMA 9")) << run.output;
}

// Several URLs into a directory: each WAV is named after its URL's path,
// without the query.
TEST_F(KvxPlayUrl, UrlsIntoADirectoryAreNamedAfterTheirPaths) {
  const std::string dir = TempPath("urls");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  const PlayRun run = RunKvxPlay(Quoted(ranges_.Url() + "?session=1.5") + " " +
                                 Quoted(ranges_.Url("tone_8000_m.wma")) + " -q -o " + Quoted(dir));
  EXPECT_EQ(0, run.status) << run.all();
  for (const char* name : {"/tone_44100_s.wav", "/tone_8000_m.wav"}) {
    EXPECT_EQ(0, access((dir + name).c_str(), F_OK)) << name;
    std::remove((dir + name).c_str());
  }
  rmdir(dir.c_str());
}

TEST_F(KvxPlayUrl, ServersThatCannotBePlayedEndWithOneLine) {
  struct Case {
    const char* what;
    std::string url;
    const char* says;
  } const cases[] = {
      {"no such file", ranges_.Url("absent.wma"), "cannot open: Server returned 404 Not Found"},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/x.wma",
       "cannot open: Connection refused"},
      {"not ASF", ranges_.Url("not_asf.wma"), "not an ASF file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlayRun run;
    EXPECT_EQ("", Rendered(c.url, "", &run)) << "nothing is written";
    EXPECT_EQ(1, run.status) << run.all();
    EXPECT_NE(std::string::npos, run.errors.find(c.says)) << run.errors;
    EXPECT_EQ(1u, Lines(run.errors)) << run.errors;
  }
}

// A server whose ASF header never ends: a header object, then sub-objects
// of 64 KiB one after another as fast as it can send them. libavformat
// would read them for ever, keeping what they hold; the input cuts the
// header off past its bound, at once.
TEST_F(KvxPlayUrl, AHeaderThatNeverEndsIsCutOffAtItsBound) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  ASSERT_EQ(0, listen(listener, 1));
  std::thread server([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char request[4096];
    (void)!read(fd, request, sizeof request);
    static const uint8_t kHeader[30] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9,
                                        0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C, 30, 0, 0, 0, 0, 0, 0, 0,
                                        0x40, 0x42, 0x0F, 0, 1, 2};
    std::string bytes = "HTTP/1.1 200 OK\r\nContent-Type: video/x-ms-asf\r\n\r\n";
    bytes.append(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
    std::string object(65536, '\0');
    for (int i = 0; i < 16; ++i) object[static_cast<size_t>(i)] = static_cast<char>(i + 1);
    object[18] = 1;  // its size, 65536, little-endian
    for (int i = 0; i < 64; ++i) bytes += object;  // 4 MiB: more than the bound by far
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(fd);
  });
  PlayRun run;
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x.wma";
  EXPECT_EQ("", Rendered(url, "", &run));
  server.join();
  close(listener);
  EXPECT_EQ(1, run.status) << run.all();
  EXPECT_NE(std::string::npos, run.errors.find("header goes on past 1048576 bytes")) << run.errors;
  EXPECT_EQ(1u, Lines(run.errors)) << run.errors;
}

// The proxy closes the first connection halfway through the file; the
// reconnect goes through clean.
TEST_F(KvxPlayUrl, DropResumesAtTheByteWhereItBrokeOrEndsWithTheReason) {
  const std::string reference = FileRender("");
  const std::string cut = std::to_string(ReadBytes(FixturePath(kFixture)).size() / 2);
  {
    SCOPED_TRACE("a server with Range");
    FaultProxy proxy;
    std::string error;
    ASSERT_TRUE(proxy.Start({"proxy", std::to_string(ranges_.port()), "--close-at", cut}, &error))
        << error;
    PlayRun run;
    EXPECT_EQ(reference, Rendered(proxy.Url("http", "/" + std::string(kFixture)), "", &run))
        << "nothing lost, nothing twice";
    EXPECT_EQ(0, run.status) << run.all();
    EXPECT_NE(std::string::npos, run.output.find("network      1 reconnect,")) << run.output;
  }
  {
    SCOPED_TRACE("a server without Range");
    FaultProxy proxy;
    std::string error;
    ASSERT_TRUE(proxy.Start({"proxy", std::to_string(noRanges_.port()), "--close-at", cut}, &error))
        << error;
    PlayRun run;
    EXPECT_EQ("", Rendered(proxy.Url("http", "/" + std::string(kFixture)), "", &run));
    EXPECT_EQ(1, run.status) << run.all();
    EXPECT_NE(std::string::npos, run.errors.find("the connection dropped at byte ")) << run.errors;
    EXPECT_NE(std::string::npos, run.errors.find("it takes no Range requests")) << run.errors;
    EXPECT_EQ(1u, Lines(run.errors)) << run.errors;
  }
}

// q on the terminal while the packet thread waits on a server that holds
// the stream back (the proxy pauses it for a minute): the run ends at once,
// not when the server sends again or the input is given up.
TEST_F(KvxPlayUrl, QuitEndsAReadThatWaitsForTheServer) {
  HttpServer server;
  std::string error;
  ASSERT_TRUE(server.Start(FixturePath("long_44100_s.wma"), true, &error)) << error;
  FaultProxy proxy;
  ASSERT_TRUE(proxy.Start({"proxy", std::to_string(server.port()), "--pause-at", "40000",
                           "--pause-for", "60"},
                          &error))
      << error;
  const std::string url = proxy.Url("http", "/long_44100_s.wma");
  const std::string exe = KvxPlay(), wav = TempPath("quit.wav");
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execl(exe.c_str(), exe.c_str(), url.c_str(), "--realtime", "-q", "-o", wav.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::thread reader([master] {
    char chunk[512];
    while (read(master, chunk, sizeof chunk) > 0) {
    }
  });
  // The keys take the terminal once the stream is open; by then the
  // 40000 bytes (2.5 s of audio) are in and the read ahead waits.
  bool keys = false;
  for (int i = 0; i < 1000 && !keys; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    struct termios mode {};
    keys = tcgetattr(master, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
  }
  EXPECT_TRUE(keys) << "the keys never took the terminal";
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto quit = std::chrono::steady_clock::now();
  EXPECT_EQ(1, write(master, "q", 1));
  const Ended ended = WaitForEnd(pid, quit, 10);
  const int status = ended.status;
  const double took = ended.seconds;
  reader.join();
  close(master);
  std::remove(wav.c_str());
  EXPECT_LT(took, 1.0) << "q waited for the server";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A signal while an offline render waits for a server that holds the
// stream back (the proxy pauses it for a minute, 25 s into the stream): the
// render has no thread but the main one, the signal ends the wait at once,
// and the run ends as a signal ends it, with the WAV of what was played
// finished.
TEST(KvxPlayOffline, ASignalEndsAReadThatWaitsForTheServerWithTheFileFinished) {
  HttpServer server;
  std::string error;
  ASSERT_TRUE(server.Start(FixturePath("long_44100_s.wma"), true, &error)) << error;
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    FaultProxy proxy;
    ASSERT_TRUE(proxy.Start({"proxy", std::to_string(server.port()), "--pause-at", "400000",
                             "--pause-for", "60"},
                            &error))
        << error;
    const std::string url = proxy.Url("http", "/long_44100_s.wma");
    const std::string exe = KvxPlay(), wav = TempPath("offline_signal.wav"),
                      errors = TempPath("offline_signal.txt");
    std::remove(wav.c_str());
    const pid_t pid = fork();
    if (pid == 0) {
      // Taken even when the test runs where a shell ignores SIGINT.
      ::signal(SIGINT, SIG_DFL);
      if (freopen(errors.c_str(), "w", stderr) == nullptr) _exit(127);
      execl(exe.c_str(), exe.c_str(), url.c_str(), "-q", "-o", wav.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // The render is at the pause once the WAV holds seconds of audio and
    // grows no more.
    off_t size = -1;
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      struct stat st {};
      const off_t now = stat(wav.c_str(), &st) == 0 ? st.st_size : -1;
      if (now > 1000000 && now == size) break;
      size = now;
    }
    EXPECT_GT(size, 1000000) << "the render never reached the pause";
    size_t threads = 0;
    if (DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
      while (const dirent* entry = readdir(tasks)) threads += entry->d_name[0] != '.';
      closedir(tasks);
    }
    EXPECT_EQ(1u, threads) << "an offline render has no thread but the main one";
    const auto sent = std::chrono::steady_clock::now();
    kill(pid, signal);
    const Ended ended = WaitForEnd(pid, sent, 5);
    const int status = ended.status;
    const double took = ended.seconds;
    EXPECT_LT(took, 1.0) << "the signal waited for the server";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal) << status;
    const std::string said = ReadBytes(errors);
    EXPECT_NE(std::string::npos, said.find("stopped by signal " + std::to_string(signal))) << said;
    Wav audio;
    ASSERT_TRUE(ReadWav(wav, &audio)) << "a WAV its reader takes";
    const double seconds = static_cast<double>(audio.samples.size()) / audio.channels / audio.rate;
    EXPECT_GT(seconds, 5.0);
    EXPECT_LT(seconds, 30.0) << "no more than the server sent before its pause";
    const std::string bytes = ReadBytes(wav);
    uint32_t riff = 0;
    std::memcpy(&riff, bytes.data() + 4, 4);
    EXPECT_EQ(bytes.size() - 8, riff) << "the header's sizes are those of the file";
    std::remove(wav.c_str());
    std::remove(errors.c_str());
  }
}

}  // namespace
}  // namespace kvx::testing
