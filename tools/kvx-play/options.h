// options.h: kvx-play's command line, parsed with getopt_long in the GNU
// forms (--seek=1:2, --seek 1:2, -qo out.wav, -- before an input that
// starts with a dash).
#ifndef KVX_TOOLS_KVX_PLAY_OPTIONS_H_
#define KVX_TOOLS_KVX_PLAY_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/driver/host_timing.h"
#include "host/source/network_watch.h"

namespace kvx::play {

// One timed event of the command line, in milliseconds of the stream's
// time line.
struct TimedEvent {
  uint32_t atMs = 0;
  // In ms the seek target or the length of a pause or stall; for a switch
  // the sub-stream index.
  uint32_t value = 0;
};

// How long a rebuffer may last (on the session clock) before the run is
// given up, unless --rebuffer-limit says otherwise.
constexpr uint32_t kDefaultRebufferLimitMs =
    static_cast<uint32_t>(host::kHostTiming.rebufferLimitMs);

struct Options {
  std::vector<std::string> inputs;  // in the order given; none: the built-in sample
  std::string input;                // the one being played; empty: the built-in sample
  std::string output;              // -o: a WAV file, "-" for standard output, empty for none
  std::string pluginDir;           // --plugins; empty: next to the executable
  std::string codecDir;            // --codecs; empty: next to the executable
  std::string samplePath;          // the built-in sample, beside the executable
  std::string soundServerModule;   // the sound-server module, beside the executable
  bool realtime = false;
  // --device: "null" (real time to nothing), "pulse" or "pulse:SINK" (the
  // sound server, its default sink or SINK); empty: the sound server
  // without -o, the offline render with it.
  std::string device;
  std::vector<TimedEvent> seeks;     // AT -> TO
  std::vector<TimedEvent> pauses;    // AT for FOR
  std::vector<TimedEvent> stalls;    // AT for FOR
  std::vector<TimedEvent> switches;  // AT -> sub-stream index in value, in the order given
  std::optional<uint16_t> stream;    // --stream K: the sub-stream played from the start
  double lossPercent = 0;
  uint32_t lossSeed = 1;
  uint32_t rebufferLimitMs = kDefaultRebufferLimitMs;
  // --server-timeout: how long the sound server may send nothing while it
  // plays before the run gives up on it.
  uint32_t serverTimeoutMs = static_cast<uint32_t>(host::kHostTiming.serverSilenceLimitMs);
  // --net-timeout: how long a server may send no whole packet before the
  // input is given up.
  uint32_t netTimeoutMs = host::NetworkLimits{}.giveUpMs;
  bool stats = false;
  std::string logFile;
  std::string traceFile;  // --trace: the session's time line as Trace Event JSON
  bool debug = false;
  bool json = false;
  bool quiet = false;
  bool list = false;        // list the streams and tags and stop
  bool pluginInfo = false;  // describe the plug-in and stop
  bool help = false;
  bool version = false;
};

// Parses argv; false with a one-line reason in `error` for bad usage.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// One time: seconds ("12.5") or minutes and seconds ("1:02.5", the
// seconds below 60), to milliseconds.
bool ParseTime(const std::string& text, uint32_t* ms);

// "m:ss.mmm" for a time in milliseconds, as the texts show times.
std::string FormatTime(uint64_t ms);

extern const char kUsage[];

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_OPTIONS_H_
