// render.h: one kvx-play run: open the file, load the plug-in, play the
// stream through the session driver and the simulated device, write what
// the device played, and summarise.
#ifndef KVX_TOOLS_KVX_PLAY_RENDER_H_
#define KVX_TOOLS_KVX_PLAY_RENDER_H_

#include "tools/kvx-play/options.h"

namespace kvx::play {

constexpr int kExitOk = 0;
constexpr int kExitStreamFailed = 1;  // the plug-in refused or failed the stream
constexpr int kExitUsage = 2;         // bad usage or an unreadable file

// Runs one render as the options say; the process's exit status. Problems
// are one line on standard error.
int Render(const Options& options);

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_RENDER_H_
