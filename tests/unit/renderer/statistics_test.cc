// statistics_test.cc: the renderer's statistics in the host registry, from
// the real renderer as the library's factory makes it: nothing before
// InitStatistics, the six published values before and after the stream
// header, the four that nobody sets, moving to a second node, sharing a
// property the host already had, removal at the last Release, retrying a
// refused write, and a host without a registry.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/device/audio_player.h"
#include "host/objects/buffer.h"
#include "host/objects/host_context.h"
#include "host/objects/media_stream.h"
#include "host/objects/registry.h"
#include "host/objects/values.h"
#include "plugin/renderer/codec_statistics.h"
#include "plugin/renderer/renderer.h"
#include "tests/support/host_census.h"

extern "C" kvx::Result KVXCreateInstance(kvx::IUnknown** out);

namespace kvx {
namespace {

constexpr const char kNode[] = "Player.Source0.Renderer";

// One expected statistic: a text, or an integer when `text` is null.
struct Expected {
  const char* name;
  const char* text;
  uint32_t integer;
};

class Statistics : public host::HostTest {
 protected:
  void SetUp() override {
    host::HostTest::SetUp();
    context = host::HostContext::Create();
    ASSERT_TRUE(context);
    registry = ComRef<host::Registry>::Retain(&context->registry());
    node = registry->CreateNode(kNode);
    ASSERT_NE(0u, node);
  }
  void TearDown() override {
    ReleaseRenderer();
    registry.Reset();
    context.Reset();
    host::HostTest::TearDown();
  }

  // A WmaAudioRenderer from the library's factory, attached to the host.
  void MakeRenderer() {
    ComRef<IUnknown> unknown;
    ASSERT_EQ(kOk, KVXCreateInstance(unknown.Put()));
    Attach(std::move(unknown));
  }
  // The generic renderer, whose base format takes a plain PCM header.
  void MakeGenericRenderer() {
    Attach(QueryAs<IUnknown>(static_cast<IPlugin*>(new Renderer), kIidUnknown));
  }
  void Attach(ComRef<IUnknown> unknown) {
    plugin = QueryAs<IPlugin>(unknown.Get(), kIidPlugin);
    statistics = QueryAs<IStatistics>(unknown.Get(), kIidStatistics);
    renderer = QueryAs<IRenderer>(unknown.Get(), kIidRenderer);
    ASSERT_TRUE(plugin && statistics && renderer);
    ASSERT_EQ(kOk, plugin->AttachHost(context.Get()));
  }
  // The header path on the host's recording player, with a plain PCM header
  // (the generic renderer's format reads only the output format from it).
  void StartStream(uint32_t channels, uint32_t bits, uint32_t rate) {
    player = host::AudioPlayer::Create();
    stream = host::MediaStream::Create();
    ComRef<host::Values> header = host::Values::Create();
    header->SetUInt32("Channels", channels);
    header->SetUInt32("BitsPerSample", bits);
    header->SetUInt32("SamplesPerSecond", rate);
    ASSERT_EQ(kOk, renderer->OpenStream(stream.Get(), player.Get()));
    ASSERT_EQ(kOk, renderer->OnStreamHeader(header.Get()));
  }
  // The last Release: the player goes too, since its streams hold the
  // renderer's underflow sink.
  void ReleaseRenderer() {
    if (renderer) (void)renderer->CloseStream();
    statistics.Reset();
    renderer.Reset();
    plugin.Reset();
    player.Reset();
    stream.Reset();
  }
  Renderer* Impl() { return static_cast<Renderer*>(plugin.Get()); }

  std::vector<std::string> NamesUnder(std::string_view prefix) {
    std::vector<std::string> names;
    for (const host::RegistryEntry& e : registry->List(prefix)) names.push_back(e.name);
    return names;
  }
  void ExpectPublished(std::string_view under, const std::vector<Expected>& expected) {
    EXPECT_EQ(expected.size(), registry->List(under).size())
        << "only the statistics with a value appear";
    for (const Expected& e : expected) {
      const std::string full = std::string(under) + "." + e.name;
      SCOPED_TRACE(full);
      if (e.text != nullptr) {
        EXPECT_EQ(e.text, registry->GetString(full));
      } else {
        EXPECT_EQ(e.integer, registry->GetInteger(full));
      }
    }
  }

