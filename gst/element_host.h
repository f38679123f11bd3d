// element_host.h: ElementHost, the renderer's host inside the GStreamer
// element, with nothing of GStreamer in it: it loads wmarender.so with the
// project's loader, gives it the host objects (buffers, property sets, the
// registry, error messages, library directories) and the element's own
// audio player, and turns the element's input into the renderer's calls:
//
//   element                       renderer
//   Load                          KVXCreateInstance, AttachHost, InitStatistics
//   Open (the sink caps)          OpenStream, OnStreamHeader, OnBuffering (a
//                                 renderer serves one stream: new caps get
//                                 a new renderer)
//   Packet (one input buffer)     OnStreamPacket; before it a lost-packet
//                                 notice when the timestamps jump, or, after
//                                 a Flush or the end, OnSeekBegin/OnSeekEnd
//                                 to the packet's time
//   (the clock, from the input)   OnPlaybackBegin, OnTimeSync every time-sync interval,
//                                 the stream's OnDryNotification
//   Flush                         the next packet seeks
//   EndOfPackets (drain, EOS)     OnPacketsEnd, then the clock runs on
//                                 until everything written has gone out
//   Close, Unload                 CloseStream, the last Release, CanUnload2
//
// The renderer is driven as every host drives it (host/driver/): the
// set-up order, the calls, the rebuffer follow-up and the timing
// (host/driver/host_timing.h) are the renderer driver's.
//
// The clock: the play position follows the input's timestamps, a lead
// behind the newest (the renderer's preroll plus the host's extra lead, as
// a source reading ahead keeps it), and moves in the host's clock steps. Keeping real time is
// the job of the sink downstream: the element only has to give the
// renderer the time syncs and dry notifications a device would.
//
// The renderer's audio streams are the host's (host/device/audio_stream.h),
// made by the host's audio player, each on an ElementDevice
// (gst/element_device.h). What the renderer writes waits in the devices
// until the element takes it (PendingOutput); what it reports goes to the
// ReportSink.
//
// With a trace started (StartTrace), what the host and the renderer do goes
// to the trace file as it happens (gst/element_trace.h): the renderer's
// calls, the buffering, rebuffers and seeks, the streams' writes and dry
// notices, lost packets, damaged blocks, the counters.
//
// One owner (the element), one thread at a time: the element calls from its
// streaming thread, and from the state-change thread only once streaming
// has stopped.
#ifndef KVX_GST_ELEMENT_HOST_H_
#define KVX_GST_ELEMENT_HOST_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "contract/com_ref.h"
#include "gst/element_device.h"
#include "gst/element_trace.h"
#include "gst/wma_stream_info.h"
#include "host/device/audio_player.h"
#include "host/driver/host_timing.h"
#include "host/driver/rebuffer_follower.h"
#include "host/driver/renderer_driver.h"
#include "host/loader/plugin_loader.h"
#include "host/objects/host_context.h"
#include "host/objects/media_stream.h"
#include "host/objects/values.h"

namespace kvx {
namespace gst {

struct LibraryDirs {
  std::string plugins;  // where wmarender.so is, DT_Plugins
  std::string codecs;   // where wma9.so is, DT_Codecs
};

// What happened, for the element's debug output and the tests.
struct HostCounts {
  uint32_t packets = 0;
  uint32_t lostNotices = 0;
  uint32_t seeks = 0;
  uint32_t timeSyncs = 0;
  uint32_t dryNotifications = 0;
  uint32_t refusals = 0;  // writes the streams refused (the renderer repairs them)
  uint32_t rebuffers = 0;
  uint32_t streams = 0;  // audio streams the renderer opened
};

// Output of one audio stream waiting to go out.
struct StreamOutput {
  size_t stream;  // counts the renderer's audio streams from 0: a new one is a new format
  PcmFormat format;
  ElementDevice* device;  // holds it: PendingBytes, TakePending
};

class ElementHost {
 public:
  // Receives every report the renderer and its decoder send to the host's
  // error messages (the debug texts among them), on the reporting thread.
  using ReportSink = std::function<void(uint32_t level, const std::string& text)>;

  explicit ElementHost(ReportSink reports = {});
  ~ElementHost();
  ElementHost(const ElementHost&) = delete;
  ElementHost& operator=(const ElementHost&) = delete;

  // Loads DIRS.plugins/wmarender.so, hands it both directories, makes the
  // renderer and attaches it. A failure with a one-line reason naming the
  // path searched.
  [[nodiscard]] Result Load(const LibraryDirs& dirs, std::string* error);
  // As Load, with renderers `maker` makes (a test's) in place of the
  // library's; `name` names the maker in the reasons.
  using RendererMaker = std::function<Result(IUnknown** renderer)>;
  [[nodiscard]] Result Use(RendererMaker maker, const std::string& name, std::string* error);
  bool loaded() const { return driver_.renderer() != nullptr; }

  // Opens a stream with the header built from `info` (closing the one
  // before). A failure with the renderer's reason: the missing decoder
  // library and the directory searched, or the refused header.
  [[nodiscard]] Result Open(const WmaStreamInfo& info, std::string* error);
  bool opened() const { return opened_; }

