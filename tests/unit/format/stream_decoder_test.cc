// stream_decoder_test.cc: one sub-stream's decoder: the codec names by tag,
// loading the library from the codec directory, the configuration handed to
// the decoder, each failure of the chain, and the forwarding calls. Real
// loads of the scripted decoder library; every host object and decoder
// released at the end.
#include "plugin/format/stream_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/wma_fixture.h"

namespace kvx {
namespace {

using scripted::EventKind;
using testing_support::WaveFormatBytes;
using testing_support::TestWaveFormat;

// Starts from the Wma9() record and swaps the tag. Every tag but 0x0161 gets 18 extra bytes, the
// length the record check accepts for 0x0162 and 0x0163, where 17 is already refused for 0x0162.
// The filler is non-zero so that a record replaced by zeros would show when the bytes given to
// Open are compared.
TestWaveFormat Tagged(uint16_t tag) {
  TestWaveFormat format = Wma9();
  format.formatTag = tag;
  if (tag != 0x0161) format.extra.assign(18, 0x5A);
  return format;
}

class StreamDecoderTest : public ScriptedCodecTest {
 protected:
  void SetUp() override {
    ScriptedCodecTest::SetUp();
    context_ = host::HostContext::Create();
    header_ = host::Values::Create();
  }
  // decoder_ is a plain member that lives until the fixture itself is destroyed, so its decoder
  // has to be dropped by hand here, along with the fixture's own references to the header and the
  // context.
  void ReleaseAll() override {
    decoder_.ClearDecoder();
    header_.Reset();
    context_.Reset();
  }
  // Builds the record in bytes_, a member, so that a test can later compare what Open received
  // with exactly what Init was given. A test may call it repeatedly: each call replaces bytes_ and
  // runs Init again on the same decoder_. The defaults describe a lone sub-stream, index 0 of 1.
  Result Prepare(const TestWaveFormat& format, uint32_t index = 0, uint32_t count = 1) {
    bytes_ = WaveFormatBytes(format);
    return decoder_.Init(context_.Get(), bytes_.data(), static_cast<uint32_t>(bytes_.size()),
                         header_.Get(), index, count);
  }

