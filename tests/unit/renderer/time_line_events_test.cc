// time_line_events_test.cc: state changes, dry notifications that catch up or start
// a rebuffer, the delay and preroll window, and how a rebuffer ends.
#include <gtest/gtest.h>

#include "tests/unit/renderer/engine_fixture.h"

namespace kvx::testing {
namespace {

// Drives a renderer through its callbacks and checks what it wrote, which state it is in and what
// it reported to the stream. A packet sent before OnTimeSync is written at once, while one sent
// during playback waits in a queue, so the order of calls decides how much audio a dry
// notification finds. A dry notification at t asking for n ms writes queued audio towards t + n;
// when the queue runs out first, a rebuffer can start. Its start shows as the report {1, 0} and
// its end as {1, 1}. 0xFFFFFFFF means no written end or no rebuffer target.
class TimeLineEvents : public EngineTest {
 protected:
  Result Dry(uint32_t t, uint32_t needed) {
    ComRef<IUnderflowNotification> sink =
        QueryAs<IUnderflowNotification>(renderer.Get(), kIidUnderflowNotification);
    return sink->OnDryNotification(t, needed);
  }
  // Queues `ms` of audio in 10 ms packets from `from`, without pumping.
  void QueueWhilePlaying(uint32_t from, uint32_t ms) {
    // The sync has to come first: it finds an empty queue, and the state it sets keeps the
    // following packets queued.
    ASSERT_EQ(kOk, renderer->OnTimeSync(from));
    for (uint32_t t = from; t < from + ms; t += 10) {
      ASSERT_EQ(kOk, SendPcm(t, 10));
    }
  }
  // Keeps the order of arrival but drops the channel, so tests that care about the channel read
  // stream->Reports() directly.
  std::vector<std::pair<uint32_t, uint32_t>> Reports() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const host::RebufferReport& r : stream->Reports()) out.emplace_back(r.needed, r.available);
    return out;
  }
  using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
};

TEST_F(TimeLineEvents, TimeSyncLeavesEveryStateForPlaying) {
  ASSERT_EQ(kOk, StartStream());
  using S = RendererState;
  EXPECT_EQ(S::kIdle, engine->StateForTesting());
  ASSERT_EQ(kOk, renderer->OnBuffering(0, 0));
  EXPECT_EQ(S::kBuffering, engine->StateForTesting());
  ASSERT_EQ(kOk, renderer->OnTimeSync(0));
  EXPECT_EQ(S::kPlaying, engine->StateForTesting());
  ASSERT_EQ(kOk, renderer->OnPause(0));
  EXPECT_EQ(S::kPaused, engine->StateForTesting());
  ASSERT_EQ(kOk, renderer->OnTimeSync(0));
  EXPECT_EQ(S::kPlaying, engine->StateForTesting());
  ASSERT_EQ(kOk, renderer->OnSeekBegin(0, 1000));
  EXPECT_EQ(S::kSeeking, engine->StateForTesting());
  ASSERT_EQ(kOk, renderer->OnSeekEnd(0, 1000));
  EXPECT_EQ(S::kSeeking, engine->StateForTesting()) << "OnSeekEnd leaves the state alone";
  ASSERT_EQ(kOk, renderer->OnPlaybackBegin(0));
  EXPECT_EQ(S::kSeeking, engine->StateForTesting());
  ASSERT_EQ(kOk, renderer->OnTimeSync(1000));
  EXPECT_EQ(S::kPlaying, engine->StateForTesting());
  ASSERT_EQ(kOk, renderer->CloseStream());
  EXPECT_EQ(S::kIdle, engine->StateForTesting());
}

// The drop covers only the span between OnSeekBegin and OnSeekEnd. The state is still kSeeking
// when the packet at 4000 arrives, yet that packet is written, so the state alone cannot decide
// what is dropped.
TEST_F(TimeLineEvents, PacketsDuringASeekAreDroppedAndTheFormatRestartsAtTheSeekTime) {
  ASSERT_EQ(kOk, StartStream());
  ASSERT_EQ(kOk, SendPcm(700, 10));
  ASSERT_EQ(kOk, renderer->OnSeekBegin(710, 4000));
  ASSERT_EQ(kOk, SendPcm(710, 10));  // dropped
  ASSERT_EQ(kOk, renderer->OnSeekEnd(710, 4000));
  ASSERT_EQ(kOk, SendPcm(4000, 10));
  std::vector<host::WriteRecord> writes = BufferWrites();
  // Two writes, at 700 and 4000; a third would mean the packet at 710 got through.
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ(4000u, writes[1].time);
  EXPECT_EQ(kWriteTimed, writes[1].kind) << "nothing written since the seek";
  // The first packet set the start time once; the seek set it again.
  EXPECT_EQ((std::vector<uint32_t>{700, 4000}), control.resetStartTimes);
}

