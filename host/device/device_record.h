// device_record.h: what an audio stream keeps of what happened to it: its
// counts always, and, when its policy asks for full records, a record of
// every Init, write, sink registration, underrun and round of dry
// notifications, for the tests and for a session's result.
//
// One policy decides what grows: with RecordPolicy::kCounts nothing the
// record keeps grows with the stream (a player's summary, the soak test,
// the benchmarks); with kFull every event adds an entry. Owned by its audio
// stream and accessed under the stream's lock: not thread-safe itself.
#ifndef KVX_HOST_DEVICE_DEVICE_RECORD_H_
#define KVX_HOST_DEVICE_DEVICE_RECORD_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "contract/interfaces.h"
#include "contract/result.h"
#include "host/device/placement.h"

namespace kvx {
namespace host {

// What a stream keeps of its events.
enum class RecordPolicy {
  kCounts,  // the counts only: nothing grows with the stream
  kFull,    // a record of every event besides
};

struct InitRecord {
  std::optional<PcmFormat> format;  // none when Init was given no format
  bool headerPresent;
  Result result;
};

struct WriteRecord {
  bool hasBuffer;
  // A copy of the buffer's contents; empty when the stream keeps no copies
  // (AudioStreamFeatures::keepWriteBytes).
  std::vector<uint8_t> bytes;
  uint32_t time;               // as the caller gave it
  uint32_t kind;
  Result result;
  // A write without buffer: the time it was given back. Otherwise E after
  // this write (unchanged when refused), in ms.
  uint32_t expectedAfter;
  // Where an accepted block was placed, in frames; -1 when not placed.
  int64_t placedAtFrame;
  WriteOutcome outcome = WriteOutcome::kAccepted;
  // E when the write arrived, in ms as given back to a write without buffer.
  uint32_t expectedBefore = 0;
  // Frames of silence put before an accepted timed block to fill its gap.
  int64_t gapFrames = 0;
  // The buffer's size in bytes, copies kept or not.
  uint64_t size = 0;
};

struct SinkEvent {
  bool added;  // AddUnderflowNotification, else RemoveUnderflowNotification
  IUnderflowNotification* sink;  // identity only: not a reference
  Result result;
};

// One stretch of silence the device played because nothing was buffered.
struct UnderrunRecord {
  int64_t startFrame;  // play position where it began
  int64_t frames;
};

// One round of dry notifications.
struct DryRecord {
  uint32_t streamTime;      // the play position given to the sinks, ms
  uint32_t durationNeeded;  // the low-water mark given, ms
  int64_t bufferedFrames;   // what lay buffered ahead when it was sent
  std::vector<Result> results;  // one per sink, in registration order
};

// The device's totals, for the host's summary.
struct DeviceCounts {
  uint32_t accepted = 0;   // writes with a buffer that were placed
  uint32_t refused = 0;    // writes with a buffer that were refused
  uint32_t underruns = 0;  // stretches of silence for want of audio
  int64_t underrunFrames = 0;
  uint32_t dryNotifications = 0;  // rounds with at least one sink
  int64_t framesPlayed = 0;       // silence included
};

class DeviceRecord {
 public:
  explicit DeviceRecord(RecordPolicy policy) : policy_(policy) {}

  RecordPolicy policy() const { return policy_; }

  void AddInit(const InitRecord& init);
  // A write without buffer counts nowhere; one with a buffer counts as
  // accepted or refused by its outcome.
  void AddWrite(WriteRecord&& write);
  void AddSinkEvent(const SinkEvent& event);
  // What the device reported playing (see DeviceProgress), the play
  // position being `playPosition` after it: an underrun begins where the
  // device starts playing silence for want of audio after playing anything
  // else, and goes on across reports until it does.
  void AddPlayed(int64_t playPosition, int64_t framesPlayed, int64_t underrunFrames);
  // A seek ends any underrun: the next one is a new one.
  void EndUnderrun() { inUnderrun_ = false; }
  // A round that reached at least one sink.
  void AddDryRound(DryRecord&& round);

  const DeviceCounts& counts() const { return counts_; }
  // The records; all empty under kCounts.
  const std::vector<InitRecord>& inits() const { return inits_; }
  const std::vector<WriteRecord>& writes() const { return writes_; }
  const std::vector<SinkEvent>& sinkEvents() const { return sinkEvents_; }
  const std::vector<UnderrunRecord>& underruns() const { return underruns_; }
  const std::vector<DryRecord>& dryRounds() const { return dryRounds_; }
  // The write records moved out; the record keeps none afterwards.
  std::vector<WriteRecord> TakeWrites();

 private:
  bool Keeps() const { return policy_ == RecordPolicy::kFull; }

  const RecordPolicy policy_;
  DeviceCounts counts_;
  bool inUnderrun_ = false;  // the last frame played was an underrun's
  std::vector<InitRecord> inits_;
  std::vector<WriteRecord> writes_;
  std::vector<SinkEvent> sinkEvents_;
  std::vector<UnderrunRecord> underruns_;
  std::vector<DryRecord> dryRounds_;
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DEVICE_DEVICE_RECORD_H_
