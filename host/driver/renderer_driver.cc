// renderer_driver.cc: a host's calls on one renderer.
#include "host/driver/renderer_driver.h"

#include <utility>

#include "host/driver/host_timing.h"

namespace kvx {
namespace host {
namespace {

using Kind = RendererCall::Kind;

// ResultName may answer null for a code it does not know, and a std::string must not be built from
// a null pointer, hence the fallback text.
std::string Named(Result rc) {
  const char* name = ResultName(rc);
  return name != nullptr ? name : "an unknown result";
}

}  // namespace

const char* CallName(Kind kind) {
  switch (kind) {
    case Kind::kAttachHost: return "AttachHost";
    case Kind::kOpenStream: return "OpenStream";
    case Kind::kOnStreamHeader: return "OnStreamHeader";
    case Kind::kOnBuffering: return "OnBuffering";
    case Kind::kOnStreamPacket: return "OnStreamPacket";
    case Kind::kOnPlaybackBegin: return "OnPlaybackBegin";
    case Kind::kOnTimeSync: return "OnTimeSync";
    case Kind::kOnSeekBegin: return "OnSeekBegin";
    case Kind::kOnSeekEnd: return "OnSeekEnd";
    case Kind::kOnPause: return "OnPause";
    case Kind::kOnPacketsEnd: return "OnPacketsEnd";
    case Kind::kCloseStream: return "CloseStream";
    case Kind::kInitStatistics: return "InitStatistics";
    case Kind::kRefreshStatistics: return "RefreshStatistics";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler
  // that checks enum switches can point out a Kind added without a name.
  return "?";
}

// `call` is only the record for the observer; `make` does the work, and its result is passed on
// unchanged. Without an observer just `make` runs.
template <class Fn>
Result RendererDriver::Call(RendererCall call, Fn&& make) {
  if (observer_ != nullptr) observer_->Entering(call);
  const Result rc = make();
  if (observer_ != nullptr) observer_->Left(call, rc);
  return rc;
}

Result RendererDriver::Take(ComRef<IUnknown> renderer, std::string* error) {
  // Whatever an earlier Take left goes first, so a failed Take leaves the driver empty. Release
  // makes no CloseStream call, so a stream still open needs Close before this.
  Release();
  if (!renderer) {
    *error = "no renderer to play through";
    return kInvalidArg;
  }
  unknown_ = std::move(renderer);
  plugin_ = QueryAs<IPlugin>(unknown_.Get(), kIidPlugin);
  renderer_ = QueryAs<IRenderer>(unknown_.Get(), kIidRenderer);
  if (!plugin_ || !renderer_) {
    Release();
    *error = "the renderer does not answer IPlugin and IRenderer";
    return kNoInterface;
  }
  return kOk;
}

Result RendererDriver::Attach(HostContext& context, uint64_t nowMs, std::string* error) {
  if (!plugin_) return kWrongState;
  Result rc = Call({Kind::kAttachHost}, [&] { return plugin_->AttachHost(&context); });
  if (Failed(rc)) {
    *error = "AttachHost failed: " + Named(rc);
    return rc;
  }
  // Statistics start with the renderer, before the stream header: the
  // renderer first names its own codec, the stream's decoder then replaces
  // that. A host without a registry (or one withholding it) keeps none.
  if (QueryAs<IRegistry>(&context, kIidRegistry)) {
    // Start calls InitStatistics itself and the node id is known only afterwards, so the observer
    // is handed the finished result. A failure here does not fail Attach: the renderer then plays
    // without statistics.
    rc = statistics_.Start(unknown_.Get(), context.registry(), nowMs);
    Call({Kind::kInitStatistics, statistics_.nodeId()}, [rc] { return rc; });
  }
  return kOk;
}

Result RendererDriver::Open(IMediaStream* stream, IUnknown* player, IValues& header,
                            std::string* error) {
  if (!renderer_) return kWrongState;
  Result rc = Call({Kind::kOpenStream}, [&] { return renderer_->OpenStream(stream, player); });
  if (Failed(rc)) {
    *error = "OpenStream failed: " + Named(rc);
    return rc;
  }
  // Set before the header goes out, so that a renderer that refuses the header still gets its
  // CloseStream from Close.
  opened_ = true;
  rc = Call({Kind::kOnStreamHeader}, [&] { return renderer_->OnStreamHeader(&header); });
  if (Failed(rc)) {
    *error = "the renderer refused the stream header: " + Named(rc);
    return rc;
  }
  // The renderer writes its effective preroll back into the header.
  uint32_t preroll = 0;
  preroll_ = Succeeded(header.GetUInt32Property("Preroll", &preroll)) ? preroll : 0;
  return kOk;
}

// The stream calls from here to PacketsEnd do not test renderer_: they need a Take that succeeded.
Result RendererDriver::Buffering() {
  return Call({Kind::kOnBuffering}, [&] { return renderer_->OnBuffering(0, 0); });
}

Result RendererDriver::PlaybackBegin(uint32_t time) {
  return Call({Kind::kOnPlaybackBegin, time}, [&] { return renderer_->OnPlaybackBegin(time); });
}

// `time` and `lost` go only into the observer's record; the renderer gets the packet and a 0. A
// packet lost at 1200 is recorded as first 1200, second 1.
Result RendererDriver::Deliver(Packet& packet, uint32_t time, bool lost) {
  return Call({Kind::kOnStreamPacket, time, lost ? 1u : 0u},
              [&] { return renderer_->OnStreamPacket(&packet, 0); });
}

Result RendererDriver::TimeSync(uint32_t time) {
  return Call({Kind::kOnTimeSync, time}, [&] { return renderer_->OnTimeSync(time); });
}

Result RendererDriver::SeekBegin(uint32_t now, uint32_t target) {
  return Call({Kind::kOnSeekBegin, now, target},
              [&] { return renderer_->OnSeekBegin(now, target); });
}

Result RendererDriver::SeekEnd(uint32_t now, uint32_t target) {
  return Call({Kind::kOnSeekEnd, now, target}, [&] { return renderer_->OnSeekEnd(now, target); });
}

Result RendererDriver::Pause(uint32_t time) {
  return Call({Kind::kOnPause, time}, [&] { return renderer_->OnPause(time); });
}

Result RendererDriver::PacketsEnd() {
  return Call({Kind::kOnPacketsEnd}, [&] { return renderer_->OnPacketsEnd(); });
}

// Tick answers kOk both when nothing was due and when a refresh went well, so the refresh count
// tells the two apart. With a refresh due at 1500 and an interval of 1000, a tick at 3700 makes
// one refresh and sets the next for 4500.
bool RendererDriver::TickStatistics(uint64_t nowMs) {
  const uint32_t refreshes = statistics_.refreshCount();
  const Result rc = statistics_.Tick(nowMs);
  if (statistics_.refreshCount() == refreshes) return false;
  Call({Kind::kRefreshStatistics}, [rc] { return rc; });
  return true;
}

// Goes past the schedule: neither its count nor its next due time changes. Node id 0 means that no
// statistics were started.
void RendererDriver::RefreshStatistics() {
  if (statistics_.nodeId() == 0 || !unknown_) return;
  if (ComRef<IStatistics> stats = QueryAs<IStatistics>(unknown_.Get(), kIidStatistics)) {
    Call({Kind::kRefreshStatistics}, [&] { return stats->RefreshStatistics(); });
  }
}

// Clearing opened_ makes a second Close do nothing. The result of CloseStream is dropped.
void RendererDriver::Close() {
  if (opened_ && renderer_) Call({Kind::kCloseStream}, [&] { return renderer_->CloseStream(); });
  opened_ = false;
}

// unknown_ goes last, after the references taken from it. Calling this again is harmless, as Take
// and the destructor do.
void RendererDriver::Release() {
  statistics_.Stop();
  plugin_.Reset();
  renderer_.Reset();
  unknown_.Reset();
  opened_ = false;
  preroll_ = 0;
}

}  // namespace host
}  // namespace kvx
