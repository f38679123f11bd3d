// renderer_statistics.cc: the renderer's IStatistics methods. The host names
// the registry node for the statistics once (InitStatistics) and then asks,
// from time to time and from any of its threads, for them to be brought up
// to date (RefreshStatistics).
#include <memory>

#include "plugin/renderer/renderer.h"
#include "plugin/renderer/renderer_stats.h"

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
  statisticsId = registryId;
  if (!stats) return kWrongState;
  // The statistics are also written by the audio stream set-up, which a
  // format change runs on the packet thread with the lock held; the host's
  // statistics timer must not touch the table at the same time. AttachHost
  // makes the lock before the statistics, so it is there.
  LockIfPresent guard(lock.get());

  const char* codecName = GetCodecName();
  const char* displayName = GetDisplayName();
  stats->SetCodecName(codecName);
  stats->SetDisplayName(displayName);
  if (codecName == nullptr) stats->SetCodecName(displayName);
  stats->SetCodecFourCC(GetCodecFourCC());

  // Before the stream header there is no format: the audio statistics show 0.
  PcmFormat pcm{};
  if (format && Failed(format->GetAudioFormat(&pcm))) pcm = PcmFormat{};
  stats->SetAudioFormat(pcm);

  PublishStatistics();
  return kOk;
}

Result Renderer::RefreshStatistics() {
  if (!stats) return kWrongState;
  LockIfPresent guard(lock.get());
  PublishStatistics();
  return kOk;
}

void Renderer::PublishStatistics() {
  // Before InitStatistics (id 0) there is no node to publish under.
  if (stats && statisticsId != 0) (void)stats->Publish(statisticsId);
}

}  // namespace kvx
