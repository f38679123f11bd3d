// wma_session_test.cc: whole sessions on the virtual clock: 60 s of packets
// through a renderer with the scripted decoder, as a player plays them. The
// device's recording must be the decoder's output frame for frame, with no
// underrun, no refused write and everything released, in each decoder
// configuration below.
#include <gtest/gtest.h>

#include <vector>

#include "host/source/scripted_source.h"
#include "host/session/session_driver.h"
#include "tests/support/wma_fixture.h"

namespace kvx {
namespace {

using testing_support::PacketPayload;
using testing_support::StreamHeaderBuilder;

constexpr uint32_t kSessionMs = 60000;

struct SessionCase {
  const char* what;
  uint32_t rate;
  uint16_t channels;
  uint32_t packetMs;       // each packet holds this much audio
  uint32_t callsPerPacket; // Decode calls the decoder takes for one packet
  uint32_t delayFrames;    // the decoder's priming output
  bool offerExtras;        // IDecoderTiming and IDecoderConfig
  // Writes the device refuses and the renderer repairs: with a delay the
  // first block starts before the device's clock and is cut to it.
  uint32_t refusals;
};

const SessionCase kCases[] = {
    {"stereo 8000, one call a packet", 8000, 2, 100, 1, 0, true, 0},
    {"mono 16000, four calls a packet", 16000, 1, 100, 4, 0, true, 0},
    {"stereo 44100 in 40 ms packets, no timing or configuration", 44100, 2, 40, 2, 0, false, 0},
    {"5.1 at 48000 with a 10 ms decoder delay", 48000, 6, 100, 1, 480, true, 1},
};

class WmaSessionTest : public ScriptedCodecTest {};

TEST_F(WmaSessionTest, SixtySecondsRecordTheDecodersOutputFrameForFrame) {
  for (const SessionCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const uint32_t framesPerPacket = c.rate * c.packetMs / 1000;
    const uint32_t blocks = 4;
    const uint32_t blockBytes = 64;
    scripted::Script script;
    scripted::Behaviour& decoder = script.instances[0];
    decoder.framesPerCall = framesPerPacket / c.callsPerPacket;
    decoder.bytesPerCall = blocks * blockBytes / c.callsPerPacket;
    decoder.maxSamples = (framesPerPacket / c.callsPerPacket) * c.channels;
    decoder.delaySamples = c.delayFrames * c.channels;
    decoder.offerTiming = c.offerExtras;
    decoder.offerConfig = c.offerExtras;
    Configure(script);

    // The stream starts at 1000 ms, so that a decoder delay does not put
    // its first block before 0.
    const uint32_t startMs = 1000;
    std::vector<host::SourcePacket> packets;
    for (uint32_t i = 0; i < kSessionMs / c.packetMs; ++i) {
      host::SourcePacket p;
      p.payload = PacketPayload(static_cast<uint8_t>(i % 16), blocks, blockBytes);
      p.timeMs = startMs + i * c.packetMs;
      packets.push_back(std::move(p));
    }
    host::ScriptedSource source(StreamHeaderBuilder().SubStream(Wma9(c.rate, c.channels)).Build(),
                                std::move(packets));

    ComRef<IUnknown> renderer;
    ASSERT_EQ(kOk, KVXCreateInstance(renderer.Put()));
    host::SessionDriver driver;
    host::SessionResult result = driver.Run(std::move(renderer), source);

    ASSERT_EQ(kOk, result.result) << result.error;
    EXPECT_TRUE(result.allReleased) << result.leftovers;
    EXPECT_EQ(0, library_->LiveInstances());
    EXPECT_EQ(0u, result.underruns);
    EXPECT_EQ(c.refusals, result.refusals);
    ASSERT_EQ(1u, result.streams.size());
    const host::StreamRecording& recording = result.streams[0];
    ASSERT_TRUE(recording.format.has_value());
    EXPECT_EQ(c.rate, recording.format->samplesPerSecond);
    EXPECT_EQ(c.channels, recording.format->channels);

    // The decoder delay's priming frames lie before the stream's start and
    // are cut; everything after them is played as decoded.
    const uint32_t decodedFrames = kSessionMs / c.packetMs * framesPerPacket;
    const uint32_t expectedFrames = decodedFrames - c.delayFrames;
    ASSERT_GE(recording.samples.size(), size_t{expectedFrames} * c.channels);
    size_t mismatches = 0;
    size_t firstMismatch = 0;
    for (uint32_t f = 0; f < expectedFrames; ++f) {
      for (uint32_t ch = 0; ch < c.channels; ++ch) {
        const size_t i = size_t{f} * c.channels + ch;
        if (recording.samples[i] !=
            scripted::ScriptedSample(0, f + c.delayFrames, ch, c.channels)) {
          if (mismatches++ == 0) firstMismatch = i;
        }
      }
    }
    EXPECT_EQ(0u, mismatches) << "first at sample " << firstMismatch;
    // Whatever the device played after the end is silence.
    for (size_t i = size_t{expectedFrames} * c.channels; i < recording.samples.size(); ++i) {
      ASSERT_EQ(0, recording.samples[i]) << "sample " << i << " after the end";
    }
  }
}

}  // namespace
}  // namespace kvx
