// play_device.h: where kvx-play's audio goes. Without -o it plays through
// the sound server in real time (--device pulse[:SINK], the default) or in
// real time to nothing (--device null); with -o it renders offline on the
// virtual clock (or, with --realtime, on the wall clock), as the WAV is
// all that is wanted. And while it plays in real time on a terminal, the
// keys that control it.
#ifndef KVX_TOOLS_KVX_PLAY_PLAY_DEVICE_H_
#define KVX_TOOLS_KVX_PLAY_PLAY_DEVICE_H_

#include <memory>
#include <string>

#include "host/device/pulse_output.h"
#include "host/loader/plugin_loader.h"
#include "host/session/session_control.h"
#include "host/session/session_options.h"
#include "host/session/session_result.h"
#include "host/source/stream_source.h"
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

// Connects to the sound server for `choice`; null with the one line to
// print (naming the server tried, and -o as the way to a file instead).
std::unique_ptr<host::PulseOutput> ConnectSoundServer(const DeviceChoice& choice,
                                                      std::string* error);

// Plays `source` through a renderer of `loader`'s plug-in on `output`, on
// the server's clock.
host::SessionResult PlayOnSoundServer(host::PluginLoader& loader, host::StreamSource& source,
                                      host::SessionOptions options, host::PulseOutput& output);

// Starts the keys on standard input when it is a terminal, sending their
// commands to `control`; a seek forward lands no later than `durationMs`
// (0: unknown). False when standard input is no terminal.
bool StartKeys(TerminalKeys& keys, host::SessionControl& control, uint32_t durationMs);

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_PLAY_DEVICE_H_
