// renderer.cc: the renderer object itself: interface lookup, descriptions,
// attaching to the host, opening and closing the stream, destruction. The
// stream header, the data path and the time line live in their own files.
#include "plugin/renderer/renderer.h"

#include <cstdarg>
#include <new>

#include "contract/interface_table.h"
#include "plugin/renderer/renderer_stats.h"
#include "plugin/support/debug_output.h"
#include "plugin/support/time_ms.h"

namespace kvx {
namespace {

constexpr uint32_t kInitialStreamSlots = 4;
constexpr uint32_t kGenericVersion = 0xA0000000u;
constexpr uint32_t kGranularityMs = 100;
constexpr uint32_t kDebugLevel = 5;
constexpr uint32_t kDebugDetailLevel = 6;

constexpr const char kGenericDescription[] = "Norvane Audio Renderer Plugin";
constexpr const char kGenericLegalNotice[] =
    "Copyright the Norvane project authors. Distributed under the terms of its licence.";
constexpr const char kMoreInfoUrl[] = "https://norvane.example/renderers/audio";
constexpr const char* const kGenericMimeTypes[] = {"audio/NULL", nullptr};

}  // namespace

Renderer::Renderer()
    : audioStreams(new (std::nothrow) ComRef<IAudioStream>[kInitialStreamSlots]),
      streamCapacity(audioStreams ? kInitialStreamSlots : 0) {}

Renderer::~Renderer() {
  (void)CloseStream();
  stats.reset();
  lock.reset();
  innerValues.Reset();
  hostContext.Reset();
  header.Reset();
  errorSink.Reset();
  objectFactory.Reset();
}

Result Renderer::QueryInterface(const Iid& iid, void** out) {
  if (out == nullptr) return kInvalidArg;
  const InterfaceEntry table[] = {
      {&kIidPlugin, AsUnknown<IPlugin>(this)},  // identity: always the primary interface
      {&kIidRenderer, AsUnknown<IRenderer>(this)},
      {&kIidStatistics, AsUnknown<IStatistics>(this)},
      {&kIidInterruptSafety, AsUnknown<IInterruptSafety>(this)},
      {&kIidUnderflowNotification, AsUnknown<IUnderflowNotification>(this)},
  };
  Result rc = FindInterface(table, iid, out);
  // Everything the host-made property set answers (IValues above all) is
  // answered by the renderer.
  if (rc == kNoInterface && innerValues) return innerValues->QueryInterface(iid, out);
  return rc;
}

ComRef<IValues> Renderer::PropertiesForFormat() {
  // Through the renderer's own lookup, which hands IValues on to the
  // aggregated property set.
  return QueryAs<IValues>(static_cast<IPlugin*>(this), kIidValues);
}

void Renderer::PublishCodec(const char* displayName, const char* fourCC) {
  if (!stats) return;
  if (displayName != nullptr) stats->SetCodecName(displayName);
  if (fourCC != nullptr) stats->SetCodecFourCC(fourCC);
}

Result Renderer::DescribePlugin(uint32_t* multiInstance, const char** description,
                                const char** legalNotice, const char** moreInfoUrl,
                                uint32_t* version) {
  if (multiInstance == nullptr || description == nullptr || legalNotice == nullptr ||
      moreInfoUrl == nullptr || version == nullptr) {
    return kInvalidArg;
  }
  *multiInstance = 1;
  *description = kGenericDescription;
  *legalNotice = kGenericLegalNotice;
  *moreInfoUrl = kMoreInfoUrl;
  *version = kGenericVersion;
  return kOk;
}

Result Renderer::AttachHost(IUnknown* context) {
  if (context == nullptr) return kInvalidArg;
  hostContext = ComRef<IUnknown>::Retain(context);

  Result rc = ForgetOnFailure(context->QueryInterface(kIidObjectFactory, objectFactory.PutVoid()),
                              objectFactory);
  // The property set is created once per renderer: replacing it on a second
  // attach would pull it from under an IValues the host may already hold.
  if (objectFactory && !innerValues) {
    (void)ForgetOnFailure(
        objectFactory->CreateAggregated(kClsidValues, innerValues.Put(), AsUnknown<IPlugin>(this)),
        innerValues);
  }
  if (Succeeded(rc) && lock == nullptr) {
    Mutex* mutex = nullptr;
    rc = NewMutex(&mutex);
    lock.reset(mutex);
  }
  if (Succeeded(rc)) {
    // A second attach replaces the statistics made for the first context.
    stats.reset(new (std::nothrow) RendererStats(context));
    rc = stats ? kOk : kOutOfMemory;
  }

  errorSink.Reset();
  (void)ForgetOnFailure(context->QueryInterface(kIidErrorMessages, errorSink.PutVoid()), errorSink);

  if (Failed(rc)) objectFactory.Reset();
  return rc;
}

Result Renderer::BeforeWrite() { return kOk; }

Result Renderer::DescribeRenderer(const char* const** mimeTypes, uint32_t* granularity) {
  if (mimeTypes == nullptr || granularity == nullptr) return kInvalidArg;
  *mimeTypes = kGenericMimeTypes;
  *granularity = kGranularityMs;
  return kOk;
}

Result Renderer::OpenStream(IMediaStream* stream, IUnknown* player) {
  audioReportStream.Reset();
  plainStream.Reset();
  hasAudioReport = false;
  if (stream != nullptr) {
    (void)ForgetOnFailure(
        stream->QueryInterface(kIidMediaStreamAudio, audioReportStream.PutVoid()),
        audioReportStream);
    hasAudioReport = audioReportStream.Get() != nullptr;
    if (!hasAudioReport) plainStream = ComRef<IMediaStream>::Retain(stream);
  }
  if (player == nullptr) return kOk;
  return ForgetOnFailure(player->QueryInterface(kIidAudioPlayer, audioPlayer.PutVoid()),
                         audioPlayer);
}

Result Renderer::CloseStream() {
  if (lock != nullptr) {
    MutexGuard guard(*lock);
    streamEnded = true;
    state = RendererState::Idle;
  }
  // The stream objects are released outside the lock: releasing an audio
  // stream may join its device thread, which may be waiting for the lock.
  format.Reset();
  audioReportStream.Reset();
  plainStream.Reset();
  audioPlayer.Reset();
  audioStreams.reset();
  streamCapacity = 0;
  return kOk;
}

Result Renderer::GetDisplayKind(uint32_t* kind, uint32_t* /*second: left as the caller set it*/) {
  if (kind == nullptr) return kInvalidArg;
  *kind = 0;
  return kOk;
}

uint32_t Renderer::IsInterruptSafe() { return 1; }

const char* Renderer::GetStreamMimeType() {
  const char* const* types = nullptr;
  uint32_t granularity = 0;
  if (Failed(DescribeRenderer(&types, &granularity)) || types == nullptr) return nullptr;
  return types[0];
}

const char* Renderer::GetDisplayName() { return "Basic Audio"; }
const char* Renderer::GetCodecName() { return nullptr; }
const char* Renderer::GetCodecFourCC() { return nullptr; }

void Renderer::GetMaxStreamVersion(uint32_t* major, uint32_t* minor) {
  *major = 0;
  *minor = 0;
}

void Renderer::GetMaxContentVersion(uint32_t* major, uint32_t* minor) {
  *major = 0;
  *minor = 0;
}

AudioFormat* Renderer::CreateFormat(IValues* /*header*/) {
  return new (std::nothrow) AudioFormat(objectFactory.Get(), this);
}

Result Renderer::ReportDebug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Result rc = DebugOutput(errorSink.Get(), kDebugLevel, format, args);
  va_end(args);
  return rc;
}

Result Renderer::ReportDebugDetail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Result rc = DebugOutput(errorSink.Get(), kDebugDetailLevel, format, args);
  va_end(args);
  return rc;
}

bool Renderer::ReadyForStreaming() const {
  // `header` is kept only once a header was fully accepted.
  return lock != nullptr && audioPlayer && audioStreams != nullptr && format && header;
}

}  // namespace kvx
