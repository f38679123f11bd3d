// main.cc: kvx-play, the player: renders a .wma/.asf file through the
// renderer plug-in and the reference host's simulated audio device.
//
// Exit status: 0 on success, 1 when the plug-in refused or failed the
// stream, 2 for bad usage or an unreadable file.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "tools/kvx-play/options.h"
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

// An installed kvx-play sits in <prefix>/bin beside <prefix>/lib/kvx/plugins
// and <prefix>/lib/kvx/codecs; a build tree has lib/plugins and lib/codecs.
// The installed layout is tried first: an installed prefix's lib/ may well
// hold unrelated folders named plugins/ or codecs/.
std::string DefaultDir(const std::string& exeDir, const char* kind) {
  const std::string installed = exeDir + "/../lib/kvx/" + kind;
  struct stat st;
  if (stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return installed;
  return exeDir + "/../lib/" + kind;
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
  if (options.pluginDir.empty()) options.pluginDir = DefaultDir(ExecutableDir(), "plugins");
  if (options.codecDir.empty()) options.codecDir = DefaultDir(ExecutableDir(), "codecs");
  options.samplePath = ExecutableDir() + "/../share/kvx/sample.wma";

  if (options.pluginInfo) {
    const std::string plugin = options.pluginDir + "/wmarender.so";
    if (kvx::Failed(kvx::play::ReportPlugin(plugin, stdout, &error))) {
      std::fprintf(stderr, "kvx-play: %s\n", error.c_str());
      return kExitStreamFailed;
    }
    return kExitOk;
  }
  return kvx::play::Render(options);
}
