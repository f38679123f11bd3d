// statistics_session_test.cc: a whole session through the session driver,
// the WMA renderer decoding with the scripted decoder library: while the
// renderer lives the registry holds exactly its six statistics under its
// node, with the renderer's name and the stream's format; after its last
// Release none of them is left.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/objects/registry.h"
#include "host/source/scripted_source.h"
#include "host/session/session_driver.h"
#include "host/driver/statistics_schedule.h"
#include "tests/support/wma_fixture.h"

namespace kvx {
namespace {

// Passes a scripted source through and, at every packet the session asks
// for (the renderer is alive then), notes what lies under the statistics
// node.
class ObservingSource final : public host::StreamSource {
 public:
  ObservingSource(host::StreamSource& inner, host::Registry& registry)
      : inner_(inner), registry_(registry) {}

  ComRef<host::Values> Header() override { return inner_.Header(); }
  Result NextPacket(host::SourcePacket* packet, bool* end) override {
    last = registry_.List(host::kHostTiming.statisticsNode);
    std::set<std::string> names;
    for (const host::RegistryEntry& e : last) names.insert(e.name);
    seen.insert(names);
    ++looks;
    return inner_.NextPacket(packet, end);
  }
  Result Seek(uint32_t ms) override { return inner_.Seek(ms); }
  std::optional<uint32_t> LeadMs() const override { return inner_.LeadMs(); }

  std::set<std::set<std::string>> seen;  // every distinct set of names
  std::vector<host::RegistryEntry> last;  // what the last look found
  int looks = 0;

 private:
  host::StreamSource& inner_;
  host::Registry& registry_;
};

using StatisticsSession = ScriptedCodecTest;

TEST_F(StatisticsSession, TheSixStatisticsLiveAndDieWithTheRenderer) {
  constexpr uint32_t kPacketMs = 100;
  constexpr uint32_t kPackets = 50;  // five seconds
  constexpr uint8_t kBlocks = 4;
  constexpr uint32_t kBlockBytes = 64;
  scripted::Script script;
  script.instances[0].framesPerCall = 22050 * kPacketMs / 1000;
  script.instances[0].maxSamples = 22050 * kPacketMs / 1000;
  Configure(script);

  std::vector<host::SourcePacket> packets;
  for (uint32_t i = 0; i < kPackets; ++i) {
    host::SourcePacket p;
    p.payload = testing_support::PacketPayload(static_cast<uint8_t>(i % 16), kBlocks, kBlockBytes);
    p.timeMs = i * kPacketMs;
    packets.push_back(std::move(p));
  }
  host::ScriptedSource scripted(
      testing_support::StreamHeaderBuilder().SubStream(Wma9(22050, 1)).Build(), std::move(packets));

  host::SessionOptions options;
  options.context = host::HostContext::Create();
  ASSERT_TRUE(options.context);
  ComRef<host::Registry> registry = ComRef<host::Registry>::Retain(&options.context->registry());
  ObservingSource source(scripted, *registry.Get());

  ComRef<IUnknown> renderer;
  ASSERT_EQ(kOk, KVXCreateInstance(renderer.Put()));
  host::SessionDriver driver(options);
  options.context.Reset();
  const host::SessionResult result = driver.Run(std::move(renderer), source);
  ASSERT_EQ(kOk, result.result) << result.error;

  const std::string node(host::kHostTiming.statisticsNode);
  const std::set<std::string> six = {
      node + ".Name",     node + ".CodecFourCC",   node + ".CodecName",
      node + ".Channels", node + ".SamplesPerSec", node + ".BitsPerSample",
  };
  EXPECT_GT(source.looks, 0);
  EXPECT_EQ(std::set<std::set<std::string>>{six}, source.seen)
      << "at every packet, exactly the six and nothing else";
  EXPECT_GE(result.statisticsRefreshes, 4u) << "a refresh each second of the session";
  // What the last look found: the renderer's name and the stream's format.
  // (Which codec names show depends on whether the host names the node
  // before or after the stream header: InitStatistics writes the renderer's
  // own, the header the decoder's.)
  struct Value {
    const char* stat;
    std::optional<std::string> text;
    uint32_t integer;
  };
  const Value values[] = {
      {"Name", "Windows Media Audio", 0},
      {"Channels", std::nullopt, 1},
      {"SamplesPerSec", std::nullopt, 22050},
      {"BitsPerSample", std::nullopt, 16},
  };
  ASSERT_EQ(6u, source.last.size());
  for (const Value& v : values) {
    SCOPED_TRACE(v.stat);
    const std::string full = node + "." + v.stat;
    auto found = std::find_if(source.last.begin(), source.last.end(),
                              [&](const host::RegistryEntry& e) { return e.name == full; });
    ASSERT_NE(source.last.end(), found);
    if (v.text) {
      EXPECT_EQ(v.text, found->text);
    } else {
      EXPECT_EQ(v.integer, found->integer);
    }
  }

  // The last Release came at the end of Run.
  EXPECT_TRUE(registry->List(node).empty());
  EXPECT_NE(0u, registry->FindIdByName(node.c_str())) << "the node is the host's";
  EXPECT_TRUE(result.allReleased) << result.leftovers;
}

}  // namespace
}  // namespace kvx
