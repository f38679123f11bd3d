// rebuffer_follower.h: RebufferFollower, what a host knows of the renderer's
// rebuffer: whether it rebuffers (between its (1, 0) and (1, 1) reports),
// since when, and whether the renderer has been told it is buffering. The
// renderer driver (renderer_driver.h) follows it up.
//
// A value with no lock: the host guards it (the session with its state
// mutex, since the reports arrive inside renderer calls on any of its
// threads; the element, whose calls all come from one thread, with none).
#ifndef KVX_HOST_DRIVER_REBUFFER_FOLLOWER_H_
#define KVX_HOST_DRIVER_REBUFFER_FOLLOWER_H_

#include <cstdint>

#include "host/objects/media_stream.h"

namespace kvx {
namespace host {

class RebufferFollower {
 public:
  // A report at host time `nowMs`; true when it started or ended a rebuffer.
  bool Report(const RebufferReport& report, uint64_t nowMs) {
    if (report.available == 0 && !rebuffering_) {
      rebuffering_ = true;
      sinceMs_ = nowMs;
      ++count_;
      return true;
    }
    if (report.available != 0 && rebuffering_) {
      rebuffering_ = false;
      totalMs_ += nowMs - sinceMs_;
      return true;
    }
    return false;
  }

  // A rebuffer the renderer has not been told of: true once, and from then
  // on it counts as told.
  bool TakeBufferingDue() {
    const bool due = rebuffering_ && !bufferingSent_;
    bufferingSent_ = bufferingSent_ || due;
    return due;
  }
  // The rebuffer the renderer was told of has ended: true once.
  bool TakeResumeDue() {
    const bool due = !rebuffering_ && bufferingSent_;
    if (due) bufferingSent_ = false;
    return due;
  }
  // Rebuffering for longer than `limitMs` at `nowMs`.
  bool OverLimit(uint64_t nowMs, uint64_t limitMs) const {
    return rebuffering_ && nowMs - sinceMs_ > limitMs;
  }

  bool rebuffering() const { return rebuffering_; }
  // No rebuffer, and none whose end the renderer still has to be told.
  bool settled() const { return !rebuffering_ && !bufferingSent_; }
  uint64_t sinceMs() const { return sinceMs_; }
  // Rebuffers begun since the follower was made.
  uint32_t count() const { return count_; }
  // The host time they lasted together, the one going on up to `nowMs`.
  uint64_t totalMs(uint64_t nowMs) const {
    return totalMs_ + (rebuffering_ ? nowMs - sinceMs_ : 0);
  }
  // A seek or a new stream: no rebuffer, nothing told (the count stays).
  void Clear() { rebuffering_ = bufferingSent_ = false; }

 private:
  bool rebuffering_ = false;
  bool bufferingSent_ = false;
  uint64_t sinceMs_ = 0;
  uint32_t count_ = 0;
  uint64_t totalMs_ = 0;  // of the rebuffers that ended
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DRIVER_REBUFFER_FOLLOWER_H_
