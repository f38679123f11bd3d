// main.cc: kvx-play, the player: renders a .wma/.asf file through the
// renderer plug-in and the reference host's simulated audio device.
//
// Exit status: 0 on success, 1 when the plug-in refused or failed the
// stream, 2 for bad usage or an unreadable file.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "tools/kvx-play/options.h"
#include "tools/kvx-play/plugin_report.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitStreamFailed = 1;
constexpr int kExitUsage = 2;

// The build tree (and the installed tree) keep bin/ beside lib/plugins/ and
// lib/codecs/: the default directories are found from the executable.
std::string ExecutableDir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string full(path);
  std::string::size_type slash = full.rfind('/');
  return slash == std::string::npos ? "." : full.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  kvx::play::Options options;
  std::string error;
  if (!kvx::play::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "kvx-play: %s (see --help)\n", error.c_str());
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(kvx::play::kUsage, stdout);
    return kExitOk;
  }
  if (options.pluginDir.empty()) options.pluginDir = ExecutableDir() + "/../lib/plugins";
  if (options.codecDir.empty()) options.codecDir = ExecutableDir() + "/../lib/codecs";

  if (options.pluginInfo) {
    const std::string plugin = options.pluginDir + "/wmarender.so";
    if (kvx::Failed(kvx::play::ReportPlugin(plugin, stdout, &error))) {
      std::fprintf(stderr, "kvx-play: %s\n", error.c_str());
      return kExitStreamFailed;
    }
    return kExitOk;
  }
  std::fprintf(stderr, "kvx-play: rendering is not available in this build yet\n");
  return kExitStreamFailed;
}
