// stream_header.cc: what the renderer does with the stream header: the
// version check, the format object, the audio stream opened on the host's
// player, the preroll; and the further audio stream opened when the decoded
// format changes in mid-stream.
//
// OnStreamHeader takes no lock: the host calls it before packets flow.
// SwitchAudioStream runs inside WriteAudio, under the renderer's lock.
#include <new>

#include "plugin/renderer/codec_statistics.h"
#include "plugin/renderer/renderer.h"
#include "plugin/support/host_objects.h"
#include "streamformat/header_names.h"

namespace kvx {
namespace {

// A header version packs the major version in the top 4 bits and the minor
// in the next 8, as a plug-in version does; the low 20 bits do not count.
uint32_t MajorVersion(uint32_t version) { return version >> 28; }
uint32_t MinorVersion(uint32_t version) { return (version >> 20) & 0xFF; }

}  // namespace

Result Renderer::OnStreamHeader(IValues* header) {
  if (header == nullptr) return kInvalidArg;
  // Sound answers for a renderer that was not set up for a stream: no lock
  // and factory (AttachHost failed or never ran), no player, or closed.
  if (lock_ == nullptr || !objectFactory_ || !audioPlayer_ || audioStreams_ == nullptr) {
    return kFail;
  }

  ComRef<IValues> held = ComRef<IValues>::Retain(header);
  if (Result rc = CheckVersions(header); Failed(rc)) return rc;

  uint32_t delay = 0;
  (void)header->GetUInt32Property(kHeaderDelay, &delay);
  timeLine_.SetDelay(delay);
  // Until this header is accepted in full, streaming calls are refused.
  header_.Reset();

  // A second header replaces the first format; the old one is released here.
  format_ = ComRef<AudioFormat>::Retain(CreateFormat(header));
  if (!format_) return kOutOfMemory;

  if (Result rc = format_->Init(header); Failed(rc)) {
    if (rc == kMissingComponent) {
      (void)RequestUpgrade(format_->missingComponent, hostContext_.Get());
    }
    return rc;
  }

  Result setUp = SetUpAudioStream(header, currentStream_);
  if (Failed(setUp)) return setUp;

  uint32_t preroll = 0;
  if (Failed(header->GetUInt32Property(kHeaderPreroll, &preroll))) preroll = 0;
  if (preroll == 0) preroll = format_->GetDefaultPreroll();
  if (format_->GetMaxPreroll() < preroll) preroll = format_->GetMaxPreroll();
  (void)header->SetUInt32Property(kHeaderPreroll, preroll);
  timeLine_.SetPreroll(preroll);

  formatMayChange_ = (format_->CanChangeAudioStream() & 1) != 0;
  header_ = std::move(held);
  return setUp;
}

Result Renderer::CheckVersions(IValues* header) {
  uint32_t maxMajor = 0;
  uint32_t maxMinor = 0;
  bool accepted = true;

  uint32_t version = 0;
  if (Succeeded(header->GetUInt32Property(kHeaderStreamVersion, &version))) {
    GetMaxStreamVersion(&maxMajor, &maxMinor);
    uint32_t major = MajorVersion(version);
    if (major > maxMajor || (major == maxMajor && MinorVersion(version) > maxMinor)) {
      accepted = false;
    }
  }
  if (accepted && Succeeded(header->GetUInt32Property(kHeaderContentVersion, &version))) {
    GetMaxContentVersion(&maxMajor, &maxMinor);
    if (MajorVersion(version) > maxMajor || MinorVersion(version) > maxMinor) accepted = false;
  }
  if (accepted) return kOk;

  // Let the host offer a newer renderer for this MIME type.
  (void)RequestUpgrade(GetStreamMimeType(), hostContext_.Get());
  return kFail;
}

Result Renderer::SetUpAudioStream(IValues* header, uint32_t slot) {
  ComRef<IAudioStream>& stream = audioStreams_[slot];
  if (stream) {
    // A second header reuses the slot: the stream it held stops notifying us.
    if (ComRef<IAudioStreamEx> ex = QueryAs<IAudioStreamEx>(stream.Get(), kIidAudioStreamEx)) {
      (void)ex->RemoveUnderflowNotification(this);
    }
    stream.Reset();
  }
  if (Result rc = ForgetOnFailure(audioPlayer_->NewAudioStream(stream.Put()), stream);
      Failed(rc) || !stream) {
    return Failed(rc) ? rc : kFail;
  }

  // When the stream has a factory of its own, output buffers come from it.
  if (ComRef<IObjectFactory> factory = QueryAs<IObjectFactory>(stream.Get(), kIidObjectFactory)) {
    format_->SetObjectFactory(factory.Get());
  }

  PcmFormat pcm{};
  (void)format_->GetAudioFormat(&pcm);
  if (codecStatistics_) codecStatistics_->SetAudioFormat(pcm);

  ComRef<IUnderflowNotification> sink =
      ComRef<IUnderflowNotification>::Retain(static_cast<IUnderflowNotification*>(this));
  (void)stream->AddUnderflowNotification(sink.Get());
  (void)ReportDebug("AS Init (%u,%u,%lu,%u)\n", static_cast<unsigned>(pcm.channels),
                    static_cast<unsigned>(pcm.bitsPerSample),
                    static_cast<unsigned long>(pcm.samplesPerSecond),
                    static_cast<unsigned>(pcm.maxBlockSize));
  Result rc = stream->Init(&pcm, header);
  sink.Reset();
  // Any result but plain success, a positive success code included, gives
  // the stream up; the result is passed on as it came.
  if (rc != kOk) stream.Reset();
  return rc;
}

Result Renderer::SwitchAudioStream() {
  if (currentStream_ + 1 >= streamCapacity_) {
    uint32_t grown = streamCapacity_ * 2;
    if (grown > streamCapacity_) {
      if (auto slots = std::unique_ptr<ComRef<IAudioStream>[]>(
              new (std::nothrow) ComRef<IAudioStream>[grown])) {
        for (uint32_t i = 0; i < streamCapacity_; ++i) slots[i] = std::move(audioStreams_[i]);
        audioStreams_ = std::move(slots);
        streamCapacity_ = grown;
      }
    }
    if (currentStream_ + 1 >= streamCapacity_) return kFail;
  }

  // The previous stream stays in its slot, held until CloseStream, but no
  // longer reports underflow.
  if (IAudioStream* current = CurrentAudioStream()) {
    if (ComRef<IAudioStreamEx> ex = QueryAs<IAudioStreamEx>(current, kIidAudioStreamEx)) {
      (void)ex->RemoveUnderflowNotification(this);
    }
  }

  Result rc = SetUpAudioStream(header_.Get(), currentStream_ + 1);
  if (Succeeded(rc)) ++currentStream_;
  return rc;
}

Result Renderer::CheckFormatChange(bool* switched) {
  if (!format_) return kFail;
  if (!AudioFormatChanged()) return kOk;
  Result rc = SwitchAudioStream();
  *switched = Succeeded(rc);
  return rc;
}

bool Renderer::AudioFormatChanged() {
  PcmFormat wanted{};
  if (!format_ || Failed(format_->GetAudioFormat(&wanted))) return false;
  IAudioStream* current = CurrentAudioStream();
  if (current == nullptr) return false;
  ComRef<IAudioStreamEx> ex = QueryAs<IAudioStreamEx>(current, kIidAudioStreamEx);
  PcmFormat have{};
  if (!ex || Failed(ex->GetFormat(&have))) return false;
  // A smaller block size needs no new stream; a larger one does.
  return wanted.channels != have.channels || wanted.bitsPerSample != have.bitsPerSample ||
         wanted.samplesPerSecond != have.samplesPerSecond ||
         wanted.maxBlockSize > have.maxBlockSize;
}

IAudioStream* Renderer::CurrentAudioStream() const {
  if (audioStreams_ == nullptr || currentStream_ >= streamCapacity_) return nullptr;
  return audioStreams_[currentStream_].Get();
}

}  // namespace kvx
