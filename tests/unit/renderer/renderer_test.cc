// renderer_test.cc: the renderer object: attaching to the host with and
// without each host interface, the aggregated property set, opening and
// closing the stream, and that every host reference is released.
#include "plugin/renderer/renderer.h"

#include <gtest/gtest.h>

#include "host/objects/host_context.h"
#include "host/objects/media_stream.h"
#include "plugin/module/module_lock.h"
#include "plugin/renderer/wma_audio_renderer.h"
#include "tests/support/host_census.h"

extern "C" kvx::Result KVXCreateInstance(kvx::IUnknown** out);
extern "C" kvx::Result CanUnload2();

namespace kvx {
namespace {

class RendererObject : public host::HostTest {
 protected:
  // A WmaAudioRenderer through the library's own factory, as a host gets it.
  static ComRef<IPlugin> NewRenderer() {
    ComRef<IUnknown> unknown;
    EXPECT_EQ(kOk, KVXCreateInstance(unknown.Put()));
    return QueryAs<IPlugin>(unknown.Get(), kIidPlugin);
  }
  static Renderer* Impl(IPlugin* plugin) { return static_cast<Renderer*>(plugin); }
};

TEST_F(RendererObject, ModuleLockFollowsLiveRenderers) {
  const int32_t before = ModuleLockCount();
  ComRef<IPlugin> a = NewRenderer();
  ComRef<IPlugin> b = NewRenderer();
  EXPECT_EQ(before + 2, ModuleLockCount());
  EXPECT_EQ(kFail, CanUnload2());
  a.Reset();
  EXPECT_EQ(before + 1, ModuleLockCount());
  EXPECT_EQ(0u, b.Detach()->Release());
  EXPECT_EQ(before, ModuleLockCount());
}

TEST_F(RendererObject, AttachHostTakesFactoryLockStatisticsAndSink) {
  ComRef<host::HostContext> context = host::HostContext::Create();
  ComRef<IPlugin> renderer = NewRenderer();

  void* values = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(kNoInterface, renderer->QueryInterface(kIidValues, &values)) << "no property set yet";
  EXPECT_EQ(nullptr, values);

  ASSERT_EQ(kOk, renderer->AttachHost(context.Get()));
  EXPECT_TRUE(Impl(renderer.Get())->HasLockForTesting());
  EXPECT_TRUE(Impl(renderer.Get())->HasCodecStatisticsForTesting());

  // The host-made property set answers IValues through the renderer; it
  // belongs to the renderer's identity.
  ComRef<IValues> props = QueryAs<IValues>(renderer.Get(), kIidValues);
  ASSERT_TRUE(props);
  ComRef<IUnknown> identity = QueryAs<IUnknown>(props.Get(), kIidUnknown);
  EXPECT_EQ(static_cast<IUnknown*>(renderer.Get()), identity.Get());
  EXPECT_EQ(kOk, props->SetUInt32Property("SrcBitRate", 64000));
}

TEST_F(RendererObject, AttachHostWithoutEachHostInterface) {
  struct Case {
    const char* withheld;
    host::HostFeatures features;
    Result expected;
    bool lock, stats, sinkUsed;
  };
  host::HostFeatures noFactory;
  noFactory.objectFactory = false;
  host::HostFeatures noErrors;
  noErrors.errorMessages = false;
  host::HostFeatures noUpgrades;
  noUpgrades.upgradeRequests = false;
  const Case cases[] = {
      {"object factory", noFactory, kNoInterface, false, false, true},
      {"error messages", noErrors, kOk, true, true, false},
      {"upgrade requests", noUpgrades, kOk, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.withheld);
    ComRef<host::HostContext> context = host::HostContext::Create(c.features);
    ComRef<IPlugin> renderer = NewRenderer();
    EXPECT_EQ(c.expected, renderer->AttachHost(context.Get()));
    EXPECT_EQ(c.lock, Impl(renderer.Get())->HasLockForTesting());
    EXPECT_EQ(c.stats, Impl(renderer.Get())->HasCodecStatisticsForTesting());
    // The sink is looked up in every case; a debug text shows whether it is there.
    (void)Impl(renderer.Get())->ReportDebug("probe %d\n", 1);
    EXPECT_EQ(c.sinkUsed, !context->errors().Texts().empty());
    // Statistics need the table that AttachHost makes.
    ComRef<IStatistics> statistics = QueryAs<IStatistics>(renderer.Get(), kIidStatistics);
    if (!c.stats) {
      EXPECT_EQ(kWrongState, statistics->RefreshStatistics());
    }
  }
}

TEST_F(RendererObject, SecondAttachHostReleasesWhatItReplaces) {
  ComRef<host::HostContext> first = host::HostContext::Create();
  ComRef<host::HostContext> second = host::HostContext::Create();
  ComRef<IPlugin> renderer = NewRenderer();
  ASSERT_EQ(kOk, renderer->AttachHost(first.Get()));
  ASSERT_EQ(kOk, renderer->AttachHost(second.Get()));
  ComRef<IValues> props = QueryAs<IValues>(renderer.Get(), kIidValues);
  EXPECT_TRUE(props) << "the property set survives a second attach";
  // The fixture's census proves nothing of the first context is held after
  // the renderer goes; here the first context may already go.
  const host::Census before = host::CurrentCensus();
  first.Reset();
  EXPECT_LT(host::CurrentCensus().liveObjects, before.liveObjects)
      << "the renderer still holds the first context: " << host::DescribeLiveObjects();
}

TEST_F(RendererObject, OpenStreamKeepsTheAudioReportInterfaceWhenOffered) {
  ComRef<host::HostContext> context = host::HostContext::Create();
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "IMediaStreamAudio offered" : "IMediaStream only");
    ComRef<IPlugin> renderer = NewRenderer();
    ASSERT_EQ(kOk, renderer->AttachHost(context.Get()));
    ComRef<IRenderer> r = QueryAs<IRenderer>(renderer.Get(), kIidRenderer);
    ComRef<host::MediaStream> stream = host::MediaStream::Create(offered);
    // No player: the stream is kept and the call succeeds.
    EXPECT_EQ(kOk, r->OpenStream(stream.Get(), nullptr));
    // A "player" without IAudioPlayer: the failure comes back.
    EXPECT_EQ(kNoInterface, r->OpenStream(stream.Get(), context.Get()));
    EXPECT_EQ(kOk, r->CloseStream());
    EXPECT_EQ(kOk, r->CloseStream()) << "a second close finds nothing to release";
  }
}

TEST_F(RendererObject, IdentityOfTheTwoClasses) {
  ComRef<IPlugin> renderer = NewRenderer();
  Renderer* impl = Impl(renderer.Get());
  EXPECT_STREQ("audio/x-kv-wma", impl->GetStreamMimeType());
  EXPECT_STREQ("Windows Media Audio", impl->GetDisplayName());
  EXPECT_STREQ("Windows Media Audio 9", impl->GetCodecName());
  EXPECT_STREQ("WMA9", impl->GetCodecFourCC());
  ComRef<IInterruptSafety> safety = QueryAs<IInterruptSafety>(renderer.Get(), kIidInterruptSafety);
  EXPECT_EQ(1u, safety->IsInterruptSafe());
}

}  // namespace
}  // namespace kvx
