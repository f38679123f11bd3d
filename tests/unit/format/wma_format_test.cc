// wma_format_test.cc: the WMA format through a real renderer on the
// reference host, decoding with the scripted decoder library: the header
// table and every way it can be malformed, the choice of sub-stream, the
// missing decoder, the decoder's configuration, and the data path (sequence
// numbers, lost packets and gaps, the re-anchoring rule, sub-stream switches
// with their hold and overlap trim, end of packets, decoder delay, a format
// change opening a second audio stream). Every test ends with every host
// object and every decoder released.
#include "plugin/format/wma_format.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/wma_fixture.h"

namespace kvx {
namespace {

using scripted::EventKind;
using testing_support::PacketPayload;
using testing_support::StreamHeaderBuilder;
using testing_support::TestWaveFormat;

// Every packet of these tests: the framing byte and four 64-byte blocks,
// decoded in one call into 800 frames (100 ms at 8000 samples per second).
constexpr uint32_t kFramesPerPacket = 800;
std::vector<uint8_t> Payload(uint8_t sequence) { return PacketPayload(sequence, 4, 64); }

scripted::Script PacketScript(uint32_t frames = kFramesPerPacket) {
  scripted::Script script;
  for (scripted::Behaviour& b : script.instances) b.framesPerCall = frames;
  return script;
}

StreamHeaderBuilder OneSubStream() { return StreamHeaderBuilder().SubStream(Wma9()); }
StreamHeaderBuilder TwoSubStreams(const TestWaveFormat& a, const TestWaveFormat& b) {
  return StreamHeaderBuilder().SubStream(a).SubStream(b);
}

std::vector<uint32_t> WriteTimes(const std::vector<host::WriteRecord>& writes) {
  std::vector<uint32_t> times;
  for (const host::WriteRecord& w : writes) {
    if (w.hasBuffer) times.push_back(w.time);
  }
  return times;
}

std::vector<uint32_t> Values(const std::vector<scripted::Event>& events) {
  std::vector<uint32_t> values;
  for (const scripted::Event& e : events) values.push_back(e.value);
  return values;
}

// ---------------------------------------------------------------------------
// The stream header.

struct HeaderCase {
  const char* what;
  StreamHeaderBuilder header;
  Result expected;
  std::function<void(scripted::Script&)> script = nullptr;
  std::function<void(host::Values&)> alter = nullptr;
};

std::vector<HeaderCase> MalformedHeaders() {
  std::vector<uint8_t> good = OneSubStream().OpaqueData();
  std::vector<uint8_t> cutData(good.begin(), good.end() - 1);
  TestWaveFormat extraBeyond = Wma9();
  extraBeyond.declaredExtraSize = 11;
  TestWaveFormat shortExtra = Wma9();
  shortExtra.extra.assign(9, 0);
  TestWaveFormat threeChannels = Wma9(8000, 3);
  TestWaveFormat pcm = Wma9();
  pcm.formatTag = 0x0001;
  TestWaveFormat older = Wma9();
  older.formatTag = 0x0160;
  older.extra.assign(4, 0);
  TestWaveFormat proNoRate = Wma9();
  proNoRate.formatTag = 0x0162;
  proNoRate.extra.assign(18, 0);
  proNoRate.avgBytesPerSecond = 0;
  TestWaveFormat losslessNoRate = proNoRate;
  losslessNoRate.formatTag = 0x0163;

  return {
      {"no OpaqueData", OneSubStream().NoOpaqueData(), kFail},
      {"the getter's own failure is passed on", OneSubStream(), kWrongState, nullptr,
       [](host::Values& v) { v.FailCalls(host::ValuesCall::kGetBuffer, kWrongState); }},
      {"OpaqueData of 1 byte", OneSubStream().RawOpaqueData({0x00}), kFail},
      {"OpaqueData of exactly 2 bytes", OneSubStream().RawOpaqueData({0x00, 0x01}), kFail},
      {"OpaqueData of 3 bytes", OneSubStream().RawOpaqueData({0x00, 0x01, 0x00}), kFail},
      {"a key count the buffer cannot hold",
       OneSubStream().RawOpaqueData({0x00, 0x01, 0x00, 0x09, 0x00, 0x00}), kFail},
      {"a key count larger than the keys written", OneSubStream().DeclaredKeys(40), kFail},
      {"a key naming sub-stream N", OneSubStream().Keys({1}), kFail},
      {"a key naming a sub-stream far beyond N", OneSubStream().Keys({0xFFFF}), kFail},
      {"a record length cut short",
       OneSubStream().RawOpaqueData({0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x1C}),
       kFail},
      {"a record's data cut short", OneSubStream().RawOpaqueData(cutData), kFail},
      {"more sub-streams declared than records", OneSubStream().DeclaredSubStreams(2).Keys({0}),
       kFail},
      {"a wave format of 17 bytes",
       StreamHeaderBuilder().SubStreamBytes(std::vector<uint8_t>(17, 0)), kFail},
      {"extra size beyond the record", StreamHeaderBuilder().SubStream(extraBeyond), kFail},
      {"too little extra data for the tag", StreamHeaderBuilder().SubStream(shortExtra), kFail},
      {"a channel count the tag does not allow", StreamHeaderBuilder().SubStream(threeChannels),
       kFail},
      {"another tag", StreamHeaderBuilder().SubStream(pcm), kFail},
      {"the older tag", StreamHeaderBuilder().SubStream(older), kFail},
      {"the older tag in the second sub-stream", TwoSubStreams(Wma9(), older), kFail},
      {"professional without a byte rate", StreamHeaderBuilder().SubStream(proNoRate),
       kInvalidArg},
      {"lossless without a byte rate", StreamHeaderBuilder().SubStream(losslessNoRate),
       kInvalidArg},
      {"no sub-streams at all", StreamHeaderBuilder().Keys({}), kFail},
      {"no ASFFlags", OneSubStream().NoAsfFlags(), kFail},
      {"empty ASFFlags", OneSubStream().RawAsfFlags({}), kFail},
      {"ASFFlags of 1 byte", OneSubStream().RawAsfFlags({0x00}), kFail},
      {"an ASFFlags count the buffer cannot hold",
       OneSubStream().RawAsfFlags({0x00, 0x05, 0x00, 0x00}), kFail},
      {"an ASFFlags count other than the key count", OneSubStream().AsfFlags({0, 0}), kFail},
      {"the decoder reports 0 channels", OneSubStream(), kFail,
       [](scripted::Script& s) { s.instances[0].channels = 0; }},
      {"the decoder reports a rate of 0", OneSubStream(), kFail,
       [](scripted::Script& s) { s.instances[0].sampleRate = 0; }},
      // 16 bits x 2^28 Hz would wrap the conversions' 32-bit byte rate to 0.
      {"the decoder reports a rate the conversions cannot hold", OneSubStream(), kFail,
       [](scripted::Script& s) { s.instances[0].sampleRate = 0x10000000; }},
      {"the decoder's Open fails", OneSubStream(), kWrongState,
       [](scripted::Script& s) { s.instances[0].openResult = kWrongState; }},
      {"the decoder's size query fails", OneSubStream(), kInvalidArg,
       [](scripted::Script& s) { s.instances[0].maxSamplesResult = kInvalidArg; }},
  };
}

// The references on the header's codec data buffer, the header's own included.
int32_t OpaqueDataReferences(host::Values& header) {
  ComRef<IBuffer> buffer;
  if (Failed(header.GetBufferProperty("OpaqueData", buffer.Put())) || !buffer) return 0;
  return static_cast<host::Buffer*>(buffer.Get())->ReferenceCount() - 1;
}

TEST_F(WmaRendererTest, MalformedHeadersAreRefusedWithTheirCodeAndLeakNothing) {
  for (const HeaderCase& c : MalformedHeaders()) {
    SCOPED_TRACE(c.what);
    scripted::Script script;
    if (c.script) c.script(script);
    Configure(script);
    ComRef<host::Values> header = c.header.Build();
    if (c.alter) c.alter(*header.Get());
    EXPECT_EQ(c.expected, Open(header));
    header->ClearFailures();
    if (header->Has("OpaqueData")) {
      EXPECT_EQ(1, OpaqueDataReferences(*header.Get())) << "the codec data is still held";
    }

    // The renderer stays usable: a good header on the same renderer plays.
    Configure(PacketScript());
    ComRef<host::Values> good = OneSubStream().Build();
    EXPECT_EQ(kOk, renderer_->OnStreamHeader(good.Get()));
    SendPacket(Payload(0), 1000);
    ASSERT_EQ(1u, WriteTimes(Writes(player_->StreamCount() - 1)).size());

    ReleaseAll();
    header.Reset();
    good.Reset();
    EXPECT_TRUE(host::CensusIs(censusAtStart()));
    EXPECT_EQ(0, library_->LiveInstances());
  }
}

TEST_F(WmaRendererTest, AGoodHeaderKeepsNoHoldOnTheCodecDataAndPublishesTheSource) {
  struct Case {
    const char* what;
    StreamHeaderBuilder header;
    bool hasBitRate;
    uint32_t bitRate;
  };
  const Case cases[] = {
      {"average bit rate", OneSubStream().UInt32("AvgBitRate", 64000).UInt32("MaxBitRate", 96000),
       true, 64000},
      {"only the maximum", OneSubStream().UInt32("MaxBitRate", 96000), true, 96000},
      {"neither", OneSubStream(), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComRef<host::Values> header = c.header.Build();
    ASSERT_EQ(kOk, Open(header));
    EXPECT_EQ(1, OpaqueDataReferences(*header.Get()));
    ComRef<IValues> own = QueryAs<IValues>(plugin_.Get(), kIidValues);
    host::Values* props = host::Values::From(own.Get());
    ASSERT_NE(nullptr, props);
    EXPECT_EQ(std::optional<std::string>("wma9"), props->GetString("SrcCodec"));
    EXPECT_EQ(c.hasBitRate ? std::optional<uint32_t>(c.bitRate) : std::nullopt,
              props->GetUInt32("SrcBitRate"));
    EXPECT_EQ(1u, Format()->AsfFlagsCountForTesting());
  }
}

// A format whose second sub-stream decoder cannot be allocated.
class StarvedFormat : public WmaFormat {
 public:
  using WmaFormat::WmaFormat;

 protected:
  StreamDecoder* NewStreamDecoder() override {
    return ++made_ == 2 ? nullptr : WmaFormat::NewStreamDecoder();
  }

 private:
  int made_ = 0;
};

TEST_F(WmaRendererTest, NoMemoryForADecoderIsOutOfMemory) {
  ASSERT_EQ(kOk, Open(OneSubStream()));
  Renderer* impl = static_cast<Renderer*>(plugin_.Get());
  ComRef<AudioFormat> format =
      ComRef<AudioFormat>::Retain(new StarvedFormat(impl->objectFactoryForFormat(), impl));
  EXPECT_EQ(2000u, format->GetDefaultPreroll()) << "before Init the base's preroll";
  ComRef<host::Values> header = TwoSubStreams(Wma9(), Wma9()).Build();
  EXPECT_EQ(kOutOfMemory, format->Init(header.Get()));
  EXPECT_EQ(1, OpaqueDataReferences(*header.Get()));
}

TEST_F(WmaRendererTest, TheSubStreamWithTheHighestRateThenMostChannelsIsChosen) {
  struct Case {
    const char* what;
    std::vector<TestWaveFormat> subStreams;
    uint32_t chosen;
    bool canChange;
  };
  const Case cases[] = {
      {"higher rate second", {Wma9(8000), Wma9(16000)}, 1, true},
      {"higher rate first", {Wma9(16000), Wma9(8000)}, 0, true},
      {"stereo beats mono at the same rate", {Wma9(8000, 1), Wma9(8000, 2)}, 1, true},
      {"six channels beat stereo", {Wma9(44100, 6), Wma9(44100, 2)}, 0, true},
      {"a full tie keeps the first", {Wma9(22050), Wma9(22050), Wma9(22050)}, 0, false},
      {"one sub-stream", {Wma9(11025, 1)}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamHeaderBuilder builder;
    for (const TestWaveFormat& s : c.subStreams) builder.SubStream(s);
    ASSERT_EQ(kOk, Open(builder));
    EXPECT_EQ(c.subStreams.size(), Format()->SubStreamCountForTesting());
    EXPECT_EQ(c.chosen, Format()->CurrentSubStreamForTesting());
    EXPECT_EQ(c.canChange ? 1u : 0u, Format()->CanChangeAudioStream());
    // The audio stream opens in the chosen sub-stream's format.
    ComRef<host::AudioStream> stream = player_->Stream(0);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->Format().has_value());
    EXPECT_EQ(c.subStreams[c.chosen].samplesPerSecond, stream->Format()->samplesPerSecond);
    EXPECT_EQ(c.subStreams[c.chosen].channels, stream->Format()->channels);
    EXPECT_EQ(16, stream->Format()->bitsPerSample);
    EXPECT_EQ(8192, stream->Format()->maxBlockSize) << "the decoder's 4096 samples";
  }
}

TEST_F(WmaRendererTest, DefaultPrerollIsThreeDecodedBlocks) {
  // 4096 samples of stereo: 2048 frames a block, three of them at 8000 per second.
  ASSERT_EQ(kOk, Open(OneSubStream()));
  EXPECT_EQ(768u, Format()->GetDefaultPreroll());
  EXPECT_EQ(std::optional<uint32_t>(768), header_->GetUInt32("Preroll"));
}

TEST_F(WmaRendererTest, MissingDecoderLibraryOrEntryPointAsksTheHostForIt) {
  for (const std::string& dir : {kEmptyCodecDir, kNoEntryCodecDir}) {
    SCOPED_TRACE(dir);
    SetCodecDirectory(dir);
    EXPECT_EQ(kMissingComponent, Open(TwoSubStreams(Wma9(), Wma9(16000))));
    EXPECT_STREQ("wma9", Format()->missingComponent);
    EXPECT_EQ(std::vector<std::string>{"wma9"}, context_->upgrades().Identifiers());
  }
}

TEST_F(WmaRendererTest, EachDecoderGetsTheCodecIdAndItsOwnSubStreamsDrcValues) {
  ASSERT_EQ(kOk, Open(TwoSubStreams(Wma9(), Wma9()).Drc(1, 21, 22, 23, 24)));
  std::vector<scripted::Event> set = Events(EventKind::kSetProperties);
  ASSERT_EQ(2u, set.size());
  for (const scripted::Event& e : set) {
    SCOPED_TRACE(e.instance);
    EXPECT_STREQ("wma9", e.codecFourCC);
    EXPECT_FALSE(e.stray);
  }
  EXPECT_EQ(0u, set[0].drcMask);
  EXPECT_EQ(0xFu, set[1].drcMask);
  EXPECT_EQ(21u, set[1].drc[0]);
  EXPECT_EQ(24u, set[1].drc[3]);
  // Every sub-stream's decoder is open, decoded or not.
  EXPECT_EQ(2u, Events(EventKind::kOpen).size());
  EXPECT_EQ(2, library_->LiveInstances());
}

// ---------------------------------------------------------------------------
// The data path.

TEST_F(WmaRendererTest, OutputIsTheDecodersPcmFrameForFrame) {
  scripted::Script script = PacketScript();
  script.instances[0].offerTiming = false;  // decoding does not depend on it
  script.instances[0].offerConfig = false;
  Configure(script);
  ASSERT_EQ(kOk, Open(OneSubStream()));
  for (uint8_t i = 0; i < 5; ++i) SendPacket(Payload(i), 1000 + 100 * i);

  std::vector<host::WriteRecord> writes = Writes();
  ASSERT_EQ((std::vector<uint32_t>{1000, 1100, 1200, 1300, 1400}), WriteTimes(writes));
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kFramesPerPacket * 4, writes[i].bytes.size());
    EXPECT_EQ(-1, FirstMismatch(writes[i], 0, static_cast<uint32_t>(i) * kFramesPerPacket, 2));
  }
  // The whole payload, framing byte first, went to the decoder untouched.
  std::vector<scripted::Event> decodes = Events(EventKind::kDecode);
  SendPacket(Payload(3), 300);  // calls 6 and 7: calls 4 and 5 are done by now
  ASSERT_LE(5u, decodes.size());
  EXPECT_EQ(257u, decodes[2].value);
  EXPECT_TRUE(decodes[2].startedPacket);
  EXPECT_EQ(0x24, decodes[2].framing);
  EXPECT_EQ(0xA2, decodes[2].bytes[1]);
  EXPECT_EQ(4096u, decodes[2].capacity);
}

TEST_F(WmaRendererTest, FirstPacketResetsTheDecoderAndGivesItsTimes) {
  Configure(PacketScript());
  ASSERT_EQ(kOk, Open(TwoSubStreams(Wma9(), Wma9(16000))));
  SendPacket(Payload(0), 2500, 1);
  SendPacket(Payload(1), 2600, 1);
  // Only the current sub-stream's decoder is reset.
  std::vector<scripted::Event> resets = Events(EventKind::kReset);
  ASSERT_EQ(1u, resets.size());
  EXPECT_EQ(1u, resets[0].instance);
  EXPECT_EQ(std::vector<uint32_t>{2500}, Values(Events(EventKind::kSetStartTime)));
  EXPECT_EQ((std::vector<uint32_t>{2500, 2600}), Values(Events(EventKind::kSetInputTime)));

  // A seek restarts from the seek time; sequence numbering starts afresh.
  ASSERT_EQ(kOk, renderer_->OnSeekBegin(2600, 9000));
  ASSERT_EQ(kOk, renderer_->OnSeekEnd(2600, 9000));
  SendPacket(Payload(9), 9000, 1);
  EXPECT_EQ((std::vector<uint32_t>{2500, 9000}), Values(Events(EventKind::kSetStartTime)));
  EXPECT_TRUE(Events(EventKind::kNotifyGap).empty());
  EXPECT_EQ(9000u, WriteTimes(Writes()).back());
}

struct SentPacket {
  uint8_t sequence;
  uint32_t time;
  bool lost = false;
};

TEST_F(WmaRendererTest, SequenceGapsAndLostPacketsNotifyTheGapBeyondFiveMs) {
  struct Case {
    const char* what;
    std::vector<SentPacket> packets;
    std::vector<uint32_t> gaps;        // NotifyGap samples, in order
    std::vector<uint32_t> writeTimes;
    uint8_t expectedNext;
  };
  const Case cases[] = {
      {"in order", {{7, 1000}, {8, 1100}, {9, 1200}}, {}, {1000, 1100, 1200}, 10},
      {"number 9 missing with its 100 ms",
       {{7, 1000}, {8, 1100}, {10, 1300}}, {1600}, {1000, 1100, 1300}, 11},
      {"numbers wrap after 15", {{14, 1000}, {15, 1100}, {0, 1200}}, {}, {1000, 1100, 1200}, 1},
      {"a number skipped with no time missing",
       {{3, 1000}, {5, 1100}}, {}, {1000, 1100}, 6},
      {"a lost packet between two in order",
       {{1, 1000}, {0, 1100, true}, {2, 1200}}, {1600}, {1000, 1200}, 3},
      {"a 5 ms gap is rounding", {{1, 1000}, {0, 1100, true}, {2, 1105}}, {}, {1000, 1100}, 3},
      {"a 6 ms gap is reported", {{1, 1000}, {0, 1100, true}, {2, 1106}}, {96}, {1000, 1106}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Configure(PacketScript());
    ASSERT_EQ(kOk, Open(OneSubStream()));
    for (const SentPacket& p : c.packets) {
      if (p.lost) {
        SendLostPacket(p.time);
      } else {
        SendPacket(Payload(p.sequence), p.time);
      }
    }
    EXPECT_EQ(c.gaps, Values(Events(EventKind::kNotifyGap)));
    EXPECT_EQ(c.writeTimes, WriteTimes(Writes()));
    EXPECT_EQ(c.expectedNext, Format()->ExpectedSequenceForTesting(0));
  }
}

TEST_F(WmaRendererTest, UnknownKeysAreCountedAndDecodedAsSubStreamZero) {
  Configure(PacketScript());
  ASSERT_EQ(kOk, Open(TwoSubStreams(Wma9(16000), Wma9(8000))));
  ASSERT_EQ(0u, Format()->CurrentSubStreamForTesting());
  SendPacket(Payload(4), 1000, 7);  // key 7: the key map has two entries
  SendPacket(Payload(5), 1100, 7);
  EXPECT_EQ(6, Format()->ExpectedSequenceForTesting(0));
  EXPECT_EQ(0, Format()->ExpectedSequenceForTesting(1));
  std::vector<scripted::Event> decodes = Events(EventKind::kDecode);
  ASSERT_EQ(2u, decodes.size());
  EXPECT_EQ(0u, decodes[1].instance);
}

TEST_F(WmaRendererTest, TimeLineReanchorsOnlyBeyondOneSecond) {
  struct Case {
    const char* what;
    uint32_t firstFrames;  // frames the first packet gives
    uint32_t secondTime;
    uint32_t secondWriteTime;
  };
  const Case cases[] = {
      // 1000 ms + 800 frames end at frame 8800; 2100 ms is frame 16800.
      {"exactly one second ahead continues", 800, 2100, 1100},
      {"one frame more re-anchors", 799, 2100, 2100},
      {"a packet earlier than the time line continues it", 800, 1050, 1100},
      {"a second and 1 ms ahead re-anchors", 800, 2101, 2101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scripted::Script script = PacketScript(c.firstFrames);
    Configure(script);
    ASSERT_EQ(kOk, Open(OneSubStream()));
    SendPacket(Payload(0), 1000);
    SendPacket(Payload(1), c.secondTime);
    EXPECT_EQ((std::vector<uint32_t>{1000, c.secondWriteTime}), WriteTimes(Writes()));
  }
}

TEST_F(WmaRendererTest, DecoderDelayMovesBlocksEarlier) {
  scripted::Script script = PacketScript();
  script.instances[0].delaySamples = 160;  // 80 frames of stereo: 10 ms
  Configure(script);
  ASSERT_EQ(kOk, Open(OneSubStream()));
  EXPECT_EQ(10u, Format()->DecoderDelayMsForTesting());
  SendPacket(Payload(0), 1000);
  SendPacket(Payload(1), 1100);
  EXPECT_EQ((std::vector<uint32_t>{990, 1090}), WriteTimes(Writes()));
}

TEST_F(WmaRendererTest, SwitchHoldsTheNewSubStreamForOneSecond) {
  Configure(PacketScript());
  ASSERT_EQ(kOk, Open(TwoSubStreams(Wma9(), Wma9())));
  ASSERT_EQ(0u, Format()->CurrentSubStreamForTesting());
  struct Step {
    uint16_t key;
    uint32_t time;
    bool decoded;       // by the sub-stream named by `key`
    bool pendingAfter;  // a switch is still held
  };
  const Step steps[] = {
      {0, 4800, true, false},
      {0, 4900, true, false},
      {1, 5000, true, true},   // switches at once
      {0, 5100, false, true},  // dropped during the hold
      {1, 5100, true, true},
      {1, 6000, true, true},   // exactly 1000 ms after the switch: still held
      {0, 6050, false, true},
      {1, 6100, true, false},  // past the hold
      {0, 6200, true, true},   // switches back
  };
  uint8_t sequence[2] = {0, 0};
  size_t decodedSoFar = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "key " << s.key << " at " << s.time);
    SendPacket(Payload(sequence[s.key]++), s.time, s.key);
    std::vector<scripted::Event> decodes = Events(EventKind::kDecode);
    if (s.decoded) {
      ASSERT_EQ(decodedSoFar + 1, decodes.size());
      EXPECT_EQ(s.key, decodes.back().instance);
    } else {
      EXPECT_EQ(decodedSoFar, decodes.size());
    }
    decodedSoFar = decodes.size();
    EXPECT_EQ(s.pendingAfter, Format()->SwitchPendingForTesting());
  }
  // Within a second of the time line the new sub-stream's packets continue
  // it; switching back re-anchors at the packet.
  EXPECT_EQ((std::vector<uint32_t>{4800, 4900, 5000, 5100, 5200, 5300, 6200}),
            WriteTimes(Writes()));
}

TEST_F(WmaRendererTest, AfterASwitchOverlappingAudioIsCutAndEarlierAudioDropped) {
  Configure(PacketScript());
  ASSERT_EQ(kOk, Open(TwoSubStreams(Wma9(), Wma9())));
  SendPacket(Payload(0), 4800, 0);
  SendPacket(Payload(1), 4900, 0);  // the time line ends at 5000
  // The new sub-stream starts 50 ms early: its first 400 frames are cut.
  SendPacket(Payload(0), 4950, 1);
  std::vector<host::WriteRecord> writes = Writes();
  ASSERT_EQ((std::vector<uint32_t>{4800, 4900, 5000}), WriteTimes(writes));
  EXPECT_EQ(400u * 4, writes[2].bytes.size());
  EXPECT_EQ(-1, FirstMismatch(writes[2], 1, 400, 2));
  EXPECT_EQ(40400u, Format()->RunningFramesForTesting()) << "5050 ms";

  // A block wholly before the time line's end is dropped and decoding goes
  // on with the next packet in the same pump.
  Configure(PacketScript());
  ASSERT_EQ(kOk, Open(TwoSubStreams(Wma9(), Wma9())));
  SendPacket(Payload(0), 4800, 0);
  SendPacket(Payload(1), 4900, 0);
  ASSERT_EQ(kOk, renderer_->OnTimeSync(4800));  // playing: packets queue until the next sync
  SendPacket(Payload(0), 4850, 1);
  SendPacket(Payload(1), 4950, 1);
  ASSERT_EQ(kOk, renderer_->OnTimeSync(4900));
  writes = Writes();
  ASSERT_LE(3u, writes.size());
  // The first block offered after the old sub-stream's is the second
  // packet's (the renderer then repairs its overlap with what it wrote).
  EXPECT_EQ(4950u, writes[2].time);
  EXPECT_EQ(-1, FirstMismatch(writes[2], 1, 800, 2)) << "the second packet's own frames";
  EXPECT_EQ(4u, Events(EventKind::kDecode).size()) << "both packets of each were decoded";
}

TEST_F(WmaRendererTest, LastFlagOnlyWithOneEntryLeftAfterTheEndOfPackets) {
  Configure(PacketScript());
  ASSERT_EQ(kOk, Open(OneSubStream()));
  SendPacket(Payload(0), 0);
  ASSERT_EQ(kOk, renderer_->OnTimeSync(0));
  SendPacket(Payload(1), 100);
  SendPacket(Payload(2), 200);
  ASSERT_EQ(kOk, renderer_->OnPacketsEnd());
  ASSERT_EQ(kOk, renderer_->OnTimeSync(100));
  std::vector<uint32_t> last;
  for (const scripted::Event& e : Events(EventKind::kDecode)) last.push_back(e.last);
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 1}), last);
  EXPECT_EQ((std::vector<uint32_t>{0, 100, 200}), WriteTimes(Writes()));
}