  ComRef<host::Registry> registry;
  ComRef<host::HostContext> context;
  ComRef<host::AudioPlayer> player;
  ComRef<host::MediaStream> stream;
  ComRef<IPlugin> plugin;
  ComRef<IStatistics> statistics;
  ComRef<IRenderer> renderer;
  uint32_t node = 0;
};

const std::vector<Expected> kBeforeHeader = {
    {"Name", "Windows Media Audio", 0},
    {"CodecName", "Windows Media Audio 9", 0},
    {"CodecFourCC", "WMA9", 0},
    {"Channels", nullptr, 0},
    {"SamplesPerSec", nullptr, 0},
    {"BitsPerSample", nullptr, 0},
};

TEST_F(Statistics, NothingIsPublishedBeforeInitStatisticsNamesANode) {
  MakeRenderer();
  EXPECT_EQ(kOk, statistics->RefreshStatistics());
  EXPECT_EQ(kOk, statistics->InitStatistics(0)) << "id 0 is kept, nothing published";
  EXPECT_EQ(kOk, statistics->RefreshStatistics());
  EXPECT_EQ(3u, registry->Count()) << "only the session's nodes: " << NamesUnder("").size();
}

TEST_F(Statistics, InitStatisticsPublishesTheSixBeforeTheHeader) {
  MakeRenderer();
  ASSERT_EQ(kOk, statistics->InitStatistics(node));
  ExpectPublished(kNode, kBeforeHeader);
  for (const char* unset : {"CodecVersion", "MultiRate", "CodecsSuite", "Surround"}) {
    EXPECT_EQ(0u, registry->FindIdByName((std::string(kNode) + "." + unset).c_str())) << unset;
  }
  EXPECT_EQ(kOk, statistics->RefreshStatistics());
  for (const host::RegistryEntry& e : registry->List(kNode)) {
    EXPECT_EQ(1u, e.writes) << e.name << ": a refresh with nothing new writes nothing";
  }
}

TEST_F(Statistics, HeaderAndCodecValuesShowAtTheNextRefresh) {
  MakeGenericRenderer();
  ASSERT_EQ(kOk, statistics->InitStatistics(node));
  const std::vector<Expected> before = {
      {"Name", "Basic Audio", 0},          {"CodecName", "Basic Audio", 0},
      {"Channels", nullptr, 0},            {"SamplesPerSec", nullptr, 0},
      {"BitsPerSample", nullptr, 0},
  };
  ExpectPublished(kNode, before);  // no four-character code: the generic renderer has none
  StartStream(1, 16, 22050);
  // What a format writes once it has chosen its decoder.
  Impl()->codecStatisticsForFormat()->SetCodecName("Windows Media Audio 9 Professional");
  Impl()->codecStatisticsForFormat()->SetCodecFourCC("wma9");
  ExpectPublished(kNode, before);  // nothing shows before the refresh

  ASSERT_EQ(kOk, statistics->RefreshStatistics());
  ExpectPublished(kNode, {
                             {"Name", "Basic Audio", 0},
                             {"CodecName", "Windows Media Audio 9 Professional", 0},
                             {"CodecFourCC", "wma9", 0},  // first value: made at the refresh
                             {"Channels", nullptr, 1},
                             {"SamplesPerSec", nullptr, 22050},
                             {"BitsPerSample", nullptr, 16},
                         });
}

TEST_F(Statistics, InitStatisticsAfterTheHeaderReadsTheFormat) {
  MakeGenericRenderer();
  StartStream(2, 16, 44100);
  ASSERT_EQ(kOk, statistics->InitStatistics(node));
  EXPECT_EQ(2u, registry->GetInteger(std::string(kNode) + ".Channels"));
  EXPECT_EQ(44100u, registry->GetInteger(std::string(kNode) + ".SamplesPerSec"));
  EXPECT_EQ(16u, registry->GetInteger(std::string(kNode) + ".BitsPerSample"));
}

TEST_F(Statistics, ASecondNodeTakesEveryStatisticOnce) {
  MakeRenderer();
  ASSERT_EQ(kOk, statistics->InitStatistics(node));
  const char kSecond[] = "Player.Source1.Renderer";
  const uint32_t second = registry->CreateNode(kSecond);
  ASSERT_EQ(kOk, statistics->InitStatistics(second));
  EXPECT_TRUE(registry->List(kNode).empty()) << "what was made under the first node is gone";
  ExpectPublished(kSecond, kBeforeHeader);
  for (const std::string& name : NamesUnder(kSecond)) {
    EXPECT_EQ(std::string(kSecond).size(), name.rfind('.')) << name;
    EXPECT_EQ(std::string::npos, name.find("..")) << name;
  }
}

TEST_F(Statistics, AnExistingPropertyIsReusedAndOutlivesTheRenderer) {
  ComRef<host::Buffer> hostName = host::Buffer::CreateText("set by the host");
  const uint32_t existing =
      registry->AddString((std::string(kNode) + ".Name").c_str(), hostName.Get());
  ASSERT_NE(0u, existing);
  MakeRenderer();
  ASSERT_EQ(kOk, statistics->InitStatistics(node));
  ExpectPublished(kNode, kBeforeHeader);
  EXPECT_EQ(existing, registry->FindIdByName((std::string(kNode) + ".Name").c_str()))
      << "reused, not made again";

  ReleaseRenderer();
  EXPECT_EQ((std::vector<std::string>{std::string(kNode) + ".Name"}), NamesUnder(kNode))
      << "the five the renderer made are removed, the host's one stays";
}

TEST_F(Statistics, ARefusedWriteIsMadeAtTheNextRefresh) {
  MakeRenderer();
  registry->FailNextSets(1);  // "Name", the first entry written
  ASSERT_EQ(kOk, statistics->InitStatistics(node));
  EXPECT_EQ(std::nullopt, registry->GetString(std::string(kNode) + ".Name"));
  EXPECT_EQ("WMA9", registry->GetString(std::string(kNode) + ".CodecFourCC"));
  ASSERT_EQ(kOk, statistics->RefreshStatistics());
  ExpectPublished(kNode, kBeforeHeader);
}

TEST_F(Statistics, AHostWithoutARegistryGetsNothingAndNoFailure) {
  host::HostFeatures withoutRegistry;
  withoutRegistry.registry = false;
  context->SetFeatures(withoutRegistry);
  MakeGenericRenderer();
  EXPECT_EQ(kOk, statistics->InitStatistics(node));
  StartStream(2, 16, 44100);
  EXPECT_EQ(kOk, statistics->RefreshStatistics());
  EXPECT_EQ(3u, registry->Count()) << "the session's nodes only";
}

}  // namespace
}  // namespace kvx
