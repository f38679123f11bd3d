// pulse_server.cc: a private sound server for one test.
#include "tests/support/pulse_server.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child_stop.h"
#include "tests/support/wma_fixtures/fixture_paths.h"

namespace kvx {
namespace testing {
namespace {

// Runs a private pulseaudio daemon with the null sinks a test asks for, and points this process's
// environment at it. Start makes a directory, saves and replaces the environment variables, forks
// the daemon and polls its socket until it accepts a connection. Stop undoes all of that, and
// Start calls it first, so an object can be started again. Kill ends only the daemon and leaves
// directory and environment to Stop. The environment belongs to the whole process, so servers that
// overlap must be stopped in reverse order.
constexpr const char* kDaemon = "/usr/bin/pulseaudio";
// How long the daemon may take to answer (it takes about 40 ms here) and to
// end after SIGTERM.
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kPollEvery = std::chrono::milliseconds(5);
// Start saves exactly these; a variable it set without a name here would not be put back by Stop.
constexpr const char* kEnvironment[] = {"HOME", "XDG_RUNTIME_DIR", "PULSE_SERVER"};

// A directory for the server: under the build tree when the socket's path
// fits in a socket address, else in the system's temporary directory.
std::string MakeDir() {
  const std::string inTree = BuildTreeDir() + "/tmp";
  std::string base = inTree;
  // The suffix has 17 characters and Linux's sun_path 108 bytes with the final null, so a base of
  // up to 90 characters fits and one of 91 goes to /tmp.
  if (inTree.size() + std::strlen("/pa.XXXXXX/native") >= sizeof(sockaddr_un{}.sun_path)) {
    base = "/tmp";
  } else {
    // The result is ignored because the directory may exist already; if it is really missing,
    // mkdtemp fails.
    mkdir(inTree.c_str(), 0755);
  }
  std::string pattern = base + "/pa.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

}  // namespace

PulseServer::~PulseServer() { Stop(); }

bool PulseServer::Available(std::string* why) {
  if (access(kDaemon, X_OK) != 0) {
    *why = std::string(kDaemon) + " is not installed (tools/install-deps.sh installs pulseaudio)";
    return false;
  }
  return true;
}

bool PulseServer::Answers() const {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir_ + "/native";
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

bool PulseServer::Start(const std::vector<PulseSink>& sinks, std::string* error) {
  Stop();
  if (!Available(error)) return false;
  dir_ = MakeDir();
  if (dir_.empty()) {
    *error = "could not make a directory for the sound server";
    return false;
  }
  const std::string home = dir_ + "/home";
  const std::string runtime = dir_ + "/rt";
  mkdir(home.c_str(), 0700);
  mkdir(runtime.c_str(), 0700);
  server_ = "unix:" + dir_ + "/native";

  // With -n the daemon loads no default script, only the modules named here. It must not
  // daemonize, or pid_ would not be the server's process.
  std::vector<std::string> args = {kDaemon, "-n", "--daemonize=no", "--exit-idle-time=-1",
                                   "--use-pid-file=no", "--log-target=file:" + dir_ + "/pa.log"};
  for (const PulseSink& sink : sinks) {
    args.push_back("-L");
    args.push_back("module-null-sink sink_name=" + sink.name + " format=s16le rate=" +
                   std::to_string(sink.rate) + " channels=" + std::to_string(sink.channels) +
                   (sink.channelMap.empty() ? "" : " channel_map=" + sink.channelMap) +
                   " norewinds=1");
  }
  // Comes after the sinks, so that they are loaded by the time the socket answers.
  args.push_back("-L");
  args.push_back("module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native");

  saved_.clear();
  for (const char* name : kEnvironment) {
    const char* value = std::getenv(name);
    // An unset variable is kept apart from an empty one, so that it can be unset again.
    saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
  }
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("PULSE_SERVER", server_.c_str(), 1);

  // The pointers lead into `args`, which must not change from here on. Building them before the
  // fork spares the child any allocation.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test process that dies without its destructors (a sanitizer's
    // abort, a crash) takes its server with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // id shows it.
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(kDaemon, argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  if (pid_ < 0) {
    *error = std::string("could not start the sound server: ") + std::strerror(errno);
    pid_ = -1;
    Stop();
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!Answers()) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its pid may be reused, so Stop must not signal it. The log
      // is read before Stop removes it.
      pid_ = -1;
      *error = "the sound server exited at start; its log:\n" + Log();
      Stop();
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = "the sound server did not answer within 10 s; its log:\n" + Log();
      Stop();
      return false;
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  return true;
}

// For a server that dies without warning: clients still find its address in PULSE_SERVER, but
// nothing answers there.
void PulseServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  WaitForChild(pid_, kChildStopLimit);
  pid_ = -1;
}

void PulseServer::Stop() {
  if (pid_ > 0) {
    // The daemon ends before its directory goes, as its log and socket lie there.
    EndChild(pid_);
    pid_ = -1;
  }
  RemoveTree(dir_);
  dir_.clear();
  server_.clear();
  RestoreEnvironment();
}

void PulseServer::RestoreEnvironment() {
  for (const Saved& saved : saved_) {
    if (saved.value) {
      setenv(saved.name.c_str(), saved.value->c_str(), 1);
    } else {
      unsetenv(saved.name.c_str());
    }
  }
  saved_.clear();
}

std::string PulseServer::Log() const {
  std::ifstream in(dir_ + "/pa.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Goes in front of a shell command, hence the trailing space; the quotes keep a path with spaces
// in one piece. The values are those of the running server, as Stop clears them.
std::string PulseServer::EnvPrefix() const {
  return "HOME='" + dir_ + "/home' XDG_RUNTIME_DIR='" + dir_ + "/rt' PULSE_SERVER='" + server_ +
         "' ";
}

}  // namespace testing
}  // namespace kvx