// The last packet was decoded before the end of the packets was known: the
// decoder is asked once more, with no input and the last flag, to give up
// what it still holds, and then not again.
TEST_F(WmaRendererTest, DecoderIsDrainedOnceWhenTheQueueEmptiedBeforeTheEnd) {
  Configure(PacketScript());
  ASSERT_EQ(kOk, Open(OneSubStream()));
  SendPacket(Payload(0), 0);  // not playing yet: decoded at once
  ASSERT_EQ(1u, Events(EventKind::kDecode).size());
  ASSERT_EQ(kOk, renderer_->OnPacketsEnd());
  ASSERT_EQ(kOk, renderer_->OnTimeSync(0));
  ASSERT_EQ(kOk, renderer_->OnTimeSync(100));
  std::vector<scripted::Event> decodes = Events(EventKind::kDecode);
  ASSERT_EQ(2u, decodes.size());
  EXPECT_EQ(0u, decodes[0].last);
  EXPECT_EQ(0u, decodes[1].value) << "no input";
  EXPECT_EQ(1u, decodes[1].last);
}

TEST_F(WmaRendererTest, DecoderResultsDropTheEntryAndGoOnOrStop) {
  scripted::Script script = PacketScript();
  script.instances[0].faults[0] = {2, kNoData};
  script.instances[0].faults[1] = {3, kFail};
  script.instances[0].faultCount = 2;
  // A call that uses bytes but produces nothing keeps the rest of the entry.
  script.instances[0].bytesPerCall = 128;
  Configure(script);
  ASSERT_EQ(kOk, Open(OneSubStream()));
  SendPacket(Payload(0), 0);    // calls 1 and 2 (nothing after call 2's kNoData)
  SendPacket(Payload(1), 100);  // call 3 fails: dropped
  SendPacket(Payload(2), 200);  // calls 4 and 5
  // The silence put in for the failed packet lets the renderer wait with
  // call 5 until it needs more audio: the next packet asks for it.
  SendPacket(Payload(3), 400);
  std::vector<scripted::Event> decodes = Events(EventKind::kDecode);
  ASSERT_LE(5u, decodes.size());
  EXPECT_EQ(kNoData, decodes[1].result);
  EXPECT_EQ(257u - 129u, decodes[1].value) << "the rest of the first packet";
  EXPECT_EQ(kFail, decodes[2].result);
  EXPECT_EQ(257u, decodes[3].value) << "the failed packet was dropped";
  EXPECT_EQ(128u, decodes[4].value);
  // Blocks from calls 1, 4 and 5: the failed packet's audio is missing, so
  // the next packet is placed at its own time, 100 ms on, as after a lost
  // packet; the decoder goes on as it is, with no gap notice.
  const std::vector<uint32_t> times = WriteTimes(Writes());
  ASSERT_LE(3u, times.size());
  EXPECT_EQ((std::vector<uint32_t>{0, 200, 300}), std::vector<uint32_t>(times.begin(), times.begin() + 3));
  EXPECT_TRUE(Events(EventKind::kNotifyGap).empty());
  EXPECT_EQ(-1, FirstMismatch(Writes()[1], 0, 800, 2));
}

