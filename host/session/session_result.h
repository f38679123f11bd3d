// session_result.h: SessionResult, what one session of a renderer did:
// how it ended, the calls it made on the renderer (SessionCall), what each
// audio stream played and recorded (StreamRecording), the statistics, and
// whether everything the host made was let go. Every session gives the same
// result: the one on the virtual clock (session_driver.h) and the threaded
// one on the wall clock (threaded_session.h). A value type, filled by the
// session and handed to the caller when it returns.
#ifndef KVX_HOST_SESSION_SESSION_RESULT_H_
#define KVX_HOST_SESSION_SESSION_RESULT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contract/result.h"
#include "host/device/audio_stream.h"
#include "host/device/loopback_recorder.h"
#include "host/driver/renderer_driver.h"
#include "host/objects/media_stream.h"
#include "host/objects/registry.h"

namespace kvx {
namespace host {

// One call the session made on the renderer.
struct SessionCall {
  using Kind = RendererCall::Kind;
  Kind kind;
  uint32_t first;   // as RendererCall's
  uint32_t second;  // as RendererCall's
  Result result;
  uint64_t elapsedMs;   // the session clock when it was made
  uint64_t positionMs;  // the play position then
};

// What one audio stream (one device) did in the session.
struct StreamRecording {
  std::optional<PcmFormat> format;  // none when Init never succeeded
  // The recording: interleaved 16-bit samples from `startFrame` of the
  // stream's time line, in play order; `jumps` mark where a seek moved it.
  std::vector<int16_t> samples;
  int64_t startFrame = 0;
  std::vector<RecordingJump> jumps;
  std::vector<WriteRecord> writes;
  std::vector<UnderrunRecord> underruns;
  std::vector<DryRecord> dryNotifications;
  DeviceCounts counts;
};

struct SessionResult {
  // kOk when the stream played to its end; otherwise the failure that ended
  // it, with `error` naming the cause in one line.
  Result result = kOk;
  std::string error;

  // Totals over every stream: buffer writes placed and refused, underruns
  // and their silence, rounds of dry notifications.
  uint32_t writes = 0;
  uint32_t refusals = 0;
  uint32_t underruns = 0;
  uint64_t underrunMs = 0;
  uint32_t dryNotifications = 0;
  std::vector<RebufferReport> rebuffers;
  // Session clock ms the renderer rebuffered, all its rebuffers together.
  uint64_t rebufferMs = 0;
  // One per audio stream the renderer opened, in order (a format change
  // opens a second one).
  std::vector<StreamRecording> streams;

  // The renderer's statistics as the registry held them at the end of the
  // stream, after a last refresh and before the renderer went (it removes
  // what it published when it goes).
  std::vector<RegistryEntry> statistics;

  uint32_t packetsDelivered = 0;
  uint32_t packetsLost = 0;
  uint32_t timeSyncs = 0;
  uint32_t statisticsRefreshes = 0;
  uint64_t endPositionMs = 0;  // the play position at the end
  uint64_t elapsedMs = 0;      // the session clock at the end
  std::vector<SessionCall> calls;

  // Whether the host's census was back where it started once the session
  // let everything go; what lives otherwise.
  bool allReleased = false;
  std::string leftovers;
  // For a loaded plug-in: CanUnload2 after the last Release, and whether
  // the library was unloaded.
  std::optional<Result> canUnload;
  bool unloaded = false;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SESSION_SESSION_RESULT_H_
