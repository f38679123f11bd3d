// renderer.h: Renderer, the generic audio renderer the host talks to.
//
// One Renderer serves one stream. The host creates it through the library's
// factory (as a WmaAudioRenderer, which only adds identity and the WMA
// format), attaches it to its host context, opens a stream, hands it the
// stream header, then packets and time-line events, and closes the stream.
//
// Threads. AttachHost, OpenStream, OnStreamHeader and destruction arrive
// before streaming starts or after it ends and take no lock. During
// streaming the host calls from several threads: packets and time syncs from
// its playback threads, seeks and pauses from its control thread, and each
// audio stream calls OnDryNotification from its own thread. The renderer has
// exactly one lock, `lock_`, a recursive mutex; every decode and every write to
// an audio stream happens under it. The audio stream's Write is called with
// the lock held, so the host must not call into the renderer from a thread
// that waits for a lock the device thread holds while it notifies.
//
//   Idle --OnBuffering--> Buffering --OnTimeSync--> Playing <--OnTimeSync-- Paused
//     ^                                     |  ^                          ^
//     |                            OnSeekBegin  OnTimeSync            OnPause
//   CloseStream (from any state)            v  |                          |
//                                         Seeking ------------------------'
//
// `state_` is read in one place: a packet runs the pump when the renderer is
// not Playing. Playing does not mean audio is flowing: time syncs and dry
// notifications pull it.
#ifndef KVX_PLUGIN_RENDERER_RENDERER_H_
#define KVX_PLUGIN_RENDERER_RENDERER_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "contract/com_ref.h"
#include "contract/interfaces.h"
#include "contract/ref_count.h"
#include "plugin/format/audio_format.h"
#include "plugin/format/decoded_block.h"
#include "plugin/format/format_host.h"
#include "plugin/renderer/time_line.h"
#include "plugin/support/mutex.h"