TEST_F(WmaRendererTest, FormatChangeOpensASecondAudioStream) {
  // Switching to a sub-stream of another rate.
  scripted::Script script = PacketScript();
  script.instances[0].framesPerCall = 1600;  // 100 ms at 16000
  Configure(script);
  ASSERT_EQ(kOk, Open(TwoSubStreams(Wma9(16000), Wma9(8000))));
  SendPacket(Payload(0), 0, 0);
  SendPacket(Payload(1), 100, 0);
  SendPacket(Payload(0), 200, 1);
  SendPacket(Payload(1), 300, 1);
  ASSERT_EQ(2u, player_->StreamCount());
  EXPECT_EQ(16000u, player_->Stream(0)->Format()->samplesPerSecond);
  EXPECT_EQ(8000u, player_->Stream(1)->Format()->samplesPerSecond);
  EXPECT_EQ((std::vector<uint32_t>{0, 100}), WriteTimes(Writes(0)));
  std::vector<host::WriteRecord> second = Writes(1);
  ASSERT_EQ((std::vector<uint32_t>{200, 300}), WriteTimes(second));
  EXPECT_EQ(-1, FirstMismatch(second[0], 1, 0, 2));

  // The decoder itself changing to mono in mid-stream.
  script = PacketScript();
  script.instances[1].changeAtCall = 3;
  script.instances[1].changedChannels = 1;
  script.instances[1].changedRate = 16000;
  script.instances[1].changedMaxSamples = 2048;
  script.instances[1].framesPerCall = 1600;
  Configure(script);
  ASSERT_EQ(kOk, Open(TwoSubStreams(Wma9(8000), Wma9(16000))));
  for (uint8_t i = 0; i < 4; ++i) SendPacket(Payload(i), 100 * i, 1);
  ASSERT_EQ(2u, player_->StreamCount());
  EXPECT_EQ(2, player_->Stream(0)->Format()->channels);
  EXPECT_EQ(1, player_->Stream(1)->Format()->channels);
  EXPECT_EQ(4096, player_->Stream(1)->Format()->maxBlockSize);
  second = Writes(1);
  ASSERT_EQ((std::vector<uint32_t>{200, 300}), WriteTimes(second));
  EXPECT_EQ(-1, FirstMismatch(second[0], 1, 3200, 1));
}

