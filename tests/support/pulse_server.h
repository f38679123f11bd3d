// pulse_server.h: PulseServer, a private sound server for one test: a
// PulseAudio daemon of its own in a temporary directory, with null sinks
// (no sound card needed) whose monitors record what they play bit for bit.
//
// Start() makes the directory (under the build tree when its socket path
// fits, in the system's temporary directory otherwise), points HOME,
// XDG_RUNTIME_DIR and PULSE_SERVER of this process at it (so that neither
// the daemon nor any client writes a cookie or a link anywhere else),
// starts the daemon, and waits until its socket answers. Stop() ends the
// daemon by its process id, waits for it, removes the directory and puts
// the environment back. The destructor stops it too, and a test process
// that dies without it (an abort) takes the daemon with it: nothing is left
// running or written outside the directory on any path out of a test.
//
// Each sink is a null sink of the given format, with rewinds off: with
// them, the first milliseconds of each stream are missing from the monitor.
// A stream in the sink's own format then reaches the monitor unchanged.
#ifndef KVX_TESTS_SUPPORT_PULSE_SERVER_H_
#define KVX_TESTS_SUPPORT_PULSE_SERVER_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvx {
namespace testing {

struct PulseSink {
  std::string name;
  uint32_t rate;
  uint16_t channels;
  // The sink's speakers, as the server names them ("front-left,front-right,
  // ..."); empty: the server's default map for the channel count.
  std::string channelMap = "";
};

class PulseServer {
 public:
  PulseServer() = default;
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Whether the daemon can be run on this machine at all; the reason when
  // not (for a test that skips, naming it).
  static bool Available(std::string* why);

  // Starts the daemon with `sinks` (the first is the default); false with
  // the reason in `error` (the daemon's log included) when it does not
  // answer within a few seconds.
  bool Start(const std::vector<PulseSink>& sinks, std::string* error);
  // Ends the daemon (SIGTERM, then SIGKILL after a few seconds), waits for
  // it and cleans up. Harmless when not running.
  void Stop();
  // Kills the daemon at once (SIGKILL) and waits for it, as a crash of the
  // server would look to its clients; the directory stays until Stop().
  void Kill();

  // "unix:<dir>/native", what PULSE_SERVER is set to while it runs.
  std::string server() const { return server_; }
  std::string dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  // The daemon's log, for a failure message.
  std::string Log() const;
  // The environment a child process needs to reach this server:
  // HOME=..., XDG_RUNTIME_DIR=..., PULSE_SERVER=... for a shell command.
  std::string EnvPrefix() const;

 private:
  bool Answers() const;
  void RestoreEnvironment();

  pid_t pid_ = -1;
  std::string dir_;
  std::string server_;
  // The environment before Start(), put back by Stop().
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved_;
};

}  // namespace testing
}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_PULSE_SERVER_H_