  // One input packet: its payload (codec blocks, block alignment bytes
  // each) and its time; without a time it is taken to follow the one
  // before. `durationMs`, when known, says where the next one is expected.
  [[nodiscard]] Result Packet(std::optional<uint64_t> timeMs, std::optional<uint64_t> durationMs,
                              const uint8_t* data, size_t size);
  // The input was flushed (a seek): the next packet moves the renderer to
  // its time.
  void Flush();
  // No packets will follow (drain, EOS): the renderer writes out what it
  // holds. A later packet starts again at its own time.
  void EndOfPackets();

  // CloseStream and the player's streams let go; the renderer stays.
  void Close();
  // Everything let go, the library unloaded when it allows.
  void Unload();

  // What the renderer publishes: its codec name (empty before it names
  // one), and the stream's bit rate from the caps.
  std::string CodecName() const;
  uint32_t bitRate() const { return bitRate_; }
  HostCounts Counts() const;
  // The codec blocks the decoder dropped as damaged since the last call (it
  // reports each; the renderer goes on without it).
  uint32_t TakeGlitches();
  // What the renderer wrote and the element has not taken yet, oldest
  // stream first; only streams that have some. Valid until the next call
  // into the host.
  std::vector<StreamOutput> PendingOutput() const;
  // Lets all of it go unwritten (a flush).
  void DiscardOutput();

  // The trace of everything from here on in a new file at `path`, its
  // process named `name`; false with `*error` naming the path and the
  // cause.
  [[nodiscard]] bool StartTrace(const std::string& path, const std::string& name,
                                std::string* error);
  // Ends the trace (after Unload, so that it holds the close); false with
  // `*error` when it could not be written in full.
  [[nodiscard]] bool FinishTrace(std::string* error) { return trace_.Finish(error); }
  // The trace's first write error so far; empty while none.
  std::string TraceError() const { return trace_.Error(); }

 private:
  Result Deliver(uint64_t timeMs, const uint8_t* data, size_t size, bool lost);
  void Restart(uint64_t timeMs);
  void NoticeGap(uint64_t timeMs);
  // Runs the clock up to `targetMs` in steps.
  void AdvanceTo(uint64_t targetMs);
  void Step(uint64_t toMs);
  void TimeSync();
  void FollowRebuffer();
  // The newest stream the player made (the one the renderer writes to), or
  // empty.
  ComRef<host::AudioStream> CurrentStream() const;
  // Where the current stream's written audio ends, in ms; 0 when it has
  // none.
  uint64_t CurrentWriteEndMs() const;
  // The renderer's reason; `textsBefore` debug texts came before the call.
  std::string ExplainHeaderFailure(Result rc, size_t textsBefore) const;
  // A new renderer (and host context) in place of the one before.
  Result MakeRenderer(std::string* error);
  void ReleaseRenderer();

  const ReportSink reports_;
  host::PluginLoader loader_;
  LibraryDirs dirs_;
  RendererMaker maker_;  // the loader's, or a test's
  std::string name_;     // the maker's, for the reasons
  ElementTrace trace_;   // before the driver, which tells it of each call
  std::string traceName_;
  host::RendererDriver driver_{&trace_};
  ComRef<host::HostContext> context_;
  ComRef<host::AudioPlayer> player_;  // its streams play on ElementDevices
  ComRef<host::MediaStream> mediaStream_;
  ComRef<host::Values> header_;
  // The renderer's rebuffer; its reports arrive inside calls this thread
  // makes, so nothing guards it.
  host::RebufferFollower rebuffer_;
  // While set, the error messages keep every report (the header's reasons);
  // otherwise only the glitches, until TakeGlitches: the debug texts of a
  // long stream would otherwise pile up.
  bool keepAllReports_ = false;
  uint32_t bitRate_ = 0;
  uint16_t blockAlign_ = 0;

  bool opened_ = false;          // OpenStream succeeded: CloseStream is due
  bool served_ = false;          // the renderer has had a stream: the next needs a new one
  bool started_ = false;         // a packet arrived since Open
  bool restartPending_ = false;  // a flush or the end came: the next packet seeks
  bool begun_ = false;           // OnPlaybackBegin was sent
  bool packetsEnded_ = false;
  uint64_t startMs_ = 0;         // where the time line started (first packet, or seek)
  uint64_t positionMs_ = 0;      // the play position
  uint64_t nextSyncMs_ = 0;      // the play position of the next OnTimeSync
  uint64_t nextStatisticsMs_ = 0;
  uint32_t leadMs_ = host::kHostTiming.extraLeadMs;
  uint8_t sequence_ = 0;         // the next packet's 4-bit sequence number
  // Gap detection: the last packet's time, where the next is expected (when
  // the input gave a duration), and the shortest spacing seen.
  std::optional<uint64_t> lastTimeMs_;
  std::optional<uint64_t> expectedNextMs_;
  std::optional<uint64_t> spacingMs_;
  HostCounts counts_;
  // Audio streams the players before this one made: the trace numbers the
  // element's streams from its start.
  size_t streamsBefore_ = 0;
};

}  // namespace gst
}  // namespace kvx

#endif  // KVX_GST_ELEMENT_HOST_H_
