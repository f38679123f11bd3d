// statistics_calls.cc: the renderer's IStatistics methods. The host names
// the registry node for the statistics once (InitStatistics) and then asks,
// from time to time and from any of its threads, for them to be brought up
// to date (RefreshStatistics).
#include <memory>

#include "plugin/renderer/codec_statistics.h"
#include "plugin/renderer/renderer.h"

namespace kvx {
namespace {

// Holds the renderer's lock for the scope, when the renderer has one.
class LockIfPresent {
 public:
  explicit LockIfPresent(Mutex* mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) (void)mutex_->Lock();
  }
  ~LockIfPresent() {
    if (mutex_ != nullptr) (void)mutex_->Unlock();
  }
  LockIfPresent(const LockIfPresent&) = delete;
  LockIfPresent& operator=(const LockIfPresent&) = delete;

 private:
  Mutex* const mutex_;
};

}  // namespace

Result Renderer::InitStatistics(uint32_t registryId) {
  statisticsId_ = registryId;
  if (!codecStatistics_) return kWrongState;
  // The statistics are also written by the audio stream set-up, which a
  // format change runs on the packet thread with the lock held; the host's
  // statistics timer must not touch the table at the same time. AttachHost
  // makes the lock before the statistics, so it is there.
  LockIfPresent guard(lock_.get());

  const char* codecName = GetCodecName();
  const char* displayName = GetDisplayName();
  codecStatistics_->SetCodecName(codecName);
  codecStatistics_->SetDisplayName(displayName);
  if (codecName == nullptr) codecStatistics_->SetCodecName(displayName);
  codecStatistics_->SetCodecFourCC(GetCodecFourCC());

  // Before the stream header there is no format: the audio statistics show 0.
  PcmFormat pcm{};
  if (format_ && Failed(format_->GetAudioFormat(&pcm))) pcm = PcmFormat{};
  codecStatistics_->SetAudioFormat(pcm);

  PublishStatistics();
  return kOk;
}

Result Renderer::RefreshStatistics() {
  if (!codecStatistics_) return kWrongState;
  LockIfPresent guard(lock_.get());
  PublishStatistics();
  return kOk;
}

void Renderer::PublishStatistics() {
  // Before InitStatistics (id 0) there is no node to publish under.
  if (codecStatistics_ && statisticsId_ != 0) (void)codecStatistics_->Publish(statisticsId_);
}

}  // namespace kvx
