// stream_header_test.cc: the version check, the preroll, the audio stream
// opened for the header, and the further streams a format change opens.
#include <gtest/gtest.h>

#include "tests/unit/renderer/engine_fixture.h"

namespace kvx::testing {
namespace {

using StreamHeader = EngineTest;

// Feeds stream headers to a renderer built around a scripted plugin and checks the result, the
// properties written back, the streams the player was asked for and the format object in use.
// Cases that need a fresh engine build one from the shared control record and close it at the end
// of the pass, while the rest go through the fixture's own renderer. Header properties and script
// entries are set before StartStream, because the header is read there. Packets are then sent
// where a test needs to see which stream gets the blocks.
TEST_F(StreamHeader, VersionRules) {
  struct Case {
    const char* property;
    uint32_t value;
    Result expected;
  };
  const Case cases[] = {
      {nullptr, 0, kOk},                      // neither property
      {"StreamVersion", 0x000FFFFF, kOk},     // only the low 20 bits set
      {"StreamVersion", 0x00100000, kFail},   // minor 1
      {"StreamVersion", 0x10000000, kFail},   // major 1
      {"ContentVersion", 0x000FFFFF, kOk},
      {"ContentVersion", 0x00100000, kFail},
      {"ContentVersion", 0x10000000, kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.property ? c.property : "none") << " " << c.value);
    // The header object is shared by all passes. A StreamVersion of 0x00100000 left over from an
    // earlier pass would make the ContentVersion case 0x000FFFFF fail too.
    header->Remove("StreamVersion");
    header->Remove("ContentVersion");
    if (c.property != nullptr) header->SetUInt32(c.property, c.value);
    // The context keeps upgrade requests across passes, so without this the second refused case
    // would find two entries instead of one.
    context->upgrades().Clear();
    ScriptedRendererRefs r = NewScriptedRenderer(&control);
    EXPECT_EQ(c.expected, StartStream(r, stream.Get(), player.Get(), header.Get()));
    std::vector<std::string> asked = context->upgrades().Identifiers();
    if (Failed(c.expected)) {
      ASSERT_EQ(1u, asked.size());
      EXPECT_EQ("audio/NULL", asked[0]) << "the generic renderer's MIME type";
    } else {
      EXPECT_TRUE(asked.empty());
    }
    (void)r.renderer->CloseStream();
  }
}

TEST_F(StreamHeader, PrerollDefaultsAndClamps) {
  struct Case {
    bool present;
    uint32_t preroll, effective;
  };
  // Absent and 0 both give 2000, and 9000 is cut to 7500. The 1234 case shows that 2000 is a
  // default and not a lower limit.
  const Case cases[] = {{false, 0, 2000}, {true, 0, 2000}, {true, 7500, 7500},
                        {true, 9000, 7500}, {true, 1234, 1234}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.present << " " << c.preroll);
    // A new header for each pass, because the renderer writes the effective value into it. A
    // reused one would carry 2000 into the next case and hide the absent one.
    ComRef<host::Values> h = host::Values::Create();
    if (c.present) h->SetUInt32("Preroll", c.preroll);
    ScriptedRendererRefs r = NewScriptedRenderer(&control);
    ASSERT_EQ(kOk, StartStream(r, stream.Get(), player.Get(), h.Get()));
    EXPECT_EQ(c.effective, r.impl->PrerollForTesting());
    EXPECT_EQ(c.effective, h->GetUInt32("Preroll").value_or(0)) << "written back";
    (void)r.renderer->CloseStream();
  }
}

TEST_F(StreamHeader, OpensOneStreamInTheHeadersFormat) {
  header->SetUInt32("Delay", 3000);
  ASSERT_EQ(kOk, StartStream());
  ASSERT_EQ(1u, player->StreamCount());
  ComRef<host::AudioStream> device = Device();
  std::optional<PcmFormat> pcm = device->Format();
  ASSERT_TRUE(pcm.has_value());
  EXPECT_EQ(kChannels, pcm->channels);
  EXPECT_EQ(16, pcm->bitsPerSample);
  EXPECT_EQ(kRate, pcm->samplesPerSecond);
  // Two channels of 2 bytes at 8 samples per ms make 32 bytes per ms, so 200 ms plus 4 bytes is
  // 6404, the last number in the debug text below.
  EXPECT_EQ(200 * kBytesPerMs + 4, pcm->maxBlockSize);
  EXPECT_EQ(3000u, engine->DelayForTesting());
  ASSERT_EQ(1u, device->Sinks().size()) << "the renderer listens for underflow";
  // The cast yields the address of the interface part of the engine, which is what the sink list
  // holds and which can differ from the engine's own address.
  EXPECT_EQ(static_cast<IUnderflowNotification*>(engine), device->Sinks()[0].Get());
  // The debug text of the set-up, as the host receives it (CR LF rules).
  std::vector<std::string> texts = context->errors().Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ("AS Init (2,16,8000,6404)", texts[0]);
}

