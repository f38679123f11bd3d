// audio_stream_test.cc: the recording audio stream: set-up, the write
// record and its time line, scripted refusals, underflow sinks, and what it
// answers.
#include "host/device/audio_stream.h"

#include <gtest/gtest.h>

#include <functional>

#include "host/objects/buffer.h"
#include "tests/support/host_census.h"
#include "tests/unit/host/device/fake_underflow_sink.h"

namespace kvx {
namespace host {
namespace {

// At 44.1 frames per millisecond, most block lengths are not a whole number of milliseconds, so
// this format brings out the rounding that 8000 Hz would hide.
constexpr PcmFormat kStereo44k = {2, 16, 44100, 4096};
// Two channels of two bytes each. It has to change together with kStereo44k, because WriteFrames
// sizes its buffers with it: 441 frames become 1764 bytes.
constexpr uint32_t kFrameBytes = 4;

class AudioStreamTest : public HostTest {
 protected:
  // Writes `frames` frames of PCM at `time` with `kind`; the result.
  Result WriteFrames(AudioStream& stream, uint32_t frames, uint32_t time, uint32_t kind) {
    // The local reference keeps the buffer alive while Write runs and is gone on return, so
    // whatever a test later reads from Writes() must be the stream's own copy.
    ComRef<Buffer> pcm = Buffer::CreateFrom(std::vector<uint8_t>(frames * kFrameBytes, 0x11));
    AudioData data{pcm.Get(), time, kind};
    return stream.Write(&data);
  }
  // What a write without buffer is told.
  uint32_t AskExpected(AudioStream& stream) {
    // No test expects 0xFFFFFFFF back, so a Write that left the time untouched would fail the
    // caller's comparison.
    AudioData data{nullptr, 0xFFFFFFFF, kWriteContinuous};
    EXPECT_EQ(kOk, stream.Write(&data));
    return data.time;
  }
};

TEST_F(AudioStreamTest, InitChecksTheFormatOnce) {
  struct Case {
    PcmFormat format;
    Result expected;
  };
  // The 8-bit row also has a block size of 0, which Init accepts; a refusal comes from the
  // channels, the rate or the sample width.
  const Case kCases[] = {
      {kStereo44k, kOk},
      {{1, 8, 8000, 0}, kOk},
      {{0, 16, 44100, 4096}, kInvalidArg},  // no channels
      {{2, 16, 0, 4096}, kInvalidArg},      // no rate
      {{2, 12, 44100, 4096}, kInvalidArg},  // not whole bytes
      {{2, 0, 44100, 4096}, kInvalidArg},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.format.channels << " ch, " << c.format.bitsPerSample
                                      << " bits, " << c.format.samplesPerSecond << " Hz");
    // Each row needs a new stream, since a successful Init cannot be repeated and a refused one
    // must be seen on a stream that was never set up.
    ComRef<AudioStream> stream = AudioStream::Create();
    PcmFormat got{};
    EXPECT_EQ(kWrongState, stream->GetFormat(&got)) << "no format before Init";
    EXPECT_EQ(c.expected, stream->Init(&c.format, nullptr));
    EXPECT_EQ(Succeeded(c.expected) ? kOk : kWrongState, stream->GetFormat(&got));
    if (Succeeded(c.expected)) {
      EXPECT_EQ(c.format.samplesPerSecond, got.samplesPerSecond);
      EXPECT_EQ(c.format.maxBlockSize, got.maxBlockSize);
      EXPECT_EQ(kWrongState, stream->Init(&c.format, nullptr)) << "Init once";
    }
  }
  // On a fresh stream the count of 1 can only come from the call with the null format.
  ComRef<AudioStream> stream = AudioStream::Create();
  EXPECT_EQ(kInvalidArg, stream->Init(nullptr, nullptr));
  EXPECT_EQ(1u, stream->Inits().size()) << "refused calls are recorded too";
}

TEST_F(AudioStreamTest, ScriptedInitResult) {
  // MakeResult(1) stands for success without being kOk, so Init has to hand the code back
  // unchanged and still set the format.
  for (Result scripted : {MakeResult(1), kFail}) {
    SCOPED_TRACE(scripted);
    AudioStreamFeatures features;
    features.initResult = scripted;
    ComRef<AudioStream> stream = AudioStream::Create(features);
    EXPECT_EQ(scripted, stream->Init(&kStereo44k, nullptr));
    EXPECT_EQ(Succeeded(scripted), stream->Format().has_value())
        << "a success code sets the stream up, a failure does not";
  }
}

TEST_F(AudioStreamTest, WritesBuildTheTimeLine) {
  ComRef<AudioStream> stream = AudioStream::Create();
  EXPECT_EQ(0u, AskExpected(*stream.Get())) << "0 before any write, even before Init";
  EXPECT_EQ(kWrongState, WriteFrames(*stream.Get(), 441, 0, kWriteTimed)) << "a buffer before Init";
  ASSERT_EQ(kOk, stream->Init(&kStereo44k, nullptr));

  // Table: each write and the expected time afterwards. 441 frames are
  // 10 ms at 44100 Hz.
  struct Step {
    uint32_t frames;
    uint32_t time;
    uint32_t kind;
    int64_t placedAt;  // frame
    uint32_t expectedAfter;
  };
  // The rows share one stream, so their order matters: each starts from the end the row above
  // left. The first block covers frames 44100 to 44541, which is 1010 ms. The second asks for
  // 1012, 2 ms late, yet goes at 44541 and ends at 44982, which is 1020 ms.
  const Step kSteps[] = {
      {441, 1000, kWriteTimed, 44100, 1010},      // the first block goes at its time
      {441, 1012, kWriteContinuous, 44541, 1020}, // a continuation near E goes at E
      {882, 2000, kWriteTimed, 88200, 2020},      // a timed block after a gap
      {100, 2020, kWriteContinuous, 89082, 2022}, // 2022.3 ms, rounded down
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(::testing::Message() << s.frames << " frames at " << s.time);
    EXPECT_EQ(kOk, WriteFrames(*stream.Get(), s.frames, s.time, s.kind));
    // This must be read before the ask below, which appends a record of its own and would become
    // back().
    EXPECT_EQ(s.placedAt, stream->Writes().back().placedAtFrame);
    EXPECT_EQ(s.expectedAfter, AskExpected(*stream.Get()));
  }
  std::vector<WriteRecord> writes = stream->Writes();
  // The first no-buffer ask, the refused write, then each step and its ask.
  ASSERT_EQ(2u + 2 * 4, writes.size());
  EXPECT_FALSE(writes[0].hasBuffer);
  EXPECT_EQ(kWrongState, writes[1].result);
  EXPECT_EQ(441u * kFrameBytes, writes[2].bytes.size()) << "the bytes are copied";
  EXPECT_EQ(0x11, writes[2].bytes[0]);
  EXPECT_EQ(kInvalidArg, stream->Write(nullptr));
}

TEST_F(AudioStreamTest, ScriptedRefusalsLeaveTheTimeLineAlone) {
  ComRef<AudioStream> stream = AudioStream::Create();
  ASSERT_EQ(kOk, stream->Init(&kStereo44k, nullptr));
  ASSERT_EQ(kOk, WriteFrames(*stream.Get(), 441, 0, kWriteTimed));
  stream->FailNextWrites(1);
  // Time 10 is exactly where the first 441 frames end, so the time rules would accept this block
  // and only the script can refuse it.
  EXPECT_EQ(kFail, WriteFrames(*stream.Get(), 441, 10, kWriteContinuous));
  EXPECT_EQ(-1, stream->Writes().back().placedAtFrame);
  EXPECT_EQ(10u, AskExpected(*stream.Get()));

  // A decider that looks at the stream while it decides: it is called
  // without the stream's lock. It refuses timed blocks.
  AudioStream* self = stream.Get();
  // The callable captures a plain pointer because the stream stores it: a counted reference in
  // there would make the stream keep itself alive.
  stream->SetWriteDecider([self](const WriteRecord& write) {
    // Both writes below see 10 here: the first is refused and moves nothing, and the second is
    // decided on before it is placed.
    EXPECT_EQ(10u, self->ExpectedTime());
    return write.kind == kWriteTimed ? kFail : kOk;
  });
  EXPECT_EQ(kFail, WriteFrames(*stream.Get(), 441, 10, kWriteTimed));
  EXPECT_EQ(kOk, WriteFrames(*stream.Get(), 441, 10, kWriteContinuous));
  // The accepted block has moved E to 20, so the decider's own check for 10 would fail if it ran
  // again.
  stream->SetWriteDecider({});
  EXPECT_EQ(20u, AskExpected(*stream.Get()));
}

TEST_F(AudioStreamTest, SinksAreHeldUntilRemovedOrTheStreamDies) {
  // The sinks live outside the inner block so that they outlast the stream and their counts can
  // still be read after it has gone.
  FakeSink kept;
  FakeSink removed;
  {
    ComRef<AudioStream> stream = AudioStream::Create();
    EXPECT_EQ(kOk, stream->AddUnderflowNotification(&kept));
    EXPECT_EQ(kOk, stream->AddUnderflowNotification(&removed));
    EXPECT_EQ(kInvalidArg, stream->AddUnderflowNotification(&kept)) << "registered once";
    EXPECT_EQ(kInvalidArg, stream->AddUnderflowNotification(nullptr));
    EXPECT_EQ(1u, kept.count);
    EXPECT_EQ(1u, removed.count);

    EXPECT_EQ(kOk, stream->RemoveUnderflowNotification(&removed));
    EXPECT_EQ(0u, removed.count);
    EXPECT_EQ(kFail, stream->RemoveUnderflowNotification(&removed)) << "not registered any more";

    // The stream was never given a format: sinks and notifications work without Init. One sink is
    // left, hence one result, and both numbers reach it unchanged.
    std::vector<Result> results = stream->NotifyDry(1200, 200);
    EXPECT_EQ(std::vector<Result>{kOk}, results);
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1200, 200}}), kept.calls);
    EXPECT_TRUE(removed.calls.empty());
    // Four adds and two removes, of which two adds and one remove were refused. The notification
    // itself is not a sink event.
    EXPECT_EQ(6u, stream->SinkEvents().size()) << "refused calls are recorded too";
  }
  EXPECT_EQ(0u, kept.count) << "the dying stream releases its sinks";
}

