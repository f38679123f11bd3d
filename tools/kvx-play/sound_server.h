// sound_server.h: SoundServer, kvx-play's way out to the sound server. It
// loads the sound-server module (sound_server_module.h) the first time the
// player plays through the server, and connects through it: a player that
// renders to a file never loads libpulse.
//
// One owner. The module stays loaded once loaded, until the process ends:
// the server's connection and its threads end with the output, but the
// libraries the module brought in are not made to be unloaded.
#ifndef KVX_TOOLS_KVX_PLAY_SOUND_SERVER_H_
#define KVX_TOOLS_KVX_PLAY_SOUND_SERVER_H_

#include <memory>
#include <string>

#include "host/loader/plugin_loader.h"
#include "host/session/session_options.h"
#include "host/session/session_result.h"
#include "host/source/stream_source.h"
#include "tools/kvx-play/sound_server_module.h"

namespace kvx::play {

class SoundServer {
 public:
  // Loads `module` (a path) and connects to the server on `sink` (empty:
  // its default sink); null with the one line to print.
  static std::unique_ptr<SoundServer> Connect(const std::string& module, const std::string& sink,
                                              std::string* error);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Plays `source` through a renderer of `loader`'s plug-in, on the
  // server's clock.
  host::SessionResult Play(host::PluginLoader& loader, host::StreamSource& source,
                           const host::SessionOptions& options);
  // The first failure of the connection or of a device, in one line; empty
  // while there is none.
  std::string Failure();

 private:
  SoundServer(const SoundServerFunctions* functions, SoundServerOutput* output)
      : functions_(functions), output_(output) {}

  const SoundServerFunctions* const functions_;
  SoundServerOutput* const output_;  // the module's: destroyed through functions_
};

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_SOUND_SERVER_H_
