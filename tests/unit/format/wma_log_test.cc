// wma_log_test.cc: the WMA format's log messages through the real log
// library: a stream header sets the log system up through the host's
// library access, and each format reset leaves its line in the log file;
// without the host's library access nothing fails and nothing is written.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/interfaces.h"
#include "host/device/audio_player.h"
#include "host/objects/host_context.h"
#include "host/objects/media_stream.h"
#include "host/objects/packet.h"
#include "plugin/support/log.h"
#include "tests/support/log_lines.h"
#include "tests/support/wma_fixture.h"

extern "C" kvx::Result KVXCreateInstance(kvx::IUnknown** out);

namespace kvx {
namespace {

using testing_support::ReadLogLines;

class WmaLog : public ScriptedCodecTest {
 protected:
  void SetUp() override {
    ScriptedCodecTest::SetUp();
    ResetLogStateForTesting();
    logPath_ = ::testing::TempDir() + "kvx_wma_log_" + std::to_string(getpid()) + ".log";
    std::remove(logPath_.c_str());
    setenv("KVX_LOG_FILE", logPath_.c_str(), 1);  // read by log.so when its log system is made
  }
  void ReleaseAll() override {
    // The log state keeps the host's library-access object for the rest of
    // the process; the test lets it go so the census can see everything go.
    ResetLogStateForTesting();
    unsetenv("KVX_LOG_FILE");
    std::remove(logPath_.c_str());
  }

  // One renderer through a header and two packets, a seek and one more.
  void PlayBriefly(bool libraryAccess) {
    host::HostFeatures features;
    features.libraryAccess = libraryAccess;
    ComRef<host::HostContext> context = host::HostContext::Create(features);
    ComRef<host::AudioPlayer> player = host::AudioPlayer::Create();
    ComRef<host::MediaStream> stream = host::MediaStream::Create();
    ComRef<host::Values> header = testing_support::StreamHeaderBuilder().SubStream(Wma9()).Build();
    {
      ComRef<IUnknown> unknown;
      ASSERT_EQ(kOk, KVXCreateInstance(unknown.Put()));
      ComRef<IPlugin> plugin = QueryAs<IPlugin>(unknown.Get(), kIidPlugin);
      ComRef<IRenderer> renderer = QueryAs<IRenderer>(unknown.Get(), kIidRenderer);
      ASSERT_EQ(kOk, plugin->AttachHost(context.Get()));
      ASSERT_EQ(kOk, renderer->OpenStream(stream.Get(), player.Get()));
      ASSERT_EQ(kOk, renderer->OnStreamHeader(header.Get()));
      for (uint8_t i = 0; i < 2; ++i) {
        ComRef<host::Packet> packet =
            host::Packet::Create(testing_support::PacketPayload(i, 4, 64), i * 100u, 0, 0, false);
        ASSERT_EQ(kOk, renderer->OnStreamPacket(packet.Get(), 0));
      }
      ASSERT_EQ(kOk, renderer->OnSeekBegin(200, 5000));
      ASSERT_EQ(kOk, renderer->OnSeekEnd(200, 5000));
      ASSERT_EQ(kOk, renderer->CloseStream());
    }
  }

  std::string logPath_;
};

TEST_F(WmaLog, EveryFormatResetLeavesItsLineInTheLogFile) {
  PlayBriefly(true);
  // One reset at the first packet, one at the seek.
  EXPECT_EQ((std::vector<std::string>{"Norvane 2 ZRND wmaformat:712 Reset()",
                                      "Norvane 2 ZRND wmaformat:712 Reset()"}),
            ReadLogLines(logPath_));
}

TEST_F(WmaLog, WithoutTheLogLibraryNothingFailsAndNothingIsWritten) {
  PlayBriefly(false);
  EXPECT_TRUE(ReadLogLines(logPath_).empty());
}

}  // namespace
}  // namespace kvx
