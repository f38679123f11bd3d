// wma_statistics_test.cc: the WMA renderer's statistics across a real WMA
// stream header, decoded by the scripted decoder library: the renderer's own
// codec names first ("WMA9"), the chosen decoder's after the header and the
// next refresh ("wma9").
#include <string>

#include <gtest/gtest.h>

#include "host/objects/registry.h"
#include "plugin/format/wave_format.h"
#include "tests/support/wma_fixture.h"

namespace kvx {
namespace {

constexpr const char kNode[] = "Player.Source0.Renderer";

class StatisticsWma : public WmaRendererTest {
 protected:
  void ReleaseAll() override {
    statistics_.Reset();
    WmaRendererTest::ReleaseAll();
  }

  // The host, a renderer attached to it with its statistics under kNode,
  // and the stream opened; the header comes later.
  void Start() {
    context_ = host::HostContext::Create();
    player_ = host::AudioPlayer::Create();
    stream_ = host::MediaStream::Create();
    ComRef<IUnknown> unknown;
    ASSERT_EQ(kOk, KVXCreateInstance(unknown.Put()));
    plugin_ = QueryAs<IPlugin>(unknown.Get(), kIidPlugin);
    renderer_ = QueryAs<IRenderer>(unknown.Get(), kIidRenderer);
    statistics_ = QueryAs<IStatistics>(unknown.Get(), kIidStatistics);
    ASSERT_EQ(kOk, plugin_->AttachHost(context_.Get()));
    ASSERT_EQ(kOk, renderer_->OpenStream(stream_.Get(), player_.Get()));
    const uint32_t node = context_->registry().CreateNode(kNode);
    ASSERT_NE(0u, node);
    ASSERT_EQ(kOk, statistics_->InitStatistics(node));
  }

  std::optional<std::string> Text(const char* name) {
    return context_->registry().GetString(std::string(kNode) + "." + name);
  }
  std::optional<uint32_t> Integer(const char* name) {
    return context_->registry().GetInteger(std::string(kNode) + "." + name);
  }

  ComRef<IStatistics> statistics_;
};

TEST_F(StatisticsWma, TheChosenDecoderNamesTheCodecFromTheNextRefreshOn) {
  Start();
  EXPECT_EQ("Windows Media Audio 9", Text("CodecName"));
  EXPECT_EQ("WMA9", Text("CodecFourCC"));
  EXPECT_EQ(0u, Integer("Channels"));

  testing_support::TestWaveFormat pro = Wma9(22050, 1);
  pro.formatTag = kWaveTagWma9Pro;
  pro.extra = std::vector<uint8_t>(18, 0);
  header_ = testing_support::StreamHeaderBuilder().SubStream(pro).Build();
  ASSERT_EQ(kOk, renderer_->OnStreamHeader(header_.Get()));
  EXPECT_EQ("WMA9", Text("CodecFourCC")) << "nothing shows before the refresh";

  ASSERT_EQ(kOk, statistics_->RefreshStatistics());
  EXPECT_EQ("Windows Media Audio", Text("Name"));
  EXPECT_EQ("Windows Media Audio 9 Professional", Text("CodecName"));
  EXPECT_EQ("wma9", Text("CodecFourCC"));
  EXPECT_EQ(1u, Integer("Channels"));
  EXPECT_EQ(22050u, Integer("SamplesPerSec"));
  EXPECT_EQ(16u, Integer("BitsPerSample"));
  EXPECT_EQ(6u, context_->registry().List(kNode).size());

  // Closing the stream leaves the statistics; the renderer's last Release
  // (with the player, whose streams hold its underflow sink) takes them.
  ASSERT_EQ(kOk, renderer_->CloseStream());
  EXPECT_EQ(6u, context_->registry().List(kNode).size());
  ComRef<host::Registry> registry = ComRef<host::Registry>::Retain(&context_->registry());
  ReleaseAll();
  EXPECT_TRUE(registry->List(kNode).empty());
  EXPECT_NE(0u, registry->FindIdByName(kNode)) << "the node is the host's";
}

}  // namespace
}  // namespace kvx
