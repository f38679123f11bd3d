// media_stream.h: the host's stream object, given to the renderer's
// OpenStream: the renderer reports rebuffering through it, (1, 0) when a
// rebuffer starts and (1, 1) when it ends, through IMediaStreamAudio when
// the object offers it (it does unless withheld) and IMediaStream otherwise.
//
// Every report is recorded. The renderer reports with its own lock held,
// from the host's threads or the audio stream's: the record is a
// thread-safe list, and the listener (the session driver stops its clock on a
// rebuffer) is called on the reporting thread with no host lock held.
#ifndef KVX_HOST_OBJECTS_MEDIA_STREAM_H_
#define KVX_HOST_OBJECTS_MEDIA_STREAM_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "contract/com_ref.h"
#include "host/com/accounting.h"
#include "host/com/record_list.h"

namespace kvx {
namespace host {

// Which interface a rebuffer report came through.
enum class RebufferChannel { kMediaStream, kMediaStreamAudio };

struct RebufferReport {
  RebufferChannel channel;
  uint32_t needed;
  uint32_t available;
};

class MediaStream final : public HostObject<IMediaStream, IMediaStreamAudio> {
 public:
  using Listener = std::function<void(const RebufferReport&)>;

  // With `offerAudioReport` false, QueryInterface refuses IMediaStreamAudio.
  static ComRef<MediaStream> Create(bool offerAudioReport = true);

  // IUnknown (the IMediaStream face), IMediaStream, IMediaStreamAudio.
  Result QueryInterface(const Iid& iid, void** out) override;

  // Both record the report, call the listener and return kOk.
  Result ReportRebuffer(uint32_t needed, uint32_t available) override;
  Result ReportAudioRebuffer(uint32_t needed, uint32_t available) override;

  // Host-only.
  std::vector<RebufferReport> Reports() const;
  void Clear();
  void SetListener(Listener listener);

 private:
  explicit MediaStream(bool offerAudioReport);
  ~MediaStream() override = default;

  Result Record(RebufferChannel channel, uint32_t needed, uint32_t available);

  const bool offerAudioReport_;

  RecordList<RebufferReport> reports_;
  mutable std::mutex mutex_;
  Listener listener_;  // guarded by `mutex_`
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_OBJECTS_MEDIA_STREAM_H_
