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
    // --realtime is the simulated device on the wall clock, as it always was.
    choice.kind = options.realtime           ? DeviceChoice::Kind::kWallClock
                  : !options.output.empty() ? DeviceChoice::Kind::kOffline
                                            : DeviceChoice::Kind::kSoundServer;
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