// The block size an audio stream opens with is the decoder's largest call,
// in 16-bit samples, as long as that fits the 16-bit field; a decoder that
// says it writes more is offered only the most whole frames the field holds.
TEST_F(WmaRendererTest, StreamOpensWithTheDecodersBlockSizeHeldInSixteenBits) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    uint32_t maxSamples;  // the decoder's GetMaxSamples
    uint16_t blockSize;   // the stream's, in bytes
  };
  const Case cases[] = {
      {44100, 2, 4096, 8192},     {48000, 6, 12288, 24576},
      {96000, 6, 24576, 49152},   // a 6-channel 96 kHz Lossless frame
      {96000, 2, 32766, 65532},   // the most that fits
      {96000, 2, 32768, 65532},   // 65536 bytes: used to open with 0
      {96000, 6, 49152, 65532},   // 98304 bytes: used to open with 32768
      {88200, 1, 100000, 65534},  // 2-byte frames
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz " << c.channels << " ch, "
                                      << c.maxSamples << " samples");
    scripted::Script script = PacketScript();
    script.instances[0].maxSamples = c.maxSamples;
    Configure(script);
    ASSERT_EQ(kOk, Open(StreamHeaderBuilder().SubStream(Wma9(c.rate, c.channels))));
    ASSERT_TRUE(player_->Stream(0)->Format().has_value());
    EXPECT_EQ(c.blockSize, player_->Stream(0)->Format()->maxBlockSize);
  }
}

