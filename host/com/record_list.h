// record_list.h: RecordList<T>, the thread-safe list in which the host's
// recording objects keep what the plug-in told them (reports, requests),
// for the tests and the player's summary to read afterwards.
//
// The plug-in calls in from the host's threads and from the audio stream's;
// every operation takes the list's own mutex for the length of a copy, and
// nothing here calls out.
#ifndef KVX_HOST_COM_RECORD_LIST_H_
#define KVX_HOST_COM_RECORD_LIST_H_

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace kvx {
namespace host {

template <class T>
class RecordList {
 public:
  void Add(T record) {
    std::lock_guard<std::mutex> guard(mutex_);
    records_.push_back(std::move(record));
  }
  // A copy of every record, in the order they were added.
  std::vector<T> All() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_;
  }
  std::size_t Size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> records_;  // guarded by `mutex_`
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_COM_RECORD_LIST_H_
