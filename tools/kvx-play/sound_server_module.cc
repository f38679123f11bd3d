// sound_server_module.cc: the sound-server module's functions: the output
// to the server (host/device/pulse_output.h) and a session on its clock.
#include "tools/kvx-play/sound_server_module.h"

#include <memory>
#include <new>
#include <utility>

#include "host/device/pulse_output.h"
#include "host/session/pulse_clock.h"
#include "host/session/session_core.h"

namespace kvx::play {

// Puts one sound-server output behind a table of plain functions that the player reaches through a
// single exported entry point. Connect hands out a heap-allocated handle, Play and Failure borrow
// it, and Destroy deletes it, so the handle is both made and freed by the module's own code.
struct SoundServerOutput {
  std::unique_ptr<host::PulseOutput> output;
};

namespace {

SoundServerOutput* Connect(const std::string& sink, std::string* error) {
  host::PulseOutputOptions options;
  options.sink = sink;
  options.clientName = "kvx-play";
  std::unique_ptr<host::PulseOutput> output = host::PulseOutput::Connect(options, error);
  if (!output) return nullptr;
  SoundServerOutput* made = new (std::nothrow) SoundServerOutput{std::move(output)};
  if (made == nullptr) *error = "out of memory for the sound server's output";
  return made;
}

host::SessionResult Play(SoundServerOutput* made, host::PluginLoader& loader,
                         host::StreamSource& source, host::SessionOptions options) {
  host::PulseOutput& output = *made->output;
  // `options` is this call's own copy, so the caller's keeps its device maker. The lambda holds
  // the output by reference: the handle must not be destroyed before the session has ended.
  options.deviceMaker = [&output] { return output.MakeDevice(); };
  return host::SessionCore::PlayLoaded(loader, [&](ComRef<IUnknown> renderer) {
    host::SessionResult result;
    host::PulseClock clock(output, options.serverSilenceLimitMs);
    host::SessionCore core(options, clock, source, result);
    core.Play(std::move(renderer));
    return result;
  });
}

std::string Failure(SoundServerOutput* made) { return made->output->Failure(); }

void Destroy(SoundServerOutput* made) { delete made; }

// The entries are matched to the struct's fields by position, so a reordering there needs the same
// one here.
constexpr SoundServerFunctions kFunctions{sizeof(SoundServerFunctions), Connect, Play, Failure,
                                          Destroy};

}  // namespace
}  // namespace kvx::play

extern "C" __attribute__((visibility("default"))) const kvx::play::SoundServerFunctions*
KvxPlaySoundServer() {
  return &kvx::play::kFunctions;
}