// A 96 kHz stereo decoder whose every call could fill 80000 bytes: each
// block it writes fits the block size the stream was opened with, and the
// audio goes on unbroken from block to block.
TEST_F(WmaRendererTest, LargestDecodedBlockFitsTheStreamsBlockSize) {
  scripted::Script script = PacketScript(20000);
  script.instances[0].maxSamples = 40000;
  script.instances[0].bytesPerCall = 64;  // four calls a packet
  Configure(script);
  ASSERT_EQ(kOk, Open(StreamHeaderBuilder().SubStream(Wma9(96000, 2))));
  for (uint8_t i = 0; i < 3; ++i) SendPacket(Payload(i), 700 * i);
  ASSERT_EQ(kOk, renderer_->OnPacketsEnd());
  for (uint32_t t = 0; t <= 2000; t += 100) ASSERT_EQ(kOk, renderer_->OnTimeSync(t));
  const uint16_t blockSize = player_->Stream(0)->Format()->maxBlockSize;
  EXPECT_EQ(65532, blockSize);
  std::vector<host::WriteRecord> writes = Writes();
  ASSERT_GE(writes.size(), 2u);
  size_t largest = 0;
  uint32_t frame = 0;
  for (const host::WriteRecord& w : writes) {
    if (!w.hasBuffer) continue;
    EXPECT_LE(w.bytes.size(), blockSize);
    EXPECT_EQ(-1, FirstMismatch(w, 0, frame, 2)) << "from frame " << frame;
    largest = std::max(largest, w.bytes.size());
    frame += static_cast<uint32_t>(w.bytes.size() / 4);
  }
  EXPECT_EQ(size_t{65532}, largest) << "the whole room was offered";
}

// A switch to a decoder that answers a larger block and then fails
// GetDelay: the format keeps its old block size with its old buffer, and
// no decoder is ever offered more room than the buffer has.
TEST_F(WmaRendererTest, FailedDelayQueryKeepsTheBlockSizeAndTheBufferInStep) {
  scripted::Script script = PacketScript();
  script.instances[0].maxSamples = 4096;
  script.instances[1].maxSamples = 16384;
  script.instances[1].framesPerCall = 4096;
  script.instances[1].delayResult = kFail;
  Configure(script);
  ASSERT_EQ(kOk, Open(TwoSubStreams(Wma9(16000, 1), Wma9(8000, 2))));
  for (uint8_t i = 0; i < 4; ++i) SendPacket(Payload(i), 100 * i, 1);
  bool decodedBySecond = false;
  for (const scripted::Event& e : Events(EventKind::kDecode)) {
    EXPECT_LE(e.capacity, 4096u) << "instance " << e.instance;
    decodedBySecond = decodedBySecond || e.instance == 1;
  }
  EXPECT_TRUE(decodedBySecond);
}

}  // namespace
}  // namespace kvx
