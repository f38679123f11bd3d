// options.h: kvx-play's command line.
#ifndef KVX_TOOLS_KVX_PLAY_OPTIONS_H_
#define KVX_TOOLS_KVX_PLAY_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvx::play {

// A time on the command line: seconds ("12.5") or minutes and seconds
// ("01:02.500"), kept in milliseconds.
struct TimedEvent {
  uint32_t atMs = 0;
  uint32_t valueMs = 0;  // the seek target, or the length of a pause or stall
};

struct Options {
  std::string input;               // empty: the built-in sample
  std::string output;              // -o: a WAV file, "-" for standard output, empty for none
  std::string pluginDir;           // --plugins; empty: next to the executable
  std::string codecDir;            // --codecs; empty: next to the executable
  std::string samplePath;          // the built-in sample, beside the executable
  bool realtime = false;
  std::vector<TimedEvent> seeks;   // AT -> TO
  std::vector<TimedEvent> pauses;  // AT for FOR
  std::vector<TimedEvent> stalls;  // AT for FOR
  double lossPercent = 0;
  uint32_t lossSeed = 1;
  std::optional<TimedEvent> switchTo;  // AT -> sub-stream index in valueMs
  bool stats = false;
  std::string logFile;
  bool debug = false;
  bool json = false;
  bool quiet = false;
  bool pluginInfo = false;  // describe the plug-in and stop
  bool help = false;
};

// Parses argv; false with a one-line reason in `error` for bad usage.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// "12.5" or "mm:ss.mmm" to milliseconds.
bool ParseTime(const std::string& text, uint32_t* ms);

extern const char kUsage[];

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_OPTIONS_H_
