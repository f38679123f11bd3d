// media_stream_test.cc: the host stream object: its interfaces and its
// record of rebuffer reports.
#include "host/objects/media_stream.h"

#include <gtest/gtest.h>

#include "tests/support/host_census.h"

namespace kvx {
namespace host {
namespace {

using MediaStreamTest = HostTest;

// Withholding the audio interface must not disturb the object's identity: in both rounds
// kIidUnknown gives the IUnknown reached through IMediaStream.
TEST_F(MediaStreamTest, AudioReportInterfaceCanBeWithheld) {
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "offered" : "withheld");
    ComRef<MediaStream> stream = MediaStream::Create(offered);
    void* out = reinterpret_cast<void*>(0x1);
    Result rc = stream->QueryInterface(kIidMediaStreamAudio, &out);
    EXPECT_EQ(offered ? kOk : kNoInterface, rc);
    EXPECT_EQ(offered ? static_cast<void*>(static_cast<IMediaStreamAudio*>(stream.Get())) : nullptr,
              out);
    // Only the offered round received a reference to give back; in the other out is null.
    if (offered) static_cast<IMediaStreamAudio*>(out)->Release();
    ComRef<IUnknown> identity;
    EXPECT_EQ(kOk, stream->QueryInterface(kIidUnknown, identity.PutVoid()));
    EXPECT_EQ(static_cast<IUnknown*>(static_cast<IMediaStream*>(stream.Get())), identity.Get());
  }
}

// The method called decides the channel: ReportAudioRebuffer is recorded as kMediaStreamAudio,
// ReportRebuffer as kMediaStream. The second argument comes back as available.
TEST_F(MediaStreamTest, RecordsReportsWithTheirChannelAndTellsTheListener) {
  ComRef<MediaStream> stream = MediaStream::Create();
  std::vector<RebufferReport> heard;
  MediaStream* self = stream.Get();
  // The listener looks at the record: it must be called without the lock.
  stream->SetListener([&heard, self](const RebufferReport& report) {
    heard.push_back(report);
    // Also fixes the order: a report is in the record before the listener hears of it.
    EXPECT_FALSE(self->Reports().empty());
  });
  EXPECT_EQ(kOk, stream->ReportAudioRebuffer(1, 0));
  EXPECT_EQ(kOk, stream->ReportRebuffer(1, 1));
  std::vector<RebufferReport> reports = stream->Reports();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(RebufferChannel::kMediaStreamAudio, reports[0].channel);
  EXPECT_EQ(0u, reports[0].available);
  EXPECT_EQ(RebufferChannel::kMediaStream, reports[1].channel);
  EXPECT_EQ(1u, reports[1].available);
  EXPECT_EQ(2u, heard.size());
  // The listener refers to heard, which is declared after stream and so destroyed before it.
  // Clearing the listener leaves the stream no reference to a dead vector.
  stream->SetListener({});
}

}  // namespace
}  // namespace host
}  // namespace kvx
