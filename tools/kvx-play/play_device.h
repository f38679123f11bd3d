// play_device.h: where kvx-play's audio goes. Without -o it plays through
// the sound server in real time (--device pulse[:SINK], the default) or in
// real time to nothing (--device null); with -o it renders offline on the
// virtual clock (or, with --realtime, on the wall clock), as the WAV is
// all that is wanted. --realtime without -o plays through the sound server,
// as the default does: it never plays to nothing unasked. And while it plays in real time on a terminal, the
// keys that control it.
#ifndef KVX_TOOLS_KVX_PLAY_PLAY_DEVICE_H_
#define KVX_TOOLS_KVX_PLAY_PLAY_DEVICE_H_

#include <cstdint>
#include <string>

#include "host/session/session_control.h"
#include "tools/kvx-play/options.h"
#include "tools/kvx-play/terminal_keys.h"

namespace kvx::play {

struct DeviceChoice {
  enum class Kind { kOffline, kWallClock, kSoundServer };
  Kind kind = Kind::kOffline;
  std::string sink;  // for the sound server: empty for its default sink
};

// What the options ask for (see the file comment).
DeviceChoice ChooseDevice(const Options& options);

// Starts the keys on standard input when it is a terminal, sending their
// commands to `control`; a seek forward lands no later than `durationMs`
// (0: unknown). False when standard input is no terminal.
bool StartKeys(TerminalKeys& keys, host::SessionControl& control, uint32_t durationMs);

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_PLAY_DEVICE_H_
