// play_device.cc: where kvx-play's audio goes, and its keys.
#include "tools/kvx-play/play_device.h"

#include <unistd.h>

#include <utility>

#include "host/session/pulse_clock.h"
#include "host/session/session_core.h"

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

std::unique_ptr<host::PulseOutput> ConnectSoundServer(const DeviceChoice& choice,
                                                      std::string* error) {
  host::PulseOutputOptions options;
  options.sink = choice.sink;
  options.clientName = "kvx-play";
  std::string why;
  std::unique_ptr<host::PulseOutput> output = host::PulseOutput::Connect(options, &why);
  if (!output) *error = why + "; -o FILE.wav renders to a file instead";
  return output;
}

host::SessionResult PlayOnSoundServer(host::PluginLoader& loader, host::StreamSource& source,
                                      host::SessionOptions options, host::PulseOutput& output) {
  options.deviceMaker = [&output] { return output.MakeDevice(); };
  return host::SessionCore::PlayLoaded(loader, [&](ComRef<IUnknown> renderer) {
    host::SessionResult result;
    host::PulseClock clock(output);
    host::SessionCore core(options, clock, source, result);
    core.Play(std::move(renderer));
    return result;
  });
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
