// net_servers.h: real network servers for one test, each started by the
// test on a free loopback port, ready-checked within a bound, and stopped by
// its process id (SIGTERM, then SIGKILL): a private nginx with a generated
// configuration, VLC's MMS-over-HTTP live output, ffmpeg's one-client HTTP
// listener, and tests/support/fault_proxy.py (a fault proxy, or one of its
// bad servers).
//
// Every server keeps its configuration, log and pid file in a directory of
// its own under the test's temporary directory, removed by Stop(); a child
// is started with PR_SET_PDEATHSIG, so a test process that dies without its
// destructors takes its servers with it. The servers are host programs
// (x86-64 on this machine) and serve the 32-bit tree's tests as well.
#ifndef KVX_TESTS_SUPPORT_NET_SERVERS_H_
#define KVX_TESTS_SUPPORT_NET_SERVERS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvx {
namespace testing {

// A TCP port of 127.0.0.1 that was free a moment ago (the kernel's choice).
int FreeLoopbackPort();
// Whether something listens on 127.0.0.1:`port`, read from /proc/net/tcp
// (without connecting: a one-client server would take the probe for its
// client).
bool PortListens(int port);

// One child process with a directory of its own.
class ServerProcess {
 public:
  ServerProcess() = default;
  virtual ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Ends the child by its pid, waits for it and removes the directory.
  // Harmless when not running.
  void Stop();
  bool Running();
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string dir() const { return dir_; }
  // What the child wrote to its standard output and error.
  std::string Log() const;

 protected:
  // Makes the directory (named after `what`); false with the reason.
  bool MakeDir(const std::string& what, std::string* error);
  // Starts `argv` in the directory, with its standard input from `input`
  // (/dev/null when empty) and its output to Log(); as user `uid` (its
  // HOME in the directory) when not 0.
  bool Spawn(const std::vector<std::string>& argv, const std::string& input, std::string* error,
             uid_t uid = 0);
  // Polls `ready` every 10 ms until it holds, the child exits or `seconds`
  // pass; false with the reason (the log included) otherwise, the child
  // stopped.
  template <typename Ready>
  bool WaitReady(Ready ready, double seconds, const std::string& what, std::string* error);

  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

// nginx serving the directory of one file.
class HttpServer : public ServerProcess {
 public:
  // Serves `file`'s directory on a free port; `ranges` false makes a server
  // without Range requests (max_ranges 0).
  bool Start(const std::string& file, bool ranges, std::string* error);
  // http://127.0.0.1:PORT/NAME for the file served (or another name).
  std::string Url() const { return Url(name_); }
  std::string Url(const std::string& name) const;

 private:
  std::string name_;
};

// VLC's MMS-over-HTTP live output of one file, played once in real time,
// run as the unprivileged user 65534 (VLC refuses root). Ready once a plain
// GET returns the header ("$H"), which VLC hands out only about 0.6 s
// after it listens.
class MmshServer : public ServerProcess {
 public:
  // Whether VLC can run here (installed, and as root: a change to the
  // unprivileged user allowed); the reason when not.
  static bool Available(std::string* why);
  bool Start(const std::string& file, std::string* error);
  std::string Url() const;  // mmsh://127.0.0.1:PORT/
};

// ffmpeg -re -i FILE -c copy -f asf -listen 1: one client, the file at its
// own pace as a live HTTP stream.
class AsfListener : public ServerProcess {
 public:
  bool Start(const std::string& file, std::string* error);
  std::string Url() const;  // http://127.0.0.1:PORT/live.asf
};

// tests/support/fault_proxy.py with `arguments` ("proxy", UPSTREAM_PORT,
// faults..., or "bad", MODE, FILE); ready when it prints its port.
class FaultProxy : public ServerProcess {
 public:
  bool Start(const std::vector<std::string>& arguments, std::string* error);
  std::string Url(const std::string& scheme, const std::string& path) const;
};

}  // namespace testing
}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_NET_SERVERS_H_
