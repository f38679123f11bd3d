// play_device.h: where kvx-play's audio goes. Without -o it plays through
// the sound server in real time (--device pulse[:SINK], the default) or in
// real time to nothing (--device null); with -o it renders offline on the
// virtual clock (or, with --realtime, on the wall clock), as the WAV is
// all that is wanted. --realtime without -o plays through the sound server,
// as the default does: it never plays to nothing unasked. And while it plays in real time on a terminal, the
// keys that control it.
#ifndef KVX_TOOLS_KVX_PLAY_PLAY_DEVICE_H_
#define KVX_TOOLS_KVX_PLAY_PLAY_DEVICE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "host/session/session_control.h"
#include "tools/kvx-play/options.h"
#include "tools/kvx-play/status_line.h"
#include "tools/kvx-play/terminal_keys.h"

namespace kvx::play {

struct DeviceChoice {
  enum class Kind { kOffline, kWallClock, kSoundServer };
  Kind kind = Kind::kOffline;
  std::string sink;  // for the sound server: empty for its default sink
};

// What the options ask for (see the file comment).
DeviceChoice ChooseDevice(const Options& options);

// What the keys ask of the list of inputs, once the session they ended
// has gone.
enum class ListMove { kNone, kNext, kPrevious, kQuit };

// What the keys act on during one session; everything outlives the keys.
struct KeyTargets {
  host::SessionControl* control = nullptr;
  StatusLine* status = nullptr;
  std::atomic<ListMove>* move = nullptr;
  uint32_t durationMs = 0;  // a seek forward lands no later (0: unknown)
  bool seekable = true;     // false: the arrows only say they cannot seek
  const char* cannotSeek = "the input is a pipe";  // and why
  bool inputIsStdin = false;
  // Called on a key that ends the session: a read that waits for a server
  // ends at once, the session's set-up included (it reads before the
  // session's threads take commands).
  std::function<void()> stopSource;
};

// Starts the keys on the terminal (TerminalKeys::StartOnTerminal), sending
// their commands to the targets' control. False when there is no terminal.
bool StartKeys(TerminalKeys& keys, const KeyTargets& targets);

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_PLAY_DEVICE_H_
