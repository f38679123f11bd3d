// audio_output_test.cc: the data path: how blocks are stamped and marked
// continuous, how much one pump writes, how refused blocks are repaired,
// and what the renderer answers when called out of order.
#include <gtest/gtest.h>

#include "tests/unit/renderer/engine_fixture.h"

namespace kvx::testing {
namespace {

using AudioOutput = EngineTest;

TEST_F(AudioOutput, ContinuationWithinFiveMilliseconds) {
  ASSERT_EQ(kOk, StartStream());
  ASSERT_EQ(kOk, SendPcm(0, 100));    // first block: nothing written yet, timed
  ASSERT_EQ(kOk, SendPcm(105, 10));   // 5 ms after the end: continuation
  ASSERT_EQ(kOk, SendPcm(121, 10));   // 6 ms after 115: timed
  ASSERT_EQ(kOk, SendPcm(100, 10));   // overlaps: continuation
  std::vector<host::WriteRecord> writes = BufferWrites();
  ASSERT_EQ(4u, writes.size());
  EXPECT_EQ(kWriteTimed, writes[0].kind);
  EXPECT_EQ(kWriteContinuous, writes[1].kind);
  EXPECT_EQ(kWriteTimed, writes[2].kind);
  EXPECT_EQ(kWriteContinuous, writes[3].kind);
  EXPECT_EQ(131u, engine->WrittenEndForTesting()) << "the written end never moves back";
}

TEST_F(AudioOutput, TimeOffsetsMoveBlockTimes) {
  ASSERT_EQ(kOk, StartStream());
  ASSERT_EQ(kOk, SendPcm(40, 10, 0, false, 100));   // 40 - 100 is below 0: 0
  ASSERT_EQ(kOk, SendPcm(150, 10, 0, false, 100));  // 50
  ASSERT_EQ(kOk, SendPcm(40, 10, 0, false, -100));  // 140
  std::vector<host::WriteRecord> writes = BufferWrites();
  ASSERT_EQ(3u, writes.size());
  EXPECT_EQ(0u, writes[0].time);
  EXPECT_EQ(50u, writes[1].time);
  EXPECT_EQ(140u, writes[2].time);
}

TEST_F(AudioOutput, OnePumpWritesAboutTwoHundredMilliseconds) {
  ASSERT_EQ(kOk, StartStream());
  ASSERT_EQ(kOk, renderer->OnTimeSync(0));  // Playing: packets no longer pump
  for (uint32_t i = 0; i < 60; ++i) ASSERT_EQ(kOk, SendPcm(i * 10, 10, i * 80));
  EXPECT_TRUE(BufferWrites().empty());
  ASSERT_EQ(kOk, renderer->OnTimeSync(0));
  EXPECT_EQ(20u, BufferWrites().size()) << "from nothing written to 200 ms";
  ASSERT_EQ(kOk, renderer->OnTimeSync(100));
  EXPECT_EQ(40u, BufferWrites().size()) << "200 ms more, whatever the sync time";
  EXPECT_EQ(400u, engine->WrittenEndForTesting());

  // After a seek the written end is none: the first block alone reaches
  // past 200 and the pump stops after it.
  ASSERT_EQ(kOk, renderer->OnSeekBegin(400, 5000));
  ASSERT_EQ(kOk, renderer->OnSeekEnd(400, 5000));
  ASSERT_EQ(kOk, renderer->OnTimeSync(5000));
  for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(kOk, SendPcm(5000 + i * 10, 10));
  ASSERT_EQ(kOk, renderer->OnTimeSync(5000));
  EXPECT_EQ(41u, BufferWrites().size());
}

// Makes the device refuse, beyond its own rules, any block that starts
// before the time it expects and any continuation that does not start
// exactly there (the device alone absorbs a few ms of jitter).
void RefuseOverlapsAndGaps(host::AudioStream* device) {
  device->SetWriteDecider([device](const host::WriteRecord& w) {
    const uint32_t expected = device->ExpectedTime();
    if (static_cast<int32_t>(w.time - expected) < 0) return kFail;
    if (w.kind == kWriteContinuous && w.time != expected) return kFail;
    return kOk;
  });
}

TEST_F(AudioOutput, RefusedBlocksAreRepaired) {
  ASSERT_EQ(kOk, StartStream());
  ComRef<host::AudioStream> device = Device();
  RefuseOverlapsAndGaps(device.Get());
  ASSERT_EQ(kOk, SendPcm(0, 100));

  // A continuation 3 ms late would leave a gap: retried once as timed.
  ASSERT_EQ(kOk, SendPcm(103, 10));
  std::vector<host::WriteRecord> writes = BufferWrites();
  ASSERT_EQ(3u, writes.size());
  EXPECT_EQ(kWriteContinuous, writes[1].kind);
  EXPECT_TRUE(Failed(writes[1].result));
  EXPECT_EQ(kWriteTimed, writes[2].kind);
  EXPECT_EQ(kOk, writes[2].result);
  EXPECT_EQ(113u, engine->WrittenEndForTesting());

  // Wholly in the past: dropped, and the format discards before the
  // stream's expected time.
  ASSERT_EQ(kOk, SendPcm(20, 30));
  writes = BufferWrites();
  ASSERT_EQ(4u, writes.size());
  EXPECT_TRUE(Failed(writes[3].result));
  EXPECT_EQ(113u, engine->WrittenEndForTesting());
  EXPECT_EQ(113u, engine->FormatForTesting()->DiscardTimeForTesting());
}

TEST_F(AudioOutput, StraddlingBlockIsCutToTheExpectedTime) {
  ASSERT_EQ(kOk, StartStream());
  ComRef<host::AudioStream> device = Device();
  RefuseOverlapsAndGaps(device.Get());
  ASSERT_EQ(kOk, SendPcm(0, 100));
  ASSERT_EQ(kOk, SendPcm(80, 50, 640));  // frames counted from 640 (80 ms)
  std::vector<host::WriteRecord> writes = BufferWrites();
  ASSERT_EQ(3u, writes.size());
  EXPECT_TRUE(Failed(writes[1].result));
  EXPECT_EQ(100u, writes[2].time);
  EXPECT_EQ(kOk, writes[2].result);
  ASSERT_EQ(30 * kBytesPerMs, writes[2].bytes.size());
  EXPECT_EQ(CountingPcm(30, 800), writes[2].bytes) << "the first 20 ms were cut, nothing else";
  EXPECT_EQ(130u, engine->WrittenEndForTesting());
}

TEST_F(AudioOutput, GapRetriedOnlyOnce) {
  ASSERT_EQ(kOk, StartStream());
  ComRef<host::AudioStream> device = Device();
  ASSERT_EQ(kOk, SendPcm(0, 100));
  device->FailNextWrites(3);
  ASSERT_EQ(kOk, SendPcm(150, 10));  // timed already: no retry
  EXPECT_EQ(2u, BufferWrites().size());
  ASSERT_EQ(kOk, SendPcm(103, 10));  // continuation: refused, retried timed, refused again
  EXPECT_EQ(4u, BufferWrites().size());
  EXPECT_EQ(100u, engine->WrittenEndForTesting());
}

TEST_F(AudioOutput, WithoutAStreamBlocksCountAsWritten) {
  host::AudioStreamFeatures features;
  features.initResult = MakeResult(1);  // the stream is given up
  player->SetStreamFeatures(features);
  EXPECT_EQ(MakeResult(1), StartStream());
  ASSERT_EQ(kOk, SendPcm(0, 40));
  EXPECT_EQ(40u, engine->WrittenEndForTesting());
}

TEST_F(AudioOutput, EndOfPacketsAsksForTheRestOnEveryFetch) {
  ASSERT_EQ(kOk, StartStream());
  ASSERT_EQ(kOk, SendPcm(0, 10));
  const size_t before = control.endOfPacketsSeen.size();
  ASSERT_EQ(kOk, renderer->OnPacketsEnd());
  ASSERT_EQ(kOk, renderer->OnTimeSync(10));
  ASSERT_GT(control.endOfPacketsSeen.size(), before);
  for (size_t i = before; i < control.endOfPacketsSeen.size(); ++i) {
    EXPECT_TRUE(control.endOfPacketsSeen[i]) << "fetch " << i;
  }
}

TEST_F(AudioOutput, CallsOutOfOrderFailSoundly) {
  enum Stage { kFresh, kAttached, kOpened, kClosed };
  for (Stage stage : {kFresh, kAttached, kOpened, kClosed}) {
    SCOPED_TRACE(stage);
    ScriptedRendererRefs refs = NewScriptedRenderer(&control);
    IPlugin* p = refs.plugin.Get();
    IRenderer* r = refs.renderer.Get();
    IUnderflowNotification* u = refs.sink.Get();
    if (stage >= kAttached) {
      ASSERT_EQ(kOk, p->AttachHost(context.Get()));
    }
    if (stage >= kOpened) {
      ASSERT_EQ(kOk, r->OpenStream(stream.Get(), player.Get()));
    }
    if (stage == kClosed) {
      ASSERT_EQ(kOk, r->OnStreamHeader(header.Get()));
      ASSERT_EQ(kOk, r->CloseStream());
    }
    // Before AttachHost there is no lock and no factory; before OpenStream
    // no player. Opened but without a header, the stream calls fail too.
    if (stage == kFresh || stage == kAttached) {
      EXPECT_EQ(kFail, r->OnStreamHeader(header.Get()));
    }
    ComRef<host::Packet> packet = host::Packet::Create(CountingPcm(10), 0);
    EXPECT_EQ(kFail, r->OnStreamPacket(packet.Get(), 0));
    EXPECT_EQ(kFail, r->OnTimeSync(0));
    EXPECT_EQ(kFail, r->OnSeekBegin(0, 100));
    EXPECT_EQ(kOk, r->OnSeekEnd(0, 100));
    EXPECT_EQ(kOk, u->OnDryNotification(0, 200)) << "nothing to do, nothing refused";
    EXPECT_EQ(kOk, r->OnBuffering(0, 0));
    EXPECT_EQ(stage == kFresh ? kFail : kOk, r->OnPause(0));
    EXPECT_EQ(stage == kFresh ? kFail : kOk, r->OnPacketsEnd());
    EXPECT_EQ(kOk, r->CloseStream());
  }
}

}  // namespace
}  // namespace kvx::testing
