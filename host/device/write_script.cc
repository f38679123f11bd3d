// write_script.cc: scripted refusals of an audio stream's writes.
#include "host/device/write_script.h"

#include <utility>

namespace kvx {
namespace host {

void WriteScript::FailNext(int count, Result rc) {
  std::lock_guard<std::mutex> guard(mutex_);
  failWrites_ = count > 0 ? count : 0;
  failWritesResult_ = rc;
  active_.store(failWrites_ > 0 || decider_, std::memory_order_release);
}

void WriteScript::SetDecider(Decider decider) {
  std::lock_guard<std::mutex> guard(mutex_);
  decider_ = std::move(decider);
  active_.store(failWrites_ > 0 || decider_, std::memory_order_release);
}

Result WriteScript::Decide(const WriteRecord& write) {
  Decider decider;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (failWrites_ > 0) {
      --failWrites_;
      active_.store(failWrites_ > 0 || decider_, std::memory_order_release);
      return failWritesResult_;
    }
    decider = decider_;
  }
  // Test code: run it unlocked, so that it may look at the stream.
  return decider ? decider(write) : kOk;
}

}  // namespace host
}  // namespace kvx