namespace kvx {

class CodecStatistics;

enum class RendererState : uint32_t {
  kIdle = 0,       // after construction and after CloseStream
  kBuffering = 1,  // OnBuffering: packets decode ahead as they arrive
  kPlaying = 2,    // OnTimeSync: time syncs and dry notifications pull audio
  kPaused = 3,     // OnPause
  kSeeking = 4,    // OnSeekBegin: packets are dropped until OnSeekEnd
};

class Renderer : public RefCounted<IPlugin, IRenderer, IStatistics, IInterruptSafety,
                                   IUnderflowNotification>,
                 public FormatHost {
 public:
  Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // IUnknown
  Result QueryInterface(const Iid& iid, void** out) override;

  // IPlugin
  Result DescribePlugin(uint32_t* multiInstance, const char** description,
                        const char** legalNotice, const char** moreInfoUrl,
                        uint32_t* version) override;
  Result AttachHost(IUnknown* context) override;

  // Hook run before every write to the audio stream; a failure aborts the write.
  virtual Result BeforeWrite();

  // IRenderer
  Result DescribeRenderer(const char* const** mimeTypes, uint32_t* granularity) override;
  Result OpenStream(IMediaStream* stream, IUnknown* player) override;
  Result CloseStream() override;
  Result OnStreamHeader(IValues* header) override;
  Result OnStreamPacket(IPacket* packet, int32_t timeOffset) override;
  Result OnTimeSync(uint32_t time) override;
  Result OnSeekBegin(uint32_t currentTime, uint32_t seekTime) override;
  Result OnSeekEnd(uint32_t currentTime, uint32_t seekTime) override;
  Result OnPause(uint32_t time) override;
  Result OnPlaybackBegin(uint32_t time) override;
  Result OnBuffering(uint32_t first, uint32_t second) override;
  Result GetDisplayKind(uint32_t* kind, uint32_t* second) override;
  Result OnPacketsEnd() override;

  // IUnderflowNotification
  Result OnDryNotification(uint32_t streamTime, uint32_t durationNeeded) override;

  // IStatistics
  Result InitStatistics(uint32_t registryId) override;
  Result RefreshStatistics() override;

  // IInterruptSafety
  uint32_t IsInterruptSafe() override;

  // Identity, replaced by the WMA renderer.
  const char* GetStreamMimeType();
  virtual const char* GetDisplayName();
  virtual const char* GetCodecName();
  virtual const char* GetCodecFourCC();
  virtual void GetMaxStreamVersion(uint32_t* major, uint32_t* minor);
  virtual void GetMaxContentVersion(uint32_t* major, uint32_t* minor);
  // A new format object with reference count 0, or null when out of memory.
  virtual AudioFormat* CreateFormat(IValues* header);

  // FormatHost: what the format objects take from the renderer.
  IUnknown* HostContextForFormat() const override { return hostContext_.Get(); }
  ComRef<IValues> PropertiesForFormat() override;
  void PublishCodec(const char* displayName, const char* fourCC) override;

  // Borrowed: valid while the renderer lives, which is longer than any
  // format it creates. The factory is the one CreateFormat hands a format.
  IObjectFactory* objectFactoryForFormat() const { return objectFactory_.Get(); }
  CodecStatistics* codecStatisticsForFormat() const { return codecStatistics_.get(); }

  // Debug texts to the host's error-message sink, at level 5 and 6.
  Result ReportDebug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  Result ReportDebugDetail(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Test-only views of the state.
  RendererState StateForTesting() const { return state_; }
  uint32_t WrittenEndForTesting() const { return timeLine_.writtenEnd(); }
  uint32_t RebufferTargetForTesting() const { return timeLine_.rebufferTarget(); }
  uint32_t PrerollForTesting() const { return timeLine_.preroll(); }
  uint32_t DelayForTesting() const { return timeLine_.delay(); }
  uint32_t CurrentStreamForTesting() const { return currentStream_; }
  uint32_t StreamCapacityForTesting() const { return streamCapacity_; }
  AudioFormat* FormatForTesting() const { return format_.Get(); }
  bool HasLockForTesting() const { return lock_ != nullptr; }
  bool HasCodecStatisticsForTesting() const { return codecStatistics_ != nullptr; }

 protected:
  ~Renderer() override;

 private:
  // Stream header and audio stream set-up.
  Result CheckVersions(IValues* header);
  Result SetUpAudioStream(IValues* header, uint32_t slot);
  Result SwitchAudioStream();
  Result CheckFormatChange(bool* switched);
  bool AudioFormatChanged();
  IAudioStream* CurrentAudioStream() const;

  // Packet intake and audio output; all run with `lock_` held.
  Result PumpAudio(PumpMode mode);
  // Writes the block as `kind` (kWriteTimed or kWriteContinuous), repairing
  // a refusal; the block stays the caller's.
  Result WriteAudio(DecodedBlock* block, uint32_t kind);
  void UpdateWrittenEnd(const DecodedBlock& block);
  static uint32_t AdjustTime(uint32_t time, int32_t offset);

  // Time line; all run with `lock_` held.
  Result CatchUp(uint32_t target);
  void StartRebuffer(uint32_t target);
  void EndRebuffer();
  void ReportRebufferToStream(uint32_t available);

  // True when the calls that need the lock, the player and the stream array
  // can run: AttachHost succeeded, OpenStream gave a player, a header made a
  // format and the stream is not closed. Asked with `lock_` held.
  bool ReadyForStreaming() const;

  // Publishes the statistics when both the table and the id exist.
  void PublishStatistics();

  // Host objects. Each is held from the call that supplies it until
  // CloseStream or destruction.
  ComRef<IAudioPlayer> audioPlayer_;  // from OpenStream
  // One slot per audio stream opened on the player; slots are never reused
  // within a stream. Owned array of `streamCapacity_` holders.
  std::unique_ptr<ComRef<IAudioStream>[]> audioStreams_;
  uint32_t streamCapacity_ = 0;
  uint32_t currentStream_ = 0;  // the slot being written

  // Written end, rebuffer target, preroll and delay, and their rules; under
  // `lock_` once streaming starts.
  TimeLine timeLine_;
  // The four below are atomic: the host's threads change them without
  // `lock_` (a packet's offset, a time sync's or OnBuffering's state,
  // OnSeekEnd, OnPacketsEnd) while others read them under it.
  std::atomic<int32_t> timeOffset_{0};  // the offset passed with the last packet
  std::atomic<RendererState> state_{RendererState::kIdle};

  bool streamEnded_ = false;         // CloseStream; cleared by OnSeekBegin
  std::atomic<bool> packetsEnded_{false};  // OnPacketsEnd; cleared by OnSeekBegin
  std::atomic<bool> seeking_{false};       // between OnSeekBegin and OnSeekEnd
  bool awaitingPacket_ = true;       // no packet since the start or the last seek
  bool formatMayChange_ = false;     // compare formats before each write
  bool firstPacketPending_ = true;   // the first packet fixes the format's start time
  bool hasAudioReport_ = false;      // the stream object offers IMediaStreamAudio

  std::unique_ptr<Mutex> lock_;      // created by AttachHost
  // The host-made property set aggregated into the renderer: its own
  // (non-delegating) IUnknown. Asking the renderer for IValues reaches it.
  ComRef<IUnknown> innerValues_;
  ComRef<IUnknown> hostContext_;
  // The host's stream object: as IMediaStreamAudio when it offers that
  // (hasAudioReport_), else as the IMediaStream given.
  ComRef<IMediaStreamAudio> audioReportStream_;
  ComRef<IMediaStream> plainStream_;
  ComRef<IValues> header_;           // kept by OnStreamHeader
  ComRef<IErrorMessages> errorSink_; // may be absent
  ComRef<IObjectFactory> objectFactory_;
  uint32_t statisticsId_ = 0;        // the registry node given to InitStatistics
  ComRef<AudioFormat> format_;       // made by CreateFormat in OnStreamHeader
  std::unique_ptr<CodecStatistics> codecStatistics_;  // created by AttachHost
};

}  // namespace kvx

#endif  // KVX_PLUGIN_RENDERER_RENDERER_H_
