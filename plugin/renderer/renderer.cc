// renderer.cc: the renderer object itself: interface lookup, descriptions,
// attaching to the host, opening and closing the stream, destruction. The
// stream header, the data path and the time line live in their own files.
#include "plugin/renderer/renderer.h"

#include <cstdarg>
#include <new>

#include "contract/interface_table.h"
#include "plugin/renderer/codec_statistics.h"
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
    : audioStreams_(new (std::nothrow) ComRef<IAudioStream>[kInitialStreamSlots]),
      streamCapacity_(audioStreams_ ? kInitialStreamSlots : 0) {}

Renderer::~Renderer() {
  (void)CloseStream();
  codecStatistics_.reset();
  lock_.reset();
  innerValues_.Reset();
  hostContext_.Reset();
  header_.Reset();
  errorSink_.Reset();
  objectFactory_.Reset();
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
  if (rc == kNoInterface && innerValues_) return innerValues_->QueryInterface(iid, out);
  return rc;
}

ComRef<IValues> Renderer::PropertiesForFormat() {
  // Through the renderer's own lookup, which hands IValues on to the
  // aggregated property set.
  return QueryAs<IValues>(static_cast<IPlugin*>(this), kIidValues);
}

void Renderer::PublishCodec(const char* displayName, const char* fourCC) {
  if (!codecStatistics_) return;
  if (displayName != nullptr) codecStatistics_->SetCodecName(displayName);
  if (fourCC != nullptr) codecStatistics_->SetCodecFourCC(fourCC);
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
  hostContext_ = ComRef<IUnknown>::Retain(context);

  Result rc = ForgetOnFailure(context->QueryInterface(kIidObjectFactory, objectFactory_.PutVoid()),
                              objectFactory_);
  // The property set is created once per renderer: replacing it on a second
  // attach would pull it from under an IValues the host may already hold.
  if (objectFactory_ && !innerValues_) {
    (void)ForgetOnFailure(objectFactory_->CreateAggregated(kClsidValues, innerValues_.Put(),
                                                           AsUnknown<IPlugin>(this)),
                          innerValues_);
  }
  if (Succeeded(rc) && lock_ == nullptr) {
    Mutex* mutex = nullptr;
    rc = NewMutex(&mutex);
    lock_.reset(mutex);
  }
  if (Succeeded(rc)) {
    // A second attach replaces the statistics made for the first context.
    codecStatistics_.reset(new (std::nothrow) CodecStatistics(context));
    rc = codecStatistics_ ? kOk : kOutOfMemory;
  }

  errorSink_.Reset();
  (void)ForgetOnFailure(context->QueryInterface(kIidErrorMessages, errorSink_.PutVoid()),
                        errorSink_);

  if (Failed(rc)) objectFactory_.Reset();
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
  audioReportStream_.Reset();
  plainStream_.Reset();
  hasAudioReport_ = false;
  if (stream != nullptr) {
    (void)ForgetOnFailure(
        stream->QueryInterface(kIidMediaStreamAudio, audioReportStream_.PutVoid()),
        audioReportStream_);
    hasAudioReport_ = audioReportStream_.Get() != nullptr;
    if (!hasAudioReport_) plainStream_ = ComRef<IMediaStream>::Retain(stream);
  }
  if (player == nullptr) return kOk;
  return ForgetOnFailure(player->QueryInterface(kIidAudioPlayer, audioPlayer_.PutVoid()),
                         audioPlayer_);
}

Result Renderer::CloseStream() {
  if (lock_ != nullptr) {
    MutexGuard guard(*lock_);
    streamEnded_ = true;
    state_ = RendererState::kIdle;
  }
  // The stream objects are released outside the lock: releasing an audio
  // stream may join its device thread, which may be waiting for the lock.
  format_.Reset();
  audioReportStream_.Reset();
  plainStream_.Reset();
  audioPlayer_.Reset();
  audioStreams_.reset();
  streamCapacity_ = 0;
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
  return new (std::nothrow) AudioFormat(objectFactory_.Get(), this);
}

Result Renderer::ReportDebug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Result rc = DebugOutput(errorSink_.Get(), kDebugLevel, format, args);
  va_end(args);
  return rc;
}

Result Renderer::ReportDebugDetail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Result rc = DebugOutput(errorSink_.Get(), kDebugDetailLevel, format, args);
  va_end(args);
  return rc;
}

bool Renderer::ReadyForStreaming() const {
  // `header_` is kept only once a header was fully accepted.
  return lock_ != nullptr && audioPlayer_ && audioStreams_ != nullptr && format_ && header_;
}

}  // namespace kvx
