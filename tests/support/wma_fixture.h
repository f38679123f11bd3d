// wma_fixture.h: fixtures of the WMA format tests. ScriptedCodecTest points
// the codec directory at the scripted decoder library and holds the test's
// own handle on it; WmaRendererTest plays a stream through a real renderer
// on the reference host, with the scripted decoder doing the decoding.
// Both end by checking that every host object and every decoder was
// released.
#ifndef KVX_TESTS_SUPPORT_WMA_FIXTURE_H_
#define KVX_TESTS_SUPPORT_WMA_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/device/audio_player.h"
#include "host/objects/host_context.h"
#include "host/objects/media_stream.h"
#include "host/objects/packet.h"
#include "host/objects/values.h"
#include "plugin/dll/dll_access_paths.h"
#include "plugin/format/wma_format.h"
#include "plugin/renderer/renderer.h"
#include "tests/support/host_census.h"
#include "tests/support/scripted_decoder/scripted_decoder.h"
#include "tests/support/stream_header_builder.h"

extern "C" kvx::Result KVXCreateInstance(kvx::IUnknown** out);

namespace kvx {

inline const std::string kScriptedCodecDir = std::string(KVX_TEST_LIB_DIR) + "scripted_codecs/";
inline const std::string kNoEntryCodecDir = std::string(KVX_TEST_LIB_DIR) + "codecs_no_entry/";
// A directory with no decoder library in it.
inline const std::string kEmptyCodecDir = std::string(KVX_TEST_LIB_DIR) + "no_such_codecs/";

class ScriptedCodecTest : public host::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    library_ = std::make_unique<scripted::Library>(kScriptedCodecDir + "wma9.so");
    ASSERT_TRUE(library_->ok()) << dlerror();
    library_->Configure(scripted::Script{});
    SetCodecDirectory(kScriptedCodecDir);
  }
  void TearDown() override {
    ReleaseAll();
    EXPECT_EQ(0, library_->LiveInstances()) << "a decoder instance was not released";
    GetDllAccessPaths()->ClearForTesting();
    library_.reset();
    HostTest::TearDown();
  }
  // Lets go of everything the test holds, before the census is taken.
  virtual void ReleaseAll() {}

  static void SetCodecDirectory(const std::string& dir) {
    GetDllAccessPaths()->ClearForTesting();
    (void)GetDllAccessPaths()->SetPath("DT_Codecs", dir.c_str());
  }
  void Configure(const scripted::Script& script) { library_->Configure(script); }
  std::vector<scripted::Event> Events(scripted::EventKind kind) const {
    return library_->Events(kind);
  }
  std::vector<scripted::Event> AllEvents() const { return library_->Events(); }

  std::unique_ptr<scripted::Library> library_;
};

// A stereo sub-stream at `rate`.
inline testing_support::TestWaveFormat Wma9(uint32_t rate = 8000, uint16_t channels = 2) {
  testing_support::TestWaveFormat format;
  format.samplesPerSecond = rate;
  format.channels = channels;
  return format;
}

class WmaRendererTest : public ScriptedCodecTest {
 protected:
  void ReleaseAll() override {
    if (renderer_) (void)renderer_->CloseStream();
    renderer_.Reset();
    plugin_.Reset();
    stream_.Reset();
    player_.Reset();
    header_.Reset();
    context_.Reset();
  }

  // A new renderer on a new host, attached and with a stream open; then the
  // header. Returns OnStreamHeader's result.
  Result Open(const testing_support::StreamHeaderBuilder& builder) { return Open(builder.Build()); }
  Result Open(ComRef<host::Values> header) {
    ReleaseAll();
    context_ = host::HostContext::Create();
    player_ = host::AudioPlayer::Create();
    stream_ = host::MediaStream::Create();
    ComRef<IUnknown> unknown;
    EXPECT_EQ(kOk, KVXCreateInstance(unknown.Put()));
    plugin_ = QueryAs<IPlugin>(unknown.Get(), kIidPlugin);
    renderer_ = QueryAs<IRenderer>(unknown.Get(), kIidRenderer);
    EXPECT_EQ(kOk, plugin_->AttachHost(context_.Get()));
    EXPECT_EQ(kOk, renderer_->OpenStream(stream_.Get(), player_.Get()));
    header_ = std::move(header);
    return renderer_->OnStreamHeader(header_.Get());
  }

  void SendPacket(const std::vector<uint8_t>& payload, uint32_t time, uint16_t key = 0) {
    ComRef<host::Packet> packet = host::Packet::Create(payload, time, 0, key, false);
    ASSERT_EQ(kOk, renderer_->OnStreamPacket(packet.Get(), 0));
  }
  void SendLostPacket(uint32_t time, uint16_t key = 0) {
    ComRef<host::Packet> packet = host::Packet::Create(nullptr, 0, time, 0, key, true);
    ASSERT_EQ(kOk, renderer_->OnStreamPacket(packet.Get(), 0));
  }

  WmaFormat* Format() const {
    return static_cast<WmaFormat*>(static_cast<Renderer*>(plugin_.Get())->FormatForTesting());
  }
  std::vector<host::WriteRecord> Writes(size_t stream = 0) const {
    ComRef<host::AudioStream> s = player_->Stream(stream);
    return s ? s->Writes() : std::vector<host::WriteRecord>{};
  }

  ComRef<host::HostContext> context_;
  ComRef<host::AudioPlayer> player_;
  ComRef<host::MediaStream> stream_;
  ComRef<IPlugin> plugin_;
  ComRef<IRenderer> renderer_;
  ComRef<host::Values> header_;
};

// The 16-bit samples of a written block.
inline std::vector<int16_t> Samples(const host::WriteRecord& write) {
  std::vector<int16_t> samples(write.bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(write.bytes[2 * i] | (write.bytes[2 * i + 1] << 8));
  }
  return samples;
}

// The first sample index at which `write` differs from what decoder
// `instance` produced from its frame `firstFrame` on; -1 when it matches.
inline long FirstMismatch(const host::WriteRecord& write, uint32_t instance, uint32_t firstFrame,
                          uint32_t channels) {
  std::vector<int16_t> samples = Samples(write);
  for (size_t i = 0; i < samples.size(); ++i) {
    const uint32_t frame = firstFrame + static_cast<uint32_t>(i / channels);
    const uint32_t channel = static_cast<uint32_t>(i % channels);
    if (samples[i] != scripted::ScriptedSample(instance, frame, channel, channels)) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_WMA_FIXTURE_H_
