// placement.h: where an audio stream puts the blocks it is given: the
// device's write rules as a value, with no audio, no lock and no record.
//
// A Placement is one stream's time line in 64-bit sample frames at the
// stream's rate: `write end`, where the last accepted audio ends (none
// before the first write and after a seek), and `play position`, how far the
// device has played. The time the stream expects next, E, is the later of
// the two. A block with time T (unsigned 32-bit ms, as the renderer gives it)
// is taken or refused by these rules:
//   - continuation (kind 0): accepted when T lies within
//     kContinuationToleranceMs of E, and placed frame-exactly at E; refused
//     when T lies further before E (it would overlap audio already written
//     or played: kOverlap) or further after it (it would leave a gap: kGap);
//   - timed (any other kind): accepted when T is not before E, placed at T
//     (at E when T falls in the same ms as E), the frames between E and T
//     being silence the device plays; refused when T is before E (kOverlap);
//   - a block that is not whole frames is refused (kPartialFrame).
// T is read as the 64-bit time nearest to E (Unwrap), so that a stream may
// play past 2^32 ms: 0x00000005 just after E = 0xFFFFFFF0 is 21 ms later.
//
// Decide only reads; Place, PlayTo and Drop are the three ways the time line
// changes. Every device implementation shares this class through the audio
// stream, which holds it under its own lock: the class itself is not
// thread-safe.
#ifndef KVX_HOST_DEVICE_PLACEMENT_H_
#define KVX_HOST_DEVICE_PLACEMENT_H_

#include <cstdint>
#include <optional>

namespace kvx {
namespace host {

// A continuation is taken when its time lies this close to the time the
// device expects. The renderer marks a block continuous when it starts no
// more than 5 ms after its own written end, which it keeps in whole ms
// rounded down, as block times are; 3 ms more absorbs those roundings.
constexpr uint32_t kContinuationToleranceMs = 8;

// What became of a write. Placement gives the first four; the audio stream
// adds the others, which it decides before the rules are asked.
enum class WriteOutcome {
  kAccepted,        // placed on the time line (also a write without buffer)
  kPartialFrame,    // the buffer does not hold whole frames
  kOverlap,         // it would start before E: audio already written or played
  kGap,             // a continuation that would leave a gap after E
  kScripted,        // refused by a test's script
  kNotInitialised,  // a buffer before Init
  kDeviceFailed,    // the device could not take audio the rules accepted
};

// The rules' answer for one block.
struct PlacementDecision {
  WriteOutcome outcome = WriteOutcome::kAccepted;
  int64_t startFrame = -1;  // where an accepted block goes; -1 when refused
  int64_t frames = 0;       // the block's length in frames
  int64_t gapFrames = 0;    // silence before an accepted timed block
  int64_t expectedFrame = 0;  // E when the rules were asked
};

class Placement {
 public:
  // A time line at `samplesPerSecond` (not 0) for frames of `frameBytes`
  // bytes (not 0), its play position at `startFrame`, nothing written.
  Placement(uint32_t samplesPerSecond, uint32_t frameBytes, int64_t startFrame = 0);

  // The rules for a block of `bytes` bytes with time `time` and write kind
  // `kind` (kWriteContinuous or any other for timed); changes nothing.
  PlacementDecision Decide(uint32_t time, uint32_t kind, uint64_t bytes) const;
  // Takes an accepted decision made on this time line as it is now: the
  // write end moves to the block's end. A refused decision changes nothing.
  void Place(const PlacementDecision& decision);
  // The device has played up to `frame` (never backwards; an earlier frame
  // is ignored).
  void PlayTo(int64_t frame);
  // A seek: forgets the write end and moves the play position to `frame`.
  void Drop(int64_t frame);

  int64_t PlayPosition() const { return playPosition_; }
  std::optional<int64_t> WriteEnd() const { return writeEnd_; }
  // E in frames, in 64-bit ms (rounded down), and as the 32-bit interface
  // time a write without buffer is told.
  int64_t ExpectedFrame() const;
  int64_t ExpectedMs() const { return FramesToMs(ExpectedFrame()); }
  uint32_t ExpectedTime() const { return static_cast<uint32_t>(ExpectedMs()); }
  // Audio written and not yet played, in frames (0 in an underrun).
  int64_t Buffered() const;

  // Frames to ms and ms to frames at the time line's rate, rounded down.
  int64_t FramesToMs(int64_t frames) const;
  int64_t MsToFrames(int64_t ms) const;
  uint32_t samplesPerSecond() const { return samplesPerSecond_; }
  uint32_t frameBytes() const { return frameBytes_; }

  // The 64-bit ms time a 32-bit interface time stands for: the one nearest
  // to `nearMs`, so that times keep their meaning across the 2^32 ms wrap.
  static int64_t Unwrap(uint32_t time, int64_t nearMs);

 private:
  uint32_t samplesPerSecond_;
  uint32_t frameBytes_;
  // End of the last accepted block, in frames; none before the first and
  // after Drop.
  std::optional<int64_t> writeEnd_;
  int64_t playPosition_;  // frames played since time 0 of the time line
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DEVICE_PLACEMENT_H_
