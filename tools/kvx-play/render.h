// render.h: one kvx-play run, input after input: open the file, check what it will write,
// load the plug-in, play the stream through the session driver and the
// simulated device, write what the device played, and summarise.
#ifndef KVX_TOOLS_KVX_PLAY_RENDER_H_
#define KVX_TOOLS_KVX_PLAY_RENDER_H_

#include "tools/kvx-play/options.h"

namespace kvx::play {

constexpr int kExitOk = 0;
// The stream could not be played: the plug-in refused or failed it, no
// audio could be decoded, a rebuffer went past its limit, the plug-in or
// its decoder library could not be loaded.
constexpr int kExitStreamFailed = 1;
// Bad usage, or a file that cannot be read or written.
constexpr int kExitUsage = 2;
// Ended by a signal: 128 + its number, the output so far kept.

// Plays (or lists, with --list) every input as the options say, one after
// another; the process's exit status, the worst of theirs. Problems are one
// line on standard error each.
int Render(const Options& options);

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_RENDER_H_
