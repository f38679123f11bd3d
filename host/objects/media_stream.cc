// media_stream.cc: the host stream object and its record of rebuffer reports.
#include "host/objects/media_stream.h"

#include <new>

#include "host/com/interface_table.h"

namespace kvx {
namespace host {

MediaStream::MediaStream(bool offerAudioReport)
    : HostObject("MediaStream"), offerAudioReport_(offerAudioReport) {}

ComRef<MediaStream> MediaStream::Create(bool offerAudioReport) {
  return ComRef<MediaStream>::Retain(new (std::nothrow) MediaStream(offerAudioReport));
}

Result MediaStream::QueryInterface(const Iid& iid, void** out) {
  // IMediaStream has no IID of its own: the object is handed over as one,
  // and answers it as its identity.
  const InterfaceRow rows[] = {
      {&kIidUnknown, Row<IMediaStream>(this)},
      {&kIidMediaStreamAudio, Row<IMediaStreamAudio>(this), offerAudioReport_},
  };
  return AnswerQuery("MediaStream", rows, iid, out);
}

Result MediaStream::ReportRebuffer(uint32_t needed, uint32_t available) {
  return Record(RebufferChannel::kMediaStream, needed, available);
}

Result MediaStream::ReportAudioRebuffer(uint32_t needed, uint32_t available) {
  return Record(RebufferChannel::kMediaStreamAudio, needed, available);
}

Result MediaStream::Record(RebufferChannel channel, uint32_t needed, uint32_t available) {
  RebufferReport report{channel, needed, available};
  reports_.Add(report);
  Listener listener;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    listener = listener_;
  }
  if (listener) listener(report);
  return kOk;
}

std::vector<RebufferReport> MediaStream::Reports() const { return reports_.All(); }

void MediaStream::Clear() { reports_.Clear(); }

void MediaStream::SetListener(Listener listener) {
  std::lock_guard<std::mutex> guard(mutex_);
  listener_ = std::move(listener);
}

}  // namespace host
}  // namespace kvx
