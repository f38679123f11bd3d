// packet_time_check.h: PacketTimeCheck, which decides whether a packet's
// time is plausible against its neighbours of the same sub-stream and the
// file's duration. A packet whose time is not is handed on as lost, so that
// the renderer hears of a gap and goes on from the next good packet rather
// than move its time line by days.
//
// The rule, for a packet at time t of sub-stream k:
//   1. t lies within kPacketTimeToleranceMs of the stream's span: not
//      before -tolerance, and not after the file's duration plus the
//      tolerance (when the file gives a duration);
//   2. and t agrees (within the tolerance) with the last plausible packet
//      of sub-stream k, or with one of its next two packets (themselves
//      within the span). So an isolated damaged time is lost, while a jump
//      that the following packets confirm is a real discontinuity, and the
//      check takes the new times from there; a first packet (none before
//      it) needs the one or two after it to agree.
//   A packet with no neighbours at all (a sub-stream of one packet) passes
//   on rule 1 alone.
//
// Packets that never arrived: libavformat skips a container packet it
// cannot parse, and the codec packets in it with it. A sub-stream's codec
// packets follow one another at a steady spacing (each holds the same
// number of samples), so a plausible packet that comes more than half a
// spacing late after a steady run (and within the tolerance: beyond it is
// a jump, not a gap) stands after round(gap / spacing) - 1 missing ones,
// which missing() reports, so that the front end hands them on lost.
// A packet that follows a stretch the input itself says it skipped (a live
// stream resumed at its live point after a drop) counts the packets missing
// before it however far ahead it lies, up to kMaxGapPackets.
//
// Owned by the ASF front end; one thread.
#ifndef KVX_HOST_SOURCE_PACKET_TIME_CHECK_H_
#define KVX_HOST_SOURCE_PACKET_TIME_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kvx {
namespace host {

// How far two neighbouring packets of one sub-stream may lie apart, and how
// far past the file's duration a packet may start, before the time counts
// as damaged. A codec packet lasts at most a few hundred ms (2048 samples
// at 8000 Hz is 256 ms), so neighbours lie far closer than this; a packet
// two seconds out of place is not jitter. Below the tolerance the renderer's
// own handling of time stamps takes over.
constexpr int64_t kPacketTimeToleranceMs = 2000;

class PacketTimeCheck {
 public:
  // `durationMs`: the file's duration, none when it gives none.
  PacketTimeCheck(size_t subStreams, std::optional<int64_t> durationMs);

  // Whether the packet of sub-stream `key` at `ms`, followed in its
  // sub-stream by `next` and `afterNext` (none when the file ends first),
  // is plausible; a plausible one becomes the sub-stream's last good time.
  // `afterGap`: the packet is its sub-stream's first after a stretch the
  // input skipped.
  bool Judge(size_t key, int64_t ms, std::optional<int64_t> next, std::optional<int64_t> afterNext,
             bool afterGap = false);

  // The last plausible time of sub-stream `key`, if any; after a packet
  // judged implausible, the place it took in the sub-stream's spacing.
  std::optional<int64_t> last(size_t key) const { return last_.at(key).time; }

  // The packets missing before the one the last Judge found plausible:
  // `count` of them, at fromMs + spacingMs, fromMs + 2 spacingMs, ...
  struct Missing {
    uint32_t count = 0;
    int64_t fromMs = 0;
    int64_t spacingMs = 0;
  };
  const Missing& missing() const { return missing_; }

  // After a seek the packets start somewhere else: no neighbour before.
  void Forget();

  // Rule 1: whether `ms` lies within the stream's span.
  bool InSpan(int64_t ms) const;

 private:
  // What one sub-stream's plausible packets have shown so far.
  struct Track {
    std::optional<int64_t> time;  // the last plausible time
    int64_t spacingMs = 0;        // between the last two that followed each other; 0: none yet
  };

  void CountMissing(Track& track, int64_t ms, bool afterGap);

  const std::optional<int64_t> durationMs_;
  std::vector<Track> last_;  // per sub-stream
  Missing missing_;
};

// The most packets counted missing in one gap.
constexpr uint32_t kMaxMissingPackets = 64;
// ... and in a stretch the input skipped: a minute of the shortest packets
// (128 samples at 8000 Hz), so that what the front end puts in for it
// stays bounded.
constexpr uint32_t kMaxGapPackets = 4096;

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SOURCE_PACKET_TIME_CHECK_H_
