// play_device.cc: where kvx-play's audio goes, and its keys.
#include "tools/kvx-play/play_device.h"

#include <unistd.h>

namespace kvx::play {
namespace {

// How far the arrow keys seek.
constexpr int64_t kKeySeekMs = 10000;

}  // namespace

DeviceChoice ChooseDevice(const Options& options) {
  DeviceChoice choice;
  if (options.device.empty()) {
    // Without -o the sound server plays, in real time whether --realtime
    // says so or not; with -o, --realtime renders on the wall clock.
    choice.kind = options.output.empty() ? DeviceChoice::Kind::kSoundServer
                  : options.realtime     ? DeviceChoice::Kind::kWallClock
                                         : DeviceChoice::Kind::kOffline;
  } else if (options.device == "null") {
    choice.kind = DeviceChoice::Kind::kWallClock;
  } else {
    choice.kind = DeviceChoice::Kind::kSoundServer;
    if (options.device.size() > 6) choice.sink = options.device.substr(6);  // "pulse:SINK"
  }
  return choice;
}

bool StartKeys(TerminalKeys& keys, host::SessionControl& control, uint32_t durationMs) {
  return keys.Start(STDIN_FILENO, [&control, durationMs](PlayerKey key) {
    using Kind = host::SessionCommand::Kind;
    switch (key) {
      case PlayerKey::kPauseResume: control.Send({Kind::kPauseResume}); break;
      case PlayerKey::kBack: control.Send({Kind::kSeekBy, -kKeySeekMs}); break;
      case PlayerKey::kForward: control.Send({Kind::kSeekBy, kKeySeekMs, durationMs}); break;
      case PlayerKey::kQuit: control.Send({Kind::kStop}); break;
    }
  });
}

}  // namespace kvx::play
