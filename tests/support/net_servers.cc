// net_servers.cc: real network servers for one test.
#include "tests/support/net_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child_stop.h"

namespace kvx {
namespace testing {
namespace {

using Clock = std::chrono::steady_clock;

// The user VLC runs as: it refuses to run as root.
constexpr uid_t kUnprivileged = 65534;
// A server ready in more than this is taken as broken. nginx is ready in
// about 50 ms, VLC in about 0.7 s, the proxy in about 100 ms.
constexpr double kReadyLimit = 10;

// "a/b.wma" gives "a", and a bare "b.wma" gives the current directory.
std::string Directory(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

std::string BaseName(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

// A plain GET of "/" on the port: what came back within a second.
std::string PlainGet(int port) {
  // MmshServer::Start uses this as its readiness probe; any failure gives an empty or partial
  // answer, which simply counts as not ready yet.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const char request[] = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // The array's size includes the closing NUL, which must not be sent.
    if (write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1)) {
      const auto deadline = Clock::now() + std::chrono::seconds(1);
      pollfd p{fd, POLLIN, 0};
      char chunk[1024];
      // Polling in steps of 100 ms lets the deadline be checked even when the server accepts the
      // connection and then says nothing.
      while (got.size() < 4096 && Clock::now() < deadline && poll(&p, 1, 100) >= 0) {
        if ((p.revents & POLLIN) == 0) continue;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
        // A live stream has no end to wait for, so reading stops as soon as the mark that Start
        // looks for has come.
        if (got.find("\r\n\r\n$H") != std::string::npos) break;
      }
    }
  }
  close(fd);
  return got;
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The socket
// is closed again so that the server can bind the number itself; 0 means that no port was found.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Looks the port up in the kernel's table instead of connecting, because a trial connection would
// use up the single client that AsfListener's ffmpeg waits for.
bool PortListens(int port) {
  // Lines of "sl local_address rem_address st ...": 0100007F:PORT in hex,
  // state 0A is LISTEN.
  char wanted[32];
  // Port 8080 is looked for as "0100007F:1F90". A server listening on another address, the
  // wildcard included, doesn't match.
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::MakeDir(const std::string& what, std::string* error) {
  std::string pattern = ::testing::TempDir() + "kvx-" + what + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot make a directory for " + what + ": " + std::strerror(errno);
    return false;
  }
  // mkdtemp has written the real name over the X's in place. On failure dir_ keeps its former
  // value.
  dir_ = pattern;
  return true;
}

// MakeDir must have succeeded before, as the log and the working directory lie in dir_. A true
// result says only that the fork worked; a program that cannot be run shows up in WaitReady.
bool ServerProcess::Spawn(const std::vector<std::string>& argv, const std::string& input,
                          std::string* error, uid_t uid) {
  const std::string log = dir_ + "/log.txt";
  // Opened in the parent, so that a failure can be reported in words and the child can read an
  // input its later user could not open. The descriptors made by dup2 stay open across exec, while
  // these originals close.
  int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) {
    *error = "cannot open " + (in < 0 ? input : log) + ": " + std::strerror(errno);
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return false;
  }
  std::vector<char*> args;
  // The pointers in `args` lead into `copy`, so `copy` must stay unchanged until the exec.
  std::vector<std::string> copy = argv;
  for (std::string& arg : copy) args.push_back(arg.data());
  args.push_back(nullptr);
  // Taken before the fork, for the child to compare with later.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // What a server writes by a relative path stays in its directory.
    if (chdir(dir_.c_str()) != 0) _exit(126);
    if (uid != 0) {
      // Whatever the server keeps for itself (a cache, a runtime directory
      // a sound library wants) goes to its directory, and it reaches no
      // sound server of the test's.
      const std::string home = dir_ + "/home";
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
      unsetenv("PULSE_SERVER");
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups.
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
    }
    // Set after any change of user, which would clear it: a test process
    // that dies without its destructors takes its servers with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent id reveals that.
    if (getppid() != parent) _exit(127);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and buffered output inherited from the test. WaitReady prints
    // the raw wait status, so 127 appears there as 32512 and 126 as 32256.
    _exit(127);
  }
  close(in);
  close(out);
  if (pid_ < 0) {
    *error = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
    pid_ = -1;
    return false;
  }
  return true;
}

// Tries `ready` first, then whether the child has ended, then the deadline, every 10 ms. On
// failure it leaves the object stopped, with the log's text in `error`.
template <typename Ready>
bool ServerProcess::WaitReady(Ready ready, double seconds, const std::string& what,
                              std::string* error) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!ready()) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its id may be given to another process, so Stop must not
      // signal it. The log is read before Stop, which removes the directory it lies in.
      pid_ = -1;
      *error = what + " exited at start (status " + std::to_string(status) + "); its log:\n" +
               Log();
      Stop();
      return false;
    }
    if (Clock::now() >= deadline) {
      *error = what + " was not ready within " + std::to_string(seconds) + " s; its log:\n" + Log();
      Stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The process ends before its directory goes, so that it isn't still writing there. Each Start
// calls this first, which lets one object be started again.
void ServerProcess::Stop() {
  if (pid_ > 0) {
    EndChild(pid_);
    pid_ = -1;
  }
  RemoveTree(dir_);
  dir_.clear();
}

bool ServerProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // This reaps a child that has ended, so its id is forgotten here and later calls answer false at
  // once.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string ServerProcess::Log() const {
  std::ifstream in(dir_ + "/log.txt");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool HttpServer::Start(const std::string& file, bool ranges, std::string* error) {
  Stop();
  if (!MakeDir("nginx", error)) return false;
  name_ = BaseName(file);
  port_ = FreeLoopbackPort();
  // In the foreground, one process, every path it writes in the directory.
  const std::string conf = dir_ + "/nginx.conf";
  std::string text =
      "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      "pid " + dir_ + "/nginx.pid;\nerror_log " + dir_ + "/error.log;\n"
      "events { worker_connections 64; }\n"
      "http {\n  access_log " + dir_ + "/access.log;\n";
  // nginx prepares these directories at start, and its built-in defaults may lie where the test
  // cannot write.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    text += std::string("  ") + temp + "_temp_path " + dir_ + "/temp;\n";
  }
  text += "  types { video/x-ms-asf wma asf; }\n";
  // With a limit of 0 nginx ignores Range headers and sends the whole file, as a server without
  // seeking would.
  if (!ranges) text += "  max_ranges 0;\n";
  text += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " +
          Directory(file) + ";\n  }\n}\n";
  if (!WriteText(conf, text)) {
    *error = "cannot write " + conf;
    return false;
  }
  // The -e option covers the time before the configuration is read, when nginx would otherwise
  // open its built-in error log.
  if (!Spawn({"nginx", "-c", conf, "-p", dir_, "-e", dir_ + "/error.log"}, "", error)) return false;
  const int port = port_;
  return WaitReady([port] { return PortListens(port); }, kReadyLimit, "nginx", error);
}