TEST_F(TimeLineEvents, DryBeforeAnyPacketDoesNothing) {
  ASSERT_EQ(kOk, StartStream());
  EXPECT_EQ(kOk, Dry(0, 200));
  EXPECT_TRUE(BufferWrites().empty());
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(0xFFFFFFFFu, engine->WrittenEndForTesting());
}

// All audio is written before playback, so the queue is empty and a dry call can move the written
// end only by following t. With 0 ms needed the target is t itself.
TEST_F(TimeLineEvents, WrittenEndFollowsAStreamThatPlayedPastIt) {
  ASSERT_EQ(kOk, StartStream());
  ASSERT_EQ(kOk, SendPcm(0, 1000));
  ASSERT_EQ(1000u, engine->WrittenEndForTesting());
  (void)Dry(1005, 0);
  EXPECT_EQ(1000u, engine->WrittenEndForTesting()) << "5 ms: rounding, not playing past";
  (void)Dry(1006, 0);
  EXPECT_EQ(1006u, engine->WrittenEndForTesting());
}

TEST_F(TimeLineEvents, CatchUpOnlyWhenLessThanFiveMillisecondsAreAhead) {
  ASSERT_EQ(kOk, StartStream());
  ASSERT_EQ(kOk, SendPcm(0, 1000));
  // The first 1000 ms are already written; these 500 ms stay queued for the catch-up to draw on.
  QueueWhilePlaying(1000, 500);
  const size_t before = BufferWrites().size();
  EXPECT_EQ(kOk, Dry(994, 100));  // 6 ms ahead: enough
  EXPECT_EQ(before, BufferWrites().size());
  EXPECT_EQ(kOk, Dry(996, 100));  // 4 ms ahead: catch up to 1096
  // The target is 996 + 100 = 1096. Blocks of 10 ms from 1000 end at 1090, still short, then at
  // 1100.
  EXPECT_EQ(1100u, engine->WrittenEndForTesting()) << "single blocks until past t + n";
  EXPECT_TRUE(Reports().empty());
}

TEST_F(TimeLineEvents, DelayAndPrerollWindow) {
  header->SetUInt32("Delay", 3000);
  header->SetUInt32("Preroll", 2000);
  ASSERT_EQ(kOk, StartStream());
  QueueWhilePlaying(0, 100);
  // 500 + 2000 - 3000 = -500, so the queued 100 ms stay unwritten.
  EXPECT_EQ(kOk, Dry(500, 50)) << "t + preroll - delay is not above 0";
  EXPECT_TRUE(BufferWrites().empty());
  // 1500 + 2000 - 3000 = 500 opens the window, but 100 ms of audio cannot reach 1700. Only t <
  // 3000 holds the rebuffer back.
  EXPECT_EQ(kOk, Dry(1500, 200)) << "catches up, the queue runs dry, but t is before the delay";
  EXPECT_FALSE(BufferWrites().empty());
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(kRebufferStarted, Dry(3000, 200));
  EXPECT_EQ((Pairs{{1, 0}}), Reports());
}

TEST_F(TimeLineEvents, StarvedCatchUpStartsARebufferThatWritesEnd) {
  ASSERT_EQ(kOk, StartStream());
  QueueWhilePlaying(0, 100);
  // The queue ends at 100 while the target is 50 + 200 = 250, so the catch-up starves.
  EXPECT_EQ(kRebufferStarted, Dry(50, 200));
  EXPECT_EQ(250u, engine->RebufferTargetForTesting());
  EXPECT_EQ((Pairs{{1, 0}}), Reports());
  ASSERT_EQ(host::RebufferChannel::kMediaStreamAudio, stream->Reports()[0].channel);

  // Audio arrives, but not yet up to the target.
  for (uint32_t t = 100; t < 200; t += 10) {
    ASSERT_EQ(kOk, SendPcm(t, 10));
  }
  // At most 200 ms can be written by now, 50 short of the target, so the rebuffer goes on.
  ASSERT_EQ(kOk, renderer->OnTimeSync(100));
  EXPECT_EQ((Pairs{{1, 0}}), Reports());
  for (uint32_t t = 200; t < 300; t += 10) {
    ASSERT_EQ(kOk, SendPcm(t, 10));
  }
  ASSERT_EQ(kOk, renderer->OnTimeSync(200));
  EXPECT_EQ((Pairs{{1, 0}, {1, 1}}), Reports()) << "ended by the write that reached 250";
  EXPECT_EQ(0xFFFFFFFFu, engine->RebufferTargetForTesting());
}