// The renderer writes to the stream from inside its dry notification: the
// stream must call its sinks with its lock released.
TEST_F(AudioStreamTest, SinkMayWriteFromItsNotification) {
  ComRef<AudioStream> stream = AudioStream::Create();
  ASSERT_EQ(kOk, stream->Init(&kStereo44k, nullptr));
  FakeSink sink;
  // The write happens while NotifyDry is still running, and the sink's own result must come back
  // through NotifyDry's list.
  sink.onDry = [this, &stream] {
    EXPECT_EQ(kOk, WriteFrames(*stream.Get(), 441, 0, kWriteTimed));
    return kRebufferStarted;
  };
  ASSERT_EQ(kOk, stream->AddUnderflowNotification(&sink));
  EXPECT_EQ(std::vector<Result>{kRebufferStarted}, stream->NotifyDry(0, 200));
  EXPECT_EQ(1u, stream->Writes().size());
  // The sink is declared after the stream and so is destroyed first; it has to be taken out here,
  // or the stream would later release a dead object.
  EXPECT_EQ(kOk, stream->RemoveUnderflowNotification(&sink));
}

TEST_F(AudioStreamTest, ExtraInterfacesCanBeWithheld) {
  struct Case {
    bool streamEx;
    bool objectFactory;
  };
  // The two switches are independent, so all four combinations are tried.
  const Case kCases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "Ex " << c.streamEx << ", factory " << c.objectFactory);
    AudioStreamFeatures features;
    features.streamEx = c.streamEx;
    features.objectFactory = c.objectFactory;
    ComRef<AudioStream> stream = AudioStream::Create(features);
    ComRef<IAudioStreamEx> ex = QueryAs<IAudioStreamEx>(stream.Get(), kIidAudioStreamEx);
    ComRef<IObjectFactory> factory = QueryAs<IObjectFactory>(stream.Get(), kIidObjectFactory);
    EXPECT_EQ(c.streamEx, static_cast<bool>(ex));
    EXPECT_EQ(c.objectFactory, static_cast<bool>(factory));
    // A non-null start value shows that a refused query writes null to its out pointer and does
    // not just leave it alone.
    void* junk = reinterpret_cast<void*>(0x1);
    if (!c.streamEx) {
      EXPECT_EQ(kNoInterface, stream->QueryInterface(kIidAudioStreamEx, &junk));
      EXPECT_EQ(nullptr, junk);
    }
    if (factory) {
      ComRef<IBuffer> buffer;
      EXPECT_EQ(kOk, factory->CreateInstance(kClsidBuffer, buffer.PutVoid()));
      EXPECT_TRUE(buffer);
      // The request made through the queried interface is counted by the stream's own factory.
      EXPECT_EQ(1, stream->factory().InstanceRequestCount());
    }
  }
}

}  // namespace
}  // namespace host
}  // namespace kvx