// The slash is added here, so `name` comes without one; FaultProxy::Url expects it in `path`.
std::string HttpServer::Url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

bool MmshServer::Available(std::string* why) {
  if (system("command -v vlc >/dev/null 2>&1") != 0) {
    *why = "vlc is not installed (tools/install-deps.sh installs vlc-bin and vlc-plugin-base)";
    return false;
  }
  if (geteuid() != 0) return true;
  // As root, VLC runs only as another user: a container that allows no
  // change of user cannot run it at all. Probed once.
  static const bool canSwitch = [] {
    // The change of user cannot be undone, so a child tries it, with the same three steps as
    // Spawn, and answers by its exit status.
    const pid_t pid = fork();
    if (pid == 0) {
      _exit(setgroups(0, nullptr) == 0 && setgid(kUnprivileged) == 0 &&
                    setuid(kUnprivileged) == 0
                ? 0
                : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }();
  if (!canSwitch) {
    *why = "vlc refuses to run as root, and this machine lets no process become user " +
           std::to_string(kUnprivileged);
    return false;
  }
  return true;
}

bool MmshServer::Start(const std::string& file, std::string* error) {
  Stop();
  if (!Available(error) || !MakeDir("vlc", error)) return false;
  const std::string home = dir_ + "/home";
  mkdir(home.c_str(), 0700);
  // Without root the chown may fail harmlessly, since VLC then runs as the test's own user.
  if (chown(home.c_str(), kUnprivileged, kUnprivileged) != 0 && geteuid() == 0) {
    *error = "cannot hand " + home + " to the unprivileged user";
    return false;
  }
  port_ = FreeLoopbackPort();
  // The file comes on standard input, opened here: the unprivileged user
  // may not reach the build tree.
  const std::string sout =
      "#std{access=mmsh,mux=asfh,dst=127.0.0.1:" + std::to_string(port_) + "}";
  // The lone "-" makes VLC read standard input, where Spawn puts `file`. A uid of 0 tells Spawn to
  // leave the user and the environment alone.
  if (!Spawn({"vlc", "-I", "dummy", "--no-stats", "-", "--sout", sout, "--play-and-exit"}, file,
             error, geteuid() == 0 ? kUnprivileged : 0)) {
    return false;
  }
  const int port = port_;
  // A listening port isn't enough here: the server is ready once its answer's body opens with the
  // stream's header. Each probe may take about a second, so the limit can be overrun by that much.
  return WaitReady([port] { return PlainGet(port).find("\r\n\r\n$H") != std::string::npos; },
                   kReadyLimit, "vlc", error);
}

std::string MmshServer::Url() const { return "mmsh://127.0.0.1:" + std::to_string(port_) + "/"; }

bool AsfListener::Start(const std::string& file, std::string* error) {
  Stop();
  if (!MakeDir("ffmpeg", error)) return false;
  port_ = FreeLoopbackPort();
  // ffmpeg copies the packets unencoded at the file's own pace (-re) and serves a single client
  // (-listen 1).
  if (!Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", file, "-c",
              "copy", "-f", "asf", "-listen", "1", Url()},
             "", error)) {
    return false;
  }
  const int port = port_;
  return WaitReady([port] { return PortListens(port); }, kReadyLimit, "ffmpeg", error);
}

std::string AsfListener::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/live.asf";
}

bool FaultProxy::Start(const std::vector<std::string>& arguments, std::string* error) {
  Stop();
  if (!MakeDir("proxy", error)) return false;
  std::vector<std::string> argv = {"/usr/bin/python3", KVX_NET_FAULT_PROXY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  if (!Spawn(argv, "", error)) return false;
  int* port = &port_;
  return WaitReady(
      [this, port] {
        // The proxy chooses its own port and prints it as the log's first line. The newline is
        // awaited so that a half-written "port 80" isn't taken for "port 8080"; the 5 skips "port
        // ".
        const std::string log = Log();
        return log.rfind("port ", 0) == 0 && log.find('\n') != std::string::npos &&
               (*port = std::atoi(log.c_str() + 5)) > 0;
      },
      kReadyLimit, "the fault proxy", error);
}

std::string FaultProxy::Url(const std::string& scheme, const std::string& path) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace testing
}  // namespace kvx
