// engine_fixture.h: a renderer with the scripted format, attached to a
// reference host, with its stream opened on a recording audio player. The
// tests of the stream header, the data path and the time line start here.
#ifndef KVX_TESTS_UNIT_RENDERER_ENGINE_FIXTURE_H_
#define KVX_TESTS_UNIT_RENDERER_ENGINE_FIXTURE_H_

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "host/device/audio_player.h"
#include "host/device/audio_stream.h"
#include "host/objects/host_context.h"
#include "host/objects/media_stream.h"
#include "host/objects/packet.h"
#include "host/objects/values.h"
#include "tests/support/host_census.h"
#include "tests/support/host_rig.h"
#include "tests/unit/renderer/scripted_format.h"

namespace kvx::testing {

// 16-bit stereo at 8000 Hz: 32 bytes per ms, easy to reason about.
constexpr uint32_t kChannels = 2;
constexpr uint32_t kRate = 8000;
constexpr uint32_t kBytesPerMs = kChannels * 2 * kRate / 1000;

// `ms` of PCM whose samples count frames from `firstFrame`, so a recording
// can be checked sample by sample.
inline std::vector<uint8_t> CountingPcm(uint32_t ms, uint32_t firstFrame = 0) {
  std::vector<uint8_t> bytes(ms * kBytesPerMs);
  const uint32_t frames = ms * kRate / 1000;
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < kChannels; ++c) {
      uint16_t v = static_cast<uint16_t>(firstFrame + f + c * 0x4000);
      bytes[(f * kChannels + c) * 2] = static_cast<uint8_t>(v);
      bytes[(f * kChannels + c) * 2 + 1] = static_cast<uint8_t>(v >> 8);
    }
  }
  return bytes;
}

// A second renderer beside the fixture's, for tests that need one per case.
struct ScriptedRendererRefs : testing_support::RendererFaces {
  Renderer* impl = nullptr;  // borrowed: the references keep it alive
};

inline ScriptedRendererRefs NewScriptedRenderer(ScriptControl* control) {
  ScriptedRendererRefs refs;
  auto* impl = new ScriptedRenderer(control);
  (void)refs.Take(QueryAs<IUnknown>(static_cast<IPlugin*>(impl), kIidUnknown));
  refs.impl = impl;
  return refs;
}

class EngineTest : public host::HostTest {
 protected:
  void SetUp() override {
    host::HostTest::SetUp();
    context = host::HostContext::Create();
    player = host::AudioPlayer::Create();
    stream = host::MediaStream::Create();
    header = host::Values::Create();
    header->SetUInt32("Channels", kChannels);
    header->SetUInt32("BitsPerSample", 16);
    header->SetUInt32("SamplesPerSecond", kRate);
    ScriptedRendererRefs refs = NewScriptedRenderer(&control);
    renderer = refs.renderer;
    plugin = refs.plugin;
    engine = refs.impl;
  }
  void TearDown() override {
    if (renderer) (void)renderer->CloseStream();
    plugin.Reset();
    renderer.Reset();
    // The player holds its streams and they hold the renderer's underflow
    // sink: releasing the player breaks that cycle last.
    player.Reset();
    stream.Reset();
    header.Reset();
    context.Reset();
    host::HostTest::TearDown();
  }

  // AttachHost, OpenStream and the header; the result of the header.
  Result StartStream() {
    EXPECT_EQ(kOk, plugin->AttachHost(context.Get()));
    EXPECT_EQ(kOk, renderer->OpenStream(stream.Get(), player.Get()));
    return renderer->OnStreamHeader(header.Get());
  }
  // The same for another renderer, stream object, player and header.
  Result StartStream(const ScriptedRendererRefs& r, IMediaStream* on, IUnknown* by,
                     IValues* with) {
    EXPECT_EQ(kOk, r.plugin->AttachHost(context.Get()));
    EXPECT_EQ(kOk, r.renderer->OpenStream(on, by));
    return r.renderer->OnStreamHeader(with);
  }

  Result SendPcm(uint32_t timeMs, uint32_t ms, uint32_t firstFrame = 0, bool lost = false,
                 int32_t offset = 0) {
    ComRef<host::Packet> packet =
        host::Packet::Create(CountingPcm(ms, firstFrame), timeMs, 0, 0, lost);
    return renderer->OnStreamPacket(packet.Get(), offset);
  }

  ComRef<host::AudioStream> Device(size_t index = 0) { return player->Stream(index); }
  std::vector<host::WriteRecord> BufferWrites(size_t index = 0) {
    std::vector<host::WriteRecord> out;
    if (ComRef<host::AudioStream> s = Device(index)) {
      for (const host::WriteRecord& w : s->Writes()) {
        if (w.hasBuffer) out.push_back(w);
      }
    }
    return out;
  }

  ScriptControl control;
  ComRef<host::HostContext> context;
  ComRef<host::AudioPlayer> player;
  ComRef<host::MediaStream> stream;
  ComRef<host::Values> header;
  ComRef<IRenderer> renderer;
  ComRef<IPlugin> plugin;
  Renderer* engine = nullptr;  // borrowed: `renderer` keeps it alive
};

}  // namespace kvx::testing

#endif  // KVX_TESTS_UNIT_RENDERER_ENGINE_FIXTURE_H_
