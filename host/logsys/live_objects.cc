// live_objects.cc: the library's list of its live log systems and writers.
#include "host/logsys/live_objects.h"

#include <mutex>

namespace kvx {
namespace logsys {
namespace {

std::mutex listMutex;
LiveObject* first = nullptr;  // under listMutex

}  // namespace

LiveObject::LiveObject() {
  std::lock_guard<std::mutex> guard(listMutex);
  next_ = first;
  if (first != nullptr) first->previous_ = this;
  first = this;
}

LiveObject::~LiveObject() {
  std::lock_guard<std::mutex> guard(listMutex);
  if (previous_ != nullptr) previous_->next_ = next_; else first = next_;
  if (next_ != nullptr) next_->previous_ = previous_;
}

}  // namespace logsys
}  // namespace kvx
