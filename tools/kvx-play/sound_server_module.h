// sound_server_module.h: what kvx-play's sound-server module (sound-server.so,
// beside the player's plug-in directory) hands the player: its functions,
// through one entry point with C linkage.
//
// The module holds the sound-server device, its clock and their use of
// libpulse; the player loads it only when it plays through the sound server,
// so that rendering to a file never loads libpulse and what it needs. The
// module takes the host (the session, the audio player and streams, the host
// objects) from the player that loads it: they are not linked into it, and
// the player exports them to it.
#ifndef KVX_TOOLS_KVX_PLAY_SOUND_SERVER_MODULE_H_
#define KVX_TOOLS_KVX_PLAY_SOUND_SERVER_MODULE_H_

#include <cstdint>
#include <string>

#include "host/loader/plugin_loader.h"
#include "host/session/session_options.h"
#include "host/session/session_result.h"
#include "host/source/stream_source.h"

namespace kvx::play {

// An output to the sound server made by the module; only the module knows
// what it holds and destroys it.
struct SoundServerOutput;

struct SoundServerFunctions {
  // sizeof(SoundServerFunctions) as the module was built: a player and a
  // module built apart from each other are refused.
  uint32_t size;
  // Connects to the sound server (PULSE_SERVER, else the user's own), on
  // `sink` (empty: the server's default); null with a one-line reason
  // naming the server tried.
  SoundServerOutput* (*connect)(const std::string& sink, std::string* error);
  // Plays `source` through a renderer of `loader`'s plug-in on `output`, on
  // the server's clock.
  host::SessionResult (*play)(SoundServerOutput* output, host::PluginLoader& loader,
                              host::StreamSource& source, host::SessionOptions options);
  // The output's first failure in one line; empty while there is none.
  std::string (*failure)(SoundServerOutput* output);
  // Disconnects and destroys the output.
  void (*destroy)(SoundServerOutput* output);
};

// The module's entry point, by this name.
inline constexpr char kSoundServerEntry[] = "KvxPlaySoundServer";
using SoundServerEntry = const SoundServerFunctions* (*)();

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_SOUND_SERVER_MODULE_H_
