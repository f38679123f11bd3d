// play_device.cc: where kvx-play's audio goes, and its keys.
#include "tools/kvx-play/play_device.h"

#include <unistd.h>

#include <string>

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

bool StartKeys(TerminalKeys& keys, const KeyTargets& targets) {
  // The paused state is the keys' own: only they pause a session for as
  // long as the listener wants (the key thread alone touches it).
  return keys.StartOnTerminal(targets.inputIsStdin, [t = targets, paused = false](PlayerKey key) mutable {
    using Kind = host::SessionCommand::Kind;
    auto endSession = [&t](ListMove move) {
      t.move->store(move);
      t.control->Send({Kind::kStop});
      if (t.stopSource) t.stopSource();
    };
    switch (key) {
      case PlayerKey::kPauseResume:
        paused = !paused;
        t.control->Send({Kind::kPauseResume});
        t.status->SetPaused(paused);
        break;
      case PlayerKey::kBack:
      case PlayerKey::kForward:
        if (!t.seekable) {
          // A pipe is read once, in order, and so is a live stream or one
          // from a server without Range: the keys say so and it plays on.
          t.status->Note(std::string("cannot seek: ") + t.cannotSeek);
        } else if (key == PlayerKey::kBack) {
          t.control->Send({Kind::kSeekBy, -kKeySeekMs});
        } else {
          t.control->Send({Kind::kSeekBy, kKeySeekMs, t.durationMs});
        }
        break;
      case PlayerKey::kNext: endSession(ListMove::kNext); break;
      case PlayerKey::kPrevious: endSession(ListMove::kPrevious); break;
      case PlayerKey::kQuit: endSession(ListMove::kQuit); break;
    }
  });
}

}  // namespace kvx::play
