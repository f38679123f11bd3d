// write_script.h: refusals a test scripts on an audio stream, on top of
// the device rules: the next few writes refused with a given result, then a
// decider asked about every write. A scripted refusal wins; a scripted
// acceptance leaves the decision to the rules.
//
// Owned by its audio stream; thread-safe. The stream asks it on the
// writer's thread with no stream lock held, and the decider runs with the
// script's own lock released, so that it may look at the stream.
#ifndef KVX_HOST_DEVICE_WRITE_SCRIPT_H_
#define KVX_HOST_DEVICE_WRITE_SCRIPT_H_

#include <atomic>
#include <functional>
#include <mutex>

#include "contract/result.h"
#include "host/device/device_record.h"

namespace kvx {
namespace host {

class WriteScript {
 public:
  // Decides, for a write with a buffer that the stream could take, whether
  // to refuse it: a failure refuses it, a success leaves the decision to
  // the device rules.
  using Decider = std::function<Result(const WriteRecord& write)>;

  // The next `count` writes (none for 0 or less) are refused with `rc`.
  void FailNext(int count, Result rc);
  // Asked about every write once the refusals above are used up; an empty
  // decider asks nothing.
  void SetDecider(Decider decider);
  // The script's answer for `write`: kOk lets the rules decide.
  Result Decide(const WriteRecord& write);
  // Whether anything is scripted: a stream whose script is empty (every
  // stream outside a test) need not ask, nor read the record it would ask
  // about.
  bool Active() const { return active_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  // Everything below is accessed under `mutex_`.
  int failWrites_ = 0;
  Result failWritesResult_ = kFail;
  Decider decider_;
  // End of what `mutex_` guards.
  // Whether there are refusals left or a decider; written under `mutex_`.
  std::atomic<bool> active_{false};
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DEVICE_WRITE_SCRIPT_H_
