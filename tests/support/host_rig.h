// host_rig.h: the host side that the sessions built by hand (the fault and
// fuzz sessions, the engine tests' fixture, the soak test, the benchmarks)
// set up alike, so that each says only what it does differently:
//   - RendererFaces: a renderer's interfaces from its IUnknown, let go
//     together, with what the renderer's last Release answered;
//   - HostRig: the host context, the audio player and the stream object a
//     renderer opens its stream on, AttachHost and OpenStream, and the end
//     in the one order that frees everything (below);
//   - CensusMark: whether the host's census is back where it was.
// Header-only, so that the fuzz targets use it without the test libraries.
// Not thread-safe: one session's thread uses it.
#ifndef KVX_TESTS_SUPPORT_HOST_RIG_H_
#define KVX_TESTS_SUPPORT_HOST_RIG_H_

#include <cstdint>
#include <string>
#include <utility>

#include "contract/com_ref.h"
#include "contract/iid.h"
#include "contract/interfaces.h"
#include "host/com/accounting.h"
#include "host/device/audio_player.h"
#include "host/device/audio_stream.h"
#include "host/objects/host_context.h"
#include "host/objects/media_stream.h"

namespace kvx {
namespace testing_support {

// A renderer's interfaces. The renderer lives while any of them is held.
struct RendererFaces {
  ComRef<IUnknown> unknown;
  ComRef<IPlugin> plugin;
  ComRef<IRenderer> renderer;
  ComRef<IUnderflowNotification> sink;
  ComRef<IStatistics> statistics;

  // Takes over `from` and asks it for the others; false when it lacks
  // IPlugin or IRenderer (the ones every session calls).
  bool Take(ComRef<IUnknown> from) {
    unknown = std::move(from);
    plugin = QueryAs<IPlugin>(unknown.Get(), kIidPlugin);
    renderer = QueryAs<IRenderer>(unknown.Get(), kIidRenderer);
    sink = QueryAs<IUnderflowNotification>(unknown.Get(), kIidUnderflowNotification);
    statistics = QueryAs<IStatistics>(unknown.Get(), kIidStatistics);
    return plugin && renderer;
  }

  // Lets every interface go, IUnknown last; what that last Release
  // answered (0 when none was held).
  uint32_t Release() {
    plugin.Reset();
    renderer.Reset();
    sink.Reset();
    statistics.Reset();
    if (!unknown) return 0;
    return unknown.Detach()->Release();
  }
};

struct HostRigOptions {
  host::HostFeatures context;          // what the host context offers
  host::AudioStreamFeatures streams;   // the player's streams
  bool offerAudioReport = true;        // the stream object answers IMediaStreamAudio
};

class HostRig {
 public:
  explicit HostRig(const HostRigOptions& options = {})
      : context(host::HostContext::Create(options.context)),
        player(host::AudioPlayer::Create(true, options.streams)),
        mediaStream(host::MediaStream::Create(options.offerAudioReport)) {}

  // All three host objects were made.
  bool ok() const { return context && player && mediaStream; }

  // AttachHost with the rig's context, then OpenStream on `stream` with
  // `player` (nulls are handed on as they are); the first failure, or the
  // result of OpenStream.
  Result Open(const RendererFaces& faces, IMediaStream* stream, IUnknown* by) {
    if (Result rc = faces.plugin->AttachHost(context.Get()); Failed(rc)) return rc;
    return faces.renderer->OpenStream(stream, by);
  }
  Result Open(const RendererFaces& faces) {
    return Open(faces, mediaStream.Get(), player.Get());
  }

  // The end. The player goes first: it keeps its streams, and each stream
  // the renderer's underflow sink, so only then can the renderer's last
  // Release free it. Then `faces` (what that last Release answered is
  // returned), the stream object and the context.
  uint32_t Release(RendererFaces& faces) {
    if (player) {
      player->SetStreamHook({});
      player.Reset();
    }
    const uint32_t last = faces.Release();
    mediaStream.Reset();
    context.Reset();
    return last;
  }

  ComRef<host::HostContext> context;
  ComRef<host::AudioPlayer> player;
  ComRef<host::MediaStream> mediaStream;
};

// The host's census when it was made.
class CensusMark {
 public:
  CensusMark() : start_(host::CurrentCensus()), overReleases_(host::OverReleaseCount()) {}

  // Live objects and references are as they were.
  bool Balanced() const {
    const host::Census now = host::CurrentCensus();
    return now.liveObjects == start_.liveObjects && now.references == start_.references;
  }
  // No host object was released more often than referenced since.
  bool NoOverRelease() const { return host::OverReleaseCount() == overReleases_; }
  // What lives, for a message; empty when balanced.
  std::string Leftovers() const { return Balanced() ? std::string() : host::DescribeLiveObjects(); }

  const host::Census& start() const { return start_; }

 private:
  host::Census start_;
  int32_t overReleases_;
};

}  // namespace testing_support
}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_HOST_RIG_H_
