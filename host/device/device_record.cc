// device_record.cc: an audio stream's counts and, under the full policy,
// its records.
#include "host/device/device_record.h"

#include <utility>

namespace kvx {
namespace host {

void DeviceRecord::AddInit(const InitRecord& init) {
  if (Keeps()) inits_.push_back(init);
}

void DeviceRecord::AddWrite(WriteRecord&& write) {
  if (write.hasBuffer) {
    if (write.outcome == WriteOutcome::kAccepted) {
      ++counts_.accepted;
    } else {
      ++counts_.refused;
    }
  }
  if (Keeps()) writes_.push_back(std::move(write));
}

void DeviceRecord::AddSinkEvent(const SinkEvent& event) {
  if (Keeps()) sinkEvents_.push_back(event);
}

void DeviceRecord::AddPlayed(int64_t playPosition, int64_t framesPlayed, int64_t underrunFrames) {
  counts_.framesPlayed += framesPlayed;
  // Anything played before the silence (audio, or a timed write's gap)
  // ends the underrun that was going on.
  if (framesPlayed > underrunFrames) inUnderrun_ = false;
  if (underrunFrames <= 0) return;
  if (!inUnderrun_) {
    ++counts_.underruns;
    if (Keeps()) underruns_.push_back(UnderrunRecord{playPosition - underrunFrames, 0});
    inUnderrun_ = true;
  }
  counts_.underrunFrames += underrunFrames;
  if (Keeps()) underruns_.back().frames += underrunFrames;
}

void DeviceRecord::AddDryRound(DryRecord&& round) {
  ++counts_.dryNotifications;
  if (Keeps()) dryRounds_.push_back(std::move(round));
}

std::vector<WriteRecord> DeviceRecord::TakeWrites() {
  std::vector<WriteRecord> writes = std::move(writes_);
  writes_.clear();  // a moved-from vector is valid but unspecified
  return writes;
}

}  // namespace host
}  // namespace kvx
