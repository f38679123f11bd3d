// main.cc: kvx-play, the player: renders a .wma/.asf file through the
// renderer plug-in and the reference host's simulated audio device.
//
// Exit status: 0 on success; 1 when the stream could not be played; 2 for
// bad usage or a file that cannot be read or written; 128 + N when signal
// N ended the run (render.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/source/network_input.h"
#include "tools/kvx-play/av_messages.h"
#include "tools/kvx-play/interrupt.h"
#include "tools/kvx-play/options.h"
#include "tools/kvx-play/path_checks.h"
#include "tools/kvx-play/play_device.h"
#include "tools/kvx-play/plugin_report.h"
#include "tools/kvx-play/render.h"

namespace {

using kvx::play::kExitOk;
using kvx::play::kExitStreamFailed;
using kvx::play::kExitUsage;

// The directory kvx-play runs from: the default plug-in and codec
// directories are found from it.
std::string ExecutableDir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string full(path);
  std::string::size_type slash = full.rfind('/');
  return slash == std::string::npos ? "." : full.substr(0, slash);
}

// An installed kvx-play sits in <prefix>/bin beside the plug-in's
// <prefix>/lib/<triplet>/kvx/plugins and .../codecs (under the library
// directory of the architecture it was built for) and its own
// <prefix>/lib/kvx/kvx-play; a build tree has lib/plugins, lib/codecs and
// lib/kvx-play. The installed layout is tried first: an installed prefix's
// lib/ may well hold unrelated folders named plugins/ or codecs/.
std::string DefaultDir(const std::string& exeDir, const std::string& installedBase,
                       const char* kind) {
  const std::string installed = exeDir + "/../" + installedBase + "/" + kind;
  struct stat st;
  if (stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return installed;
  return exeDir + "/../lib/" + kind;
}

// A file a read or a write may wait on without end: a pipe, a socket, a
// terminal or another device but /dev/null ("-" is one of those).
bool MayWaitOn(const std::string& path) {
  if (path == "-") return true;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;  // a new file, or one the run refuses
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && path != "/dev/null";
}

// An offline render of files and URLs has no thread but the main one (a
// read that waits for a server is ended from the signal handler); a run
// with threads of its own, or one that may wait on a pipe or a terminal,
// has the signals waited for on a thread of their own.
kvx::play::InterruptWaiter WaiterFor(const kvx::play::Options& options) {
  using kvx::play::InterruptWaiter;
  if (kvx::play::ChooseDevice(options).kind != kvx::play::DeviceChoice::Kind::kOffline ||
      MayWaitOn(options.output)) {
    return InterruptWaiter::kOwnThread;
  }
  for (const std::string& input : options.inputs) {
    if (!kvx::host::IsNetworkUrl(input) && MayWaitOn(input)) return InterruptWaiter::kOwnThread;
  }
  return InterruptWaiter::kMainThread;
}

constexpr const char* kPluginBase = "lib/" KVX_LIBRARY_ARCH "/kvx";
constexpr const char* kPlayerBase = "lib/kvx";

}  // namespace

int main(int argc, char** argv) {
  kvx::play::Options options;
  std::string error;
  if (!kvx::play::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "kvx-play: %s (see --help)\n", error.c_str());
    return kExitUsage;
  }
  if (options.help || options.version) {
    if (options.help) {
      std::fputs(kvx::play::kUsage, stdout);
    } else {
      std::printf("kvx-play %s\n", KVX_PLAY_VERSION);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, "kvx-play: cannot write standard output: %s\n", std::strerror(errno));
      return kExitUsage;
    }
    return kExitOk;
  }
  // Before any other thread starts (the session's threads inherit it), and
  // before libav says anything.
  const kvx::play::InterruptWatch interrupts(WaiterFor(options));
  kvx::play::RouteAvMessages(options.debug);
  if (options.pluginDir.empty()) {
    options.pluginDir = DefaultDir(ExecutableDir(), kPluginBase, "plugins");
  }
  if (options.codecDir.empty()) options.codecDir = DefaultDir(ExecutableDir(), kPluginBase, "codecs");
  options.samplePath = ExecutableDir() + "/../share/kvx/sample.wma";
  options.soundServerModule =
      DefaultDir(ExecutableDir(), kPlayerBase, "kvx-play") + "/sound-server.so";
  // Standard output by another name is written as "-" is: streamed, with
  // the summary on standard error.
  if (!options.output.empty() && kvx::play::IsStandardOutputStream(options.output)) {
    options.output = "-";
  }

  if (options.pluginInfo) {
    const std::string plugin = options.pluginDir + "/wmarender.so";
    if (kvx::Failed(kvx::play::ReportPlugin(plugin, options.json, stdout, &error))) {
      std::fprintf(stderr, "kvx-play: %s\n", error.c_str());
      return kExitStreamFailed;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, "kvx-play: cannot write standard output: %s\n", std::strerror(errno));
      return kExitUsage;
    }
    return kExitOk;
  }
  return kvx::play::Render(options);
}
