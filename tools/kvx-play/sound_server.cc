// sound_server.cc: loading the sound-server module and connecting through it.
#include "tools/kvx-play/sound_server.h"

#include <dlfcn.h>

#include <new>

namespace kvx::play {
namespace {

// The module's functions; null with the reason when it cannot be loaded.
// Loaded once: a second connection finds it in place.
const SoundServerFunctions* LoadModule(const std::string& module, std::string* error) {
  void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    *error = "cannot load the sound-server module: " + std::string(why != nullptr ? why : module);
    return nullptr;
  }
  auto entry = reinterpret_cast<SoundServerEntry>(dlsym(library, kSoundServerEntry));
  const SoundServerFunctions* functions = entry != nullptr ? entry() : nullptr;
  // The size is compared before any function in the table is called, since a table of another size
  // would not have the layout this program expects.
  if (functions == nullptr || functions->size != sizeof(SoundServerFunctions)) {
    *error = module + " is not the sound-server module of this kvx-play";
    dlclose(library);
    return nullptr;
  }
  // The library stays open on success: the server object calls through this table until its
  // destructor, and closing the module could unmap the code behind it.
  return functions;
}

}  // namespace

std::unique_ptr<SoundServer> SoundServer::Connect(const std::string& module,
                                                  const std::string& sink, std::string* error) {
  // Whichever step fails, the load or the connection, leaves its reason here; connect is not
  // called without a table.
  std::string why;
  const SoundServerFunctions* functions = LoadModule(module, &why);
  SoundServerOutput* output = functions != nullptr ? functions->connect(sink, &why) : nullptr;
  if (output == nullptr) {
    *error = why + "; -o FILE.wav renders to a file instead";
    return nullptr;
  }
  std::unique_ptr<SoundServer> server(new (std::nothrow) SoundServer(functions, output));
  // No object owns the output when the allocation fails, so no destructor will release it and it
  // is destroyed by hand.
  if (!server) {
    functions->destroy(output);
    *error = "out of memory";
  }
  return server;
}

SoundServer::~SoundServer() { functions_->destroy(output_); }

host::SessionResult SoundServer::Play(host::PluginLoader& loader, host::StreamSource& source,
                                      const host::SessionOptions& options) {
  return functions_->play(output_, loader, source, options);
}

// Render asks this after a failed Play and, when the text is empty, explains the failure from the
// session's result.
std::string SoundServer::Failure() { return functions_->failure(output_); }

}  // namespace kvx::play
