// audio_format_test.cc: the format base: the output format read from a
// header, the exact conversions, the discard point and the trim of a block.
#include "plugin/format/audio_format.h"

#include <vector>

#include <gtest/gtest.h>

#include "host/objects/object_factory.h"
#include "host/objects/packet.h"
#include "host/objects/values.h"
#include "tests/support/host_census.h"

namespace kvx {
namespace {

// The base format with its queue steps opened up, queuing every packet as a
// plain entry so the discard rules can be seen.
class QueueingFormat : public AudioFormat {
 public:
  explicit QueueingFormat(IObjectFactory* factory) : AudioFormat(factory, nullptr) {}
  using AudioFormat::PeekEntry;
  using AudioFormat::QueueCount;

 protected:
  std::unique_ptr<PacketEntry> CreatePacketEntry(IPacket* packet) override {
    // The entry carries the packet's own time, which is what DiscardBefore compares with its
    // limit.
    return PacketEntry::ForPayload(ComRef<IBuffer>::Adopt(packet->GetBuffer()), packet->GetTime());
  }
};

ComRef<host::Values> PcmHeader(uint32_t channels, uint32_t bits, uint32_t rate) {
  ComRef<host::Values> header = host::Values::Create();
  // All three values are 32 bits wide in the header, so a test can give a channel count that
  // doesn't fit the 16 bits the format keeps.
  header->SetUInt32("Channels", channels);
  header->SetUInt32("BitsPerSample", bits);
  header->SetUInt32("SamplesPerSecond", rate);
  return header;
}

class AudioFormatTest : public host::HostTest {
 protected:
  ComRef<AudioFormat> MakeFormat(uint32_t channels, uint32_t bits, uint32_t rate) {
    ComRef<AudioFormat> format = ComRef<AudioFormat>::Retain(new QueueingFormat(factory_.Get()));
    ComRef<host::Values> header = PcmHeader(channels, bits, rate);
    // A function that returns a value can't use ASSERT, so the format comes back even when Init
    // failed.
    EXPECT_EQ(kOk, format->Init(header.Get()));
    return format;
  }
  ComRef<host::ObjectFactory> factory_ = host::ObjectFactory::Create();
};

TEST_F(AudioFormatTest, InitDefaultsWithoutPcmProperties) {
  ComRef<AudioFormat> format = ComRef<AudioFormat>::Retain(new QueueingFormat(factory_.Get()));
  ComRef<host::Values> empty = host::Values::Create();
  ASSERT_EQ(kOk, format->Init(empty.Get()));
  PcmFormat pcm{};
  ASSERT_EQ(kOk, format->GetAudioFormat(&pcm));
  EXPECT_EQ(1, pcm.channels);
  EXPECT_EQ(16, pcm.bitsPerSample);
  EXPECT_EQ(8000u, pcm.samplesPerSecond);
  // 8000 frames of 2 bytes make 16000 bytes per second, so 200 ms is 3200 bytes.
  EXPECT_EQ(3200 + 2, pcm.maxBlockSize) << "200 ms of audio plus one frame";
}

// 200 ms and a frame, as long as that fits the 16-bit field; above it the
// most whole frames that do, never the low 16 bits of a larger size (six
// channels at 44.1 kHz used to give 40316 of 105852 bytes).
TEST_F(AudioFormatTest, BlockSizeIsTwoHundredMsAndAFrameOrTheMostWholeFramesSixteenBitsHold) {
  struct Case {
    uint32_t channels, bits, rate;
    uint16_t expected;
  };
  const Case cases[] = {
      {1, 16, 8000, 3202},       {2, 16, 44100, 35284},   {2, 16, 48000, 38404},
      {2, 16, 81913, 65534},     // the largest stereo rate whose size fits
      {2, 16, 81915, 65532},     // 65536: one byte over, whole 4-byte frames
      {2, 16, 88200, 65532},     // 70564
      {2, 16, 96000, 65532},     // 76804
      {6, 16, 44100, 65532},     // 105852 in 12-byte frames
      {6, 16, 48000, 65532},     // 115212
      {6, 24, 96000, 65520},     // 345618 in 18-byte frames
      {1, 5, 4294967, 65535},    // frames of less than a byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << "ch " << c.bits << "bit " << c.rate);
    ComRef<AudioFormat> format = MakeFormat(c.channels, c.bits, c.rate);
    PcmFormat pcm{};
    ASSERT_EQ(kOk, format->GetAudioFormat(&pcm));
    EXPECT_EQ(c.expected, pcm.maxBlockSize);
  }
}

TEST_F(AudioFormatTest, InitRefusesWhatWouldOverflowOrDivideByZero) {
  struct Case {
    uint32_t channels, bits, rate;
    Result expected;
  };
  // The limit applies to channels times bits times rate: 1 * 5 * 4294967 is 21474835 and passes,
  // while 1 * 4 * 5368709 is 21474836 and is refused.
  const Case cases[] = {
      {1, 5, 4294967, kOk},        // 21474835 exactly: accepted
      {1, 4, 5368709, kFail},      // 21474836: one more, refused
      {2, 16, 671089, kFail},      // 21474848: too large
      {0, 16, 8000, kFail},        // zero channels
      {2, 0, 8000, kFail},         // zero bits
      {2, 16, 0, kFail},           // zero rate
      {65536 * 2, 16, 44100, kFail},  // channels kept in 16 bits: 0 after the cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << "ch " << c.bits << "bit " << c.rate);
    ComRef<AudioFormat> format = ComRef<AudioFormat>::Retain(new QueueingFormat(factory_.Get()));
    ComRef<host::Values> header = PcmHeader(c.channels, c.bits, c.rate);
    EXPECT_EQ(c.expected, format->Init(header.Get()));
  }
  ComRef<AudioFormat> format = ComRef<AudioFormat>::Retain(new QueueingFormat(factory_.Get()));
  // No header at all is refused, whereas an empty header gets the defaults.
  EXPECT_EQ(kFail, format->Init(nullptr));
}

TEST_F(AudioFormatTest, ConversionsRoundHalfUp) {
  ComRef<AudioFormat> stereo8k = MakeFormat(2, 16, 8000);  // 32 bytes per ms
  ComRef<AudioFormat> mono44k = MakeFormat(1, 16, 44100);
  struct Case {
    const char* what;
    uint32_t got, expected;
  };
  // At 32 bytes per ms, 16 bytes are 0.5 ms and round up to 1, while 15 are 0.47 ms and round to
  // 0. Ten hours at 44100 Hz are 1587600000 frames, which fit in 32 bits, but multiplying them by
  // 1000 first would not.
  const Case cases[] = {
      {"MsToBytes 10 ms", stereo8k->MsToBytes(10), 320},
      {"BytesToMs 320", stereo8k->BytesToMs(320), 10},
      {"BytesToMs 15 rounds down", stereo8k->BytesToMs(15), 0},
      {"BytesToMs 16 rounds half up", stereo8k->BytesToMs(16), 1},
      {"FramesToMs 44077 (999.48 ms)", mono44k->FramesToMs(44077), 999},
      {"FramesToMs 44078 (999.50 ms)", mono44k->FramesToMs(44078), 1000},
      {"FramesToMs 44100", mono44k->FramesToMs(44100), 1000},
      {"MsToFrames 1001", mono44k->MsToFrames(1001), 44144},  // 44144.1
      {"MsToFrames 10 at 8k", stereo8k->MsToFrames(10), 80},
      {"SamplesToMs 160 stereo at 8k", stereo8k->SamplesToMs(160), 10},
      {"SamplesToMs 3 stereo at 8k", stereo8k->SamplesToMs(3), 0},  // 0.1875 ms
      {"BytesToSamples 5", stereo8k->BytesToSamples(5), 3},         // 2.5 rounds up
      {"SamplesToBytes 3", stereo8k->SamplesToBytes(3), 6},
      // Split before multiplying: ten hours of frames do not overflow.
      {"FramesToMs 10 h", mono44k->FramesToMs(44100u * 36000u), 36000000u},
      {"MsToFrames 10 h", mono44k->MsToFrames(36000000u), 44100u * 36000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, c.got);
  }
}

TEST_F(AudioFormatTest, TrimCutsWholeFramesAndRestampsTheBlock) {
  ComRef<AudioFormat> format = MakeFormat(2, 16, 8000);
  std::vector<uint8_t> pcm(3200);  // 100 ms
  // The value repeats every 256 bytes, so the byte at 320 is 64 and can't be mistaken for the
  // block's old first byte, 0.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i);
  ComRef<host::Buffer> buffer = host::Buffer::CreateFrom(pcm);
  // The block spans 1000 to 1100: 3200 bytes at 32 bytes per ms.
  DecodedBlock block{ComRef<IBuffer>::Adopt(buffer.Detach()), 1000};

  // The return value tells whether audio is left: 1 here, 0 below. Cutting 10 ms off the front
  // drops 320 bytes and moves the time forward by the same 10 ms.
  ASSERT_EQ(1u, format->TrimAudioData(&block, 1010));
  EXPECT_EQ(1010u, block.time);
  ASSERT_EQ(3200u - 320u, block.buffer->Size()) << "10 ms = 80 frames = 320 bytes";
  EXPECT_EQ(pcm[320], block.buffer->Data()[0]);

  // The remaining 2880 bytes are 90 ms from 1010, so they end at 1100. With nothing left the block
  // keeps its old time.
  EXPECT_EQ(0u, format->TrimAudioData(&block, 1100)) << "ends exactly at the time: nothing left";
  EXPECT_EQ(1010u, block.time);
}

TEST_F(AudioFormatTest, DiscardBeforeDropsOlderEntriesOnly) {
  ComRef<AudioFormat> format = MakeFormat(1, 16, 8000);
  // Valid because MakeFormat creates a QueueingFormat behind the base pointer; the test needs that
  // type for the queue methods it opens up.
  auto* queue = static_cast<QueueingFormat*>(format.Get());
  const uint8_t payload[2] = {0, 0};
  for (uint32_t t : {100u, 200u, 300u}) {
    ComRef<host::Packet> packet = host::Packet::Create(payload, 2, t, 0, 0, false);
    ASSERT_EQ(kOk, format->AddPacket(packet.Get()));
  }
  // 0xFFFFFFFF stands for no discard time, the state Reset restores below. Compared as a plain
  // number it would drop all three entries.
  format->DiscardBefore(0xFFFFFFFFu);
  EXPECT_EQ(0u, format->DiscardTimeForTesting()) << "none is taken as 0";
  EXPECT_EQ(3, queue->QueueCount());

  format->DiscardBefore(200);
  EXPECT_EQ(2, queue->QueueCount());
  EXPECT_EQ(200u, queue->PeekEntry()->time) << "an entry at the time itself stays";

  format->DiscardBefore(1000);
  EXPECT_EQ(0, queue->QueueCount());
  // The discard time outlasts the entries it removed, until Reset puts it back to none.
  EXPECT_EQ(1000u, format->DiscardTimeForTesting());

  ASSERT_EQ(kOk, format->Reset());
  EXPECT_EQ(0xFFFFFFFFu, format->DiscardTimeForTesting());
}

TEST_F(AudioFormatTest, PlainFormatDecodesNothing) {
  // The base class itself, without the override above, since its own default behaviour is under
  // test.
  ComRef<AudioFormat> format = ComRef<AudioFormat>::Retain(new AudioFormat(factory_.Get(), nullptr));
  ComRef<host::Values> header = PcmHeader(2, 16, 44100);
  ASSERT_EQ(kOk, format->Init(header.Get()));
  DecodedBlock block;
  EXPECT_EQ(kNotImplemented, format->GetAudioData(&block, 0));
  EXPECT_FALSE(block.buffer);
  // Starts non-null so that the last check proves the refused QueryInterface cleared it.
  void* junk = &block;
  EXPECT_EQ(kNoInterface, format->QueryInterface(kIidValues, &junk));
  EXPECT_EQ(nullptr, junk);
}

}  // namespace
}  // namespace kvx