  ComRef<host::HostContext> context_;
  ComRef<host::Values> header_;
  std::vector<uint8_t> bytes_;
  StreamDecoder decoder_;
};

TEST_F(StreamDecoderTest, InitRefusesMissingInputAndTagsWithoutALibrary) {
  std::vector<uint8_t> good = WaveFormatBytes(Wma9());
  const uint32_t size = static_cast<uint32_t>(good.size());
  // One input is missing in each of these three calls (context, record, length) while the others
  // are good, so each refusal has a single cause.
  EXPECT_EQ(kFail, decoder_.Init(nullptr, good.data(), size, header_.Get(), 0, 1));
  EXPECT_EQ(kFail, decoder_.Init(context_.Get(), nullptr, size, header_.Get(), 0, 1));
  EXPECT_EQ(kFail, decoder_.Init(context_.Get(), good.data(), 0, header_.Get(), 0, 1));

  struct Case {
    const char* what;
    TestWaveFormat format;
    Result expected;
  };
  // A zero byte rate is refused by the record check with kInvalidArg, not kFail. That difference
  // is what shows Init handing on the check's own result instead of a fixed failure code.
  TestWaveFormat noRate = Tagged(0x0163);
  noRate.avgBytesPerSecond = 0;
  const Case cases[] = {
      {"the older tag passes the record check but has no library", Tagged(0x0160), kFail},
      {"a refused record passes its own result on", noRate, kInvalidArg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestWaveFormat format = c.format;
    // Four extra bytes is a length the record check accepts for 0x0160, so the kFail expected here
    // comes from the tag having no library and not from a refused record.
    if (format.formatTag == 0x0160) format.extra.assign(4, 0);
    EXPECT_EQ(c.expected, Prepare(format));
    EXPECT_EQ(kWrongState, decoder_.OpenDecoder()) << "no codec id, nothing to open";
  }
}

TEST_F(StreamDecoderTest, EveryTagLoadsTheSameLibraryAndOpensWithTheRecordAsItCame) {
  struct Case {
    uint16_t tag;
    const char* displayName;
  };
  const Case cases[] = {
      {0x0161, "Windows Media Audio 9"},
      {0x0162, "Windows Media Audio 9 Professional"},
      {0x0163, "Windows Media Audio 9 Lossless"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.displayName);
    // Each row needs a fresh script and an empty event log; events left from the row before would
    // break the exact count of four below.
    Configure(scripted::Script{});
    ASSERT_EQ(kOk, Prepare(Tagged(c.tag)));
    ASSERT_EQ(kOk, decoder_.OpenDecoder());
    EXPECT_STREQ(c.displayName, decoder_.displayName());
    EXPECT_STREQ("wma9", decoder_.codecId());
    EXPECT_STREQ("wma9", decoder_.componentName());
    EXPECT_TRUE(decoder_.HasTimingForTesting());

    std::vector<scripted::Event> events = AllEvents();
    ASSERT_EQ(4u, events.size());
    // The order matters: the decoder must have its context and properties before Open is called,
    // since Open is the last step of the chain.
    EXPECT_EQ(EventKind::kCreate, events[0].kind);
    EXPECT_EQ(EventKind::kSetContext, events[1].kind);
    EXPECT_EQ(EventKind::kSetProperties, events[2].kind);
    EXPECT_EQ(EventKind::kOpen, events[3].kind);
    // The length is compared on its own because the memcmp below covers only the byteCount bytes
    // the event kept, so it could not notice a record passed with the wrong size.
    EXPECT_EQ(bytes_.size(), events[3].value);
    EXPECT_EQ(0, std::memcmp(bytes_.data(), events[3].bytes, events[3].byteCount));
    // A second open drops the first decoder before making the next.
    ASSERT_EQ(kOk, decoder_.OpenDecoder());
    // Two opens have succeeded by now, so a count of 2 would mean that the first decoder was
    // leaked or kept.
    EXPECT_EQ(1, library_->LiveInstances());
    decoder_.ClearDecoder();
    EXPECT_EQ(0, library_->LiveInstances());
  }
}

TEST_F(StreamDecoderTest, OpenDecoderBeforeInitIsRefused) {
  EXPECT_EQ(kWrongState, decoder_.OpenDecoder());
  // No event at all means the refusal comes before the library is asked for an instance.
  EXPECT_TRUE(AllEvents().empty());
}

TEST_F(StreamDecoderTest, ConfigurationCarriesCodecIdAndTheSubStreamsDrcValues) {
  // Sub-stream 3's values, and sub-stream 1's beside them, which must not reach it.
  header_->SetUInt32("DRCPeakReference3", 11);
  // The index is the last character of the name. The four values for index 3 all differ, so two
  // that were swapped on the way would show, and the 99 stored for index 1 would turn up in drc[0]
  // if the wrong index were used.
  header_->SetUInt32("DRCPeakTarget3", 12);
  header_->SetUInt32("DRCAverageReference3", 13);
  header_->SetUInt32("DRCAverageTarget3", 14);
  header_->SetUInt32("DRCPeakReference1", 99);
  ASSERT_EQ(kOk, Prepare(Wma9(), 3, 4));
  ASSERT_EQ(kOk, decoder_.OpenDecoder());
  std::vector<scripted::Event> set = Events(EventKind::kSetProperties);
  ASSERT_EQ(1u, set.size());
  EXPECT_TRUE(set[0].hasCodecFourCC);
  EXPECT_STREQ("wma9", set[0].codecFourCC);
  // One bit for each of the four values: 0xF says all of them arrived, and the second half of the
  // test expects 0 because none did.
  EXPECT_EQ(0xFu, set[0].drcMask);
  EXPECT_EQ(11u, set[0].drc[0]);
  EXPECT_EQ(12u, set[0].drc[1]);
  EXPECT_EQ(13u, set[0].drc[2]);
  EXPECT_EQ(14u, set[0].drc[3]);
  EXPECT_FALSE(set[0].stray) << "names with the index stay in the header";

  // Sub-stream 0 of the same header has none of them.
  Configure(scripted::Script{});
  // The header still holds the names ending in 3 and 1, so index 0 finds nothing. Missing values
  // are not an error: the properties are still set, with the codec id alone.
  ASSERT_EQ(kOk, Prepare(Wma9(), 0, 4));
  ASSERT_EQ(kOk, decoder_.OpenDecoder());
  set = Events(EventKind::kSetProperties);
  ASSERT_EQ(1u, set.size());
  EXPECT_STREQ("wma9", set[0].codecFourCC);
  EXPECT_EQ(0u, set[0].drcMask);
}

TEST_F(StreamDecoderTest, DecoderWithoutConfigurationOrTimingOpensAndDecodes) {
  scripted::Script script;
  // Both optional interfaces are withheld. OpenDecoder then skips the context and property steps
  // and still succeeds, while the two timing calls have nothing to forward to and return kFail.
  script.instances[0].offerConfig = false;
  script.instances[0].offerTiming = false;
  Configure(script);
  ASSERT_EQ(kOk, Prepare(Wma9()));
  ASSERT_EQ(kOk, decoder_.OpenDecoder());
  EXPECT_TRUE(Events(EventKind::kSetContext).empty());
  EXPECT_TRUE(Events(EventKind::kSetProperties).empty());
  EXPECT_FALSE(decoder_.HasTimingForTesting());
  EXPECT_EQ(kFail, decoder_.SetStartTime(100));
  EXPECT_EQ(kFail, decoder_.SetInputTime(100));

  const uint8_t packet[] = {0x10, 1, 2, 3};
  int16_t out[4096];
  uint32_t used = 0;
  // An in-out value: it goes in as the room in the output array, 4096, and comes back as the
  // number of samples written, 512. The used count of 4 means the whole packet was consumed,
  // framing byte included.
  uint32_t samples = 4096;
  ASSERT_EQ(kOk, decoder_.Decode(packet, sizeof packet, &used, out, &samples, 0));
  EXPECT_EQ(4u, used);
  EXPECT_EQ(512u, samples);
  EXPECT_EQ(scripted::ScriptedSample(0, 1, 1, 2), out[3]);
}

TEST_F(StreamDecoderTest, EachFailureOfTheChainIsReturnedAndKeepsNoDecoder) {
  struct Case {
    const char* what;
    scripted::Script script;
    Result expected;
  };
  // Builds a default script and applies one change, so every row breaks a single step of the
  // chain. The four expected results all differ, which shows that OpenDecoder returns the code of
  // the step that failed.
  auto with = [](auto change) {
    scripted::Script s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"entry point fails", with([](scripted::Script& s) { s.createResult = kOutOfMemory; }),
       kOutOfMemory},
      {"SetContext fails",
       with([](scripted::Script& s) { s.instances[0].setContextResult = kWrongState; }),
       kWrongState},
      {"SetProperties fails",
       with([](scripted::Script& s) { s.instances[0].setPropertiesResult = kInvalidArg; }),
       kInvalidArg},
      {"Open fails", with([](scripted::Script& s) { s.instances[0].openResult = kFail; }), kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Configure(c.script);
    ASSERT_EQ(kOk, Prepare(Wma9()));
    EXPECT_EQ(c.expected, decoder_.OpenDecoder());
    decoder_.ClearDecoder();
    EXPECT_EQ(0, library_->LiveInstances());
  }

  // The property set for the configuration cannot be made.
  Configure(scripted::Script{});
  ASSERT_EQ(kOk, Prepare(Wma9()));
  // Only the creation of Values objects fails, so the decoder itself can still be made. The error
  // must end the chain before Open, which is why no kOpen event may appear.
  context_->factory().FailEveryCreateInstance(kOutOfMemory, kClsidValues);
  EXPECT_EQ(kOutOfMemory, decoder_.OpenDecoder());
  context_->factory().ClearFailures();
  EXPECT_TRUE(Events(EventKind::kOpen).empty());
}

// A decoder that refuses every instance it is offered.
class RefusingDecoder : public StreamDecoder {
 protected:
  // OpenDecoder consults this hook about a new instance; a result other than kOk is returned to
  // the caller and the instance is let go.
  Result CheckInstance(IAudioDecoder* /*decoder*/) override { return kWrongState; }
};

TEST_F(StreamDecoderTest, CheckInstanceRefusalReleasesTheInstance) {
  RefusingDecoder refusing;
  std::vector<uint8_t> bytes = WaveFormatBytes(Wma9());
  // Prepare works on decoder_, so this separate object is initialised directly. The instance count
  // below must reach 0 without any ClearDecoder call.
  ASSERT_EQ(kOk, refusing.Init(context_.Get(), bytes.data(), static_cast<uint32_t>(bytes.size()),
                               header_.Get(), 0, 1));
  EXPECT_EQ(kWrongState, refusing.OpenDecoder());
  EXPECT_FALSE(refusing.HasDecoderForTesting());
  EXPECT_EQ(0, library_->LiveInstances());
}

TEST_F(StreamDecoderTest, MissingLibraryOrEntryPointIsAMissingComponent) {
  for (const std::string& dir : {kEmptyCodecDir, kNoEntryCodecDir}) {
    SCOPED_TRACE(dir);
    SetCodecDirectory(dir);
    // Init succeeds even with an unusable codec directory, because the library is looked for only
    // in OpenDecoder. The component name stays available after the failure, so a caller can still
    // say what is missing.
    ASSERT_EQ(kOk, Prepare(Wma9()));
    EXPECT_EQ(kMissingComponent, decoder_.OpenDecoder());
    EXPECT_STREQ("wma9", decoder_.componentName());
    EXPECT_FALSE(decoder_.HasDecoderForTesting());
  }
  EXPECT_TRUE(AllEvents().empty());
}

TEST_F(StreamDecoderTest, OutputFormatComesFromTheDecoderOnceItExists) {
  scripted::Script script;
  script.instances[0].channels = 1;
  script.instances[0].sampleRate = 22050;
  Configure(script);
  // The record says stereo at 8000 and the scripted decoder says mono at 22050, so each answer
  // reveals its source: the record before OpenDecoder, the decoder after it.
  ASSERT_EQ(kOk, Prepare(Wma9(8000, 2)));
  uint16_t channels = 0;
  uint32_t rate = 0;
  EXPECT_EQ(kOk, decoder_.GetOutputChannels(&channels));
  EXPECT_EQ(kOk, decoder_.GetOutputRate(&rate));
  EXPECT_EQ(2, channels) << "the wave format's, before a decoder exists";
  EXPECT_EQ(8000u, rate);
  EXPECT_EQ(kFail, decoder_.GetOutputChannels(nullptr));

  ASSERT_EQ(kOk, decoder_.OpenDecoder());
  EXPECT_EQ(kOk, decoder_.GetOutputChannels(&channels));
  EXPECT_EQ(kOk, decoder_.GetOutputRate(&rate));
  EXPECT_EQ(1, channels);
  EXPECT_EQ(22050u, rate);
}

TEST_F(StreamDecoderTest, ForwardingWithoutADecoderFails) {
  uint32_t value = 0;
  uint32_t used = 0;
  int16_t out[4];
  // decoder_ has not even been through Init here. These calls answer kFail in that state, whereas
  // OpenDecoder answers kWrongState.
  EXPECT_EQ(kFail, decoder_.GetMaxSamples(&value));
  EXPECT_EQ(kFail, decoder_.GetDelay(&value));
  EXPECT_EQ(kFail, decoder_.NotifyGap(10));
  EXPECT_EQ(kFail, decoder_.Decode(nullptr, 0, &used, out, &value, 0));
  EXPECT_EQ(kFail, decoder_.Reset());
  EXPECT_EQ(kFail, decoder_.SetStartTime(0));
  EXPECT_EQ(kFail, decoder_.SetInputTime(0));
}

TEST(StreamDecoderSequence, PeekSequenceSplitsTheFramingByte) {
  // The first byte holds both numbers: 0xB3 has 0xB = 11 in its high four bits, the sequence, and
  // 3 in its low four bits, the count. One byte is therefore the least a payload must have.
  const uint8_t payload[] = {0xB3, 0x00};
  uint8_t sequence = 0;
  uint8_t count = 0;
  ASSERT_EQ(kOk, StreamDecoder::PeekSequence(payload, 2, &sequence, &count));
  EXPECT_EQ(11, sequence);
  EXPECT_EQ(3, count);
  EXPECT_EQ(kFail, StreamDecoder::PeekSequence(payload, 0, &sequence, &count));
  EXPECT_EQ(kFail, StreamDecoder::PeekSequence(nullptr, 2, &sequence, &count));
  EXPECT_EQ(kFail, StreamDecoder::PeekSequence(payload, 2, nullptr, &count));
}

}  // namespace
}  // namespace kvx