TEST_F(TimeLineEvents, SeekAndEndOfPacketsEndARebuffer) {
  for (bool bySeek : {true, false}) {
    SCOPED_TRACE(bySeek ? "seek" : "end of packets");
    // Both passes share this stream, so the first pass's reports must go before the second
    // compares its own. The renderer and player are made anew because the first pass closes its
    // stream.
    stream->Clear();
    ComRef<host::AudioPlayer> p = host::AudioPlayer::Create();
    player = p;
    ScriptedRendererRefs refs = NewScriptedRenderer(&control);
    renderer = refs.renderer;
    plugin = refs.plugin;
    engine = refs.impl;
    ASSERT_EQ(kOk, StartStream());
    QueueWhilePlaying(0, 50);
    // Only 50 ms exist against a target of 220, so the written audio cannot end this rebuffer; the
    // seek or the end of packets must.
    ASSERT_EQ(kRebufferStarted, Dry(20, 200));
    if (bySeek) {
      ASSERT_EQ(kOk, renderer->OnSeekBegin(20, 9000));
    } else {
      ASSERT_EQ(kOk, renderer->OnPacketsEnd());
    }
    EXPECT_EQ((Pairs{{1, 0}, {1, 1}}), Reports());
    EXPECT_EQ(0xFFFFFFFFu, engine->RebufferTargetForTesting());
    (void)renderer->CloseStream();
  }
}

TEST_F(TimeLineEvents, NoRebufferAfterTheEndOfPackets) {
  ASSERT_EQ(kOk, StartStream());
  QueueWhilePlaying(0, 50);
  ASSERT_EQ(kOk, renderer->OnPacketsEnd());
  // From 100 on, t lies past the 50 ms of audio, which would starve a catch-up if more packets
  // were still expected.
  for (uint32_t t : {10u, 100u, 1000u, 5000u}) EXPECT_EQ(kOk, Dry(t, 200)) << t;
  EXPECT_TRUE(Reports().empty());
}

TEST_F(TimeLineEvents, RebufferReportGoesToThePlainStreamOrNowhere) {
  for (bool hasStream : {true, false}) {
    SCOPED_TRACE(hasStream ? "IMediaStream only" : "no stream object");
    ComRef<host::MediaStream> plain = host::MediaStream::Create(false);
    ComRef<host::AudioPlayer> p = host::AudioPlayer::Create();
    ScriptedRendererRefs refs = NewScriptedRenderer(&control);
    IRenderer* r = refs.renderer.Get();
    ASSERT_EQ(kOk, StartStream(refs, hasStream ? plain.Get() : nullptr, p.Get(), header.Get()));
    ASSERT_EQ(kOk, r->OnTimeSync(0));
    ASSERT_EQ(kOk, r->OnStreamPacket(host::Packet::Create(CountingPcm(10), 0).Get(), 0));
    // Goes through refs.sink because Dry() would query the fixture's own renderer. One 10 ms
    // packet falls short of the target 0 + 200.
    EXPECT_EQ(kRebufferStarted, refs.sink->OnDryNotification(0, 200));
    Renderer* impl = refs.impl;
    if (hasStream) {
      ASSERT_EQ(1u, plain->Reports().size());
      EXPECT_EQ(host::RebufferChannel::kMediaStream, plain->Reports()[0].channel);
      EXPECT_EQ(200u, impl->RebufferTargetForTesting());
    } else {
      EXPECT_EQ(0xFFFFFFFFu, impl->RebufferTargetForTesting()) << "no target without a stream";
    }
    (void)r->CloseStream();
    // The sink reference outlives the stream, so a late notification can still arrive and must
    // return kOk instead of starting another rebuffer.
    EXPECT_EQ(kOk, refs.sink->OnDryNotification(0, 200)) << "after CloseStream: ignored";
  }
}

}  // namespace
}  // namespace kvx::testing