TEST_F(StreamHeader, StreamInitResultsDecideWhetherTheStreamIsKept) {
  struct Case {
    Result init;
    bool kept;
  };
  // Of these three results kOk alone keeps the stream. The value 1 is handed back to the caller
  // unchanged, yet the stream is dropped just as for kFail.
  const Case cases[] = {{kOk, true}, {MakeResult(0x00000001), false}, {kFail, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.init);
    host::AudioStreamFeatures features;
    features.initResult = c.init;
    ComRef<host::AudioPlayer> p = host::AudioPlayer::Create(true, features);
    ScriptedRendererRefs r = NewScriptedRenderer(&control);
    EXPECT_EQ(c.init, StartStream(r, stream.Get(), p.Get(), header.Get()));
    // A kept stream gets the writes; a released one leaves blocks counted as
    // written with nobody to take them.
    (void)r.renderer->OnStreamPacket(host::Packet::Create(CountingPcm(10), 0).Get(), 0);
    // The player still lists the stream after the renderer has let go of it, so its write count
    // can be read in both cases.
    EXPECT_EQ(c.kept ? 1u : 0u, p->Stream(0)->Writes().size());
    (void)r.renderer->CloseStream();
  }
}

TEST_F(StreamHeader, NoStreamWhenThePlayerRefuses) {
  // Must be set before StartStream, since the audio stream is requested while the header is
  // handled.
  player->FailNewAudioStream(kOutOfMemory);
  EXPECT_EQ(kOutOfMemory, StartStream());
  EXPECT_EQ(kFail, SendPcm(0, 10)) << "no accepted header: packets are refused";
}

TEST_F(StreamHeader, SecondHeaderReleasesTheFirstFormat) {
  ASSERT_EQ(kOk, StartStream());
  // Kept for comparing addresses and not to be dereferenced later, since the second header
  // releases this object.
  AudioFormat* first = engine->FormatForTesting();
  ASSERT_EQ(kOk, renderer->OnStreamHeader(header.Get()));
  EXPECT_NE(first, engine->FormatForTesting());
  EXPECT_EQ(2, control.formatsMade);
  // The census at TearDown proves the first format and stream went.
}

TEST_F(StreamHeader, FormatChangeOpensFurtherStreamsAndGrowsTheArray) {
  control.mayChangeFormat = true;
  // Blocks 1..5 each change the rate, so five new streams follow the first.
  for (int i = 1; i <= 5; ++i) {
    // Rates run from 9000 to 13000, each unlike the one before, while channels, sample size and
    // block size stay as they were. The rate alone forces each switch.
    PcmFormat pcm{kChannels, 16, kRate + 1000 * static_cast<uint32_t>(i), 6404};
    control.formatAtBlock[i] = pcm;
  }
  ASSERT_EQ(kOk, StartStream());
  // Packets 0 to 6 go one past the last scripted change, so the final block shows that an
  // unchanged format stays on the same stream.
  for (uint32_t i = 0; i < 7; ++i) ASSERT_EQ(kOk, SendPcm(i * 10, 10));
  EXPECT_EQ(6u, player->StreamCount());
  EXPECT_EQ(5u, engine->CurrentStreamForTesting());
  EXPECT_EQ(8u, engine->StreamCapacityForTesting()) << "the fifth switch grew 4 slots to 8";
  // Each earlier stream stopped reporting underflow when it was left.
  for (size_t s = 0; s + 1 < player->StreamCount(); ++s) {
    EXPECT_TRUE(Device(s)->Sinks().empty()) << "stream " << s;
  }
  EXPECT_EQ(1u, Device(5)->Sinks().size());
  // The first block on a new stream is timed.
  std::vector<host::WriteRecord> writes = BufferWrites(1);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(kWriteTimed, writes[0].kind);
}

TEST_F(StreamHeader, SmallerBlockSizeNeedsNoNewStream) {
  control.mayChangeFormat = true;
  // Only the block size differs from the header's format, 100 against 6404, so the open stream
  // already has the room.
  control.formatAtBlock[1] = PcmFormat{kChannels, 16, kRate, 100};
  ASSERT_EQ(kOk, StartStream());
  ASSERT_EQ(kOk, SendPcm(0, 10));
  // The script applies to block 1, so the first packet alone would not reach the format change.
  ASSERT_EQ(kOk, SendPcm(10, 10));
  EXPECT_EQ(1u, player->StreamCount());
}

TEST_F(StreamHeader, ZeroInTheHeadersPcmFormatIsRefused) {
  header->SetUInt32("SamplesPerSecond", 0);
  EXPECT_EQ(kFail, StartStream());
  // The refusal comes before the player is asked for a stream, so nothing has to be released.
  EXPECT_EQ(0u, player->StreamCount());
}

}  // namespace
}  // namespace kvx::testing
