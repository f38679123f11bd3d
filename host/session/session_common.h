// session_common.h: what the two sessions share, the one on the virtual
// clock (host/session/session_driver.h) and the threaded one
// (host/session/threaded_session.h): how the devices play on the session's clock
// and how their record goes into the session's result.
#ifndef KVX_HOST_SESSION_SESSION_COMMON_H_
#define KVX_HOST_SESSION_SESSION_COMMON_H_

#include <cstdint>
#include <vector>

#include <string>

#include "host/device/audio_player.h"
#include "host/device/audio_stream.h"
#include "host/objects/host_context.h"
#include "host/objects/media_stream.h"
#include "host/session/session_options.h"
#include "host/session/session_result.h"
#include "host/source/stream_source.h"
#include "host/objects/values.h"
#include "plugin/module/com_ref.h"

namespace kvx {
namespace host {

// A source reading ahead keeps this much more than the preroll delivered.
constexpr uint32_t kDefaultExtraLeadMs = 1000;

// The audio stream features and the stream set-up a session's options ask
// for, shared by the session driver and the threaded session: the features
// for the player, and, for each new stream (the index-th the renderer
// opened), its clock start and its recording sink.
AudioStreamFeatures StreamFeatures(const SessionOptions& options);
void SetUpStream(const SessionOptions& options, AudioStream& stream, size_t index,
                 uint64_t clockStartMs);

// Plays every device of `streams` (the player's, oldest first) `ms`
// further. The renderer writes only to the newest: an older one plays out
// what it still holds and then stops, rather than underrun for ever; so
// does the newest once the packets have ended. Call it with no host lock
// held: the devices notify the renderer from here.
void PlayDevices(const std::vector<ComRef<AudioStream>>& streams, uint32_t ms,
                 bool packetsEnded);

// The reason to end a session whose devices have played `playedMs` in all,
// when that is beyond options.maxPlayedMs; empty while it is not.
std::string PlayBoundReached(const SessionOptions& options, uint64_t playedMs);

// Adds each device's recording and record to `result`, with the totals.
// The host side of one session and the renderer's two faces it calls.
struct SessionHost {
  ComRef<IPlugin> plugin;
  ComRef<IRenderer> renderer;
  ComRef<Values> header;         // the source's, which the renderer writes back into
  ComRef<HostContext> context;   // the options' own, or a fresh one
  ComRef<AudioPlayer> player;    // makes streams with the options' features
  ComRef<MediaStream> mediaStream;
};

// Fills `host` for a session of `renderer` on `source`; a failure with the
// one-line cause in `error`. The caller installs its own stream hook and
// rebuffer listener, which differ between the virtual and the threaded
// session.
[[nodiscard]] Result MakeSessionHost(IUnknown* renderer, StreamSource& source,
                                     const SessionOptions& options, SessionHost* host,
                                     std::string* error);

void CollectRecordings(const std::vector<ComRef<AudioStream>>& streams, SessionResult& result);

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SESSION_SESSION_COMMON_H_
