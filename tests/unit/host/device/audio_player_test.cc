// audio_player_test.cc: the host audio player: its interface, the streams
// it makes and keeps, the devices they play on, scripted failures.
#include "host/device/audio_player.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/host_census.h"
#include "tests/unit/host/device/fake_device.h"

namespace kvx {
namespace host {
namespace {

using AudioPlayerTest = HostTest;

// The hook runs inside NewAudioStream, once for each new stream, so a test can script a stream
// before its caller holds it. Both returned pointers must be the very objects the player lists, in
// the order they were made, and an index past the end gives an empty reference.
TEST_F(AudioPlayerTest, MakesStreamsWithOneReferenceAndKeepsThem) {
  ComRef<AudioPlayer> player = AudioPlayer::Create();
  int hooked = 0;
  player->SetStreamHook([&hooked](AudioStream& stream) {
    ++hooked;
    stream.FailNextWrites(1);  // scripted before the renderer ever sees it
  });
  ComRef<IAudioStream> first;
  ComRef<IAudioStream> second;
  ASSERT_EQ(kOk, player->NewAudioStream(first.Put()));
  ASSERT_EQ(kOk, player->NewAudioStream(second.Put()));
  EXPECT_EQ(2, hooked);
  ASSERT_EQ(2u, player->StreamCount());
  EXPECT_EQ(static_cast<IAudioStream*>(player->Stream(0).Get()), first.Get());
  EXPECT_EQ(static_cast<IAudioStream*>(player->Stream(1).Get()), second.Get());
  EXPECT_FALSE(player->Stream(2));
  // Stream() hands out a reference of its own, which is why the count is 3 here and 2 once `first`
  // lets go.
  ComRef<AudioStream> listed = player->Stream(0);
  EXPECT_EQ(3, listed->ReferenceCount()) << "the caller's, the player's and `listed`";
  first.Reset();
  EXPECT_EQ(2, listed->ReferenceCount()) << "the player keeps a stream the caller let go";
  EXPECT_EQ(kInvalidArg, player->NewAudioStream(nullptr));
}

TEST_F(AudioPlayerTest, PlayerInterfaceCanBeWithheld) {
  ComRef<AudioPlayer> player = AudioPlayer::Create(/*offerAudioPlayer=*/false);
  // A non-null start value proves that the refusal clears the out pointer; starting from null
  // would hide a missing write.
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(kNoInterface, player->QueryInterface(kIidAudioPlayer, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_TRUE(QueryAs<IUnknown>(player.Get(), kIidUnknown));
}

TEST_F(AudioPlayerTest, NewAudioStreamFailsAfterTheScriptedNumber) {
  ComRef<AudioPlayer> player = AudioPlayer::Create();
  // One call goes through, then each later one fails until ClearFailures. Failed calls add nothing
  // to the list, so StreamCount stays 1.
  player->FailNewAudioStream(kOutOfMemory, /*succeedFirst=*/1);
  ComRef<IAudioStream> stream;
  EXPECT_EQ(kOk, player->NewAudioStream(stream.Put()));
  // A raw pointer, not a ComRef, because the junk value is no object and must not be released.
  IAudioStream* junk = reinterpret_cast<IAudioStream*>(0x1);
  EXPECT_EQ(kOutOfMemory, player->NewAudioStream(&junk));
  EXPECT_EQ(nullptr, junk);
  EXPECT_EQ(kOutOfMemory, player->NewAudioStream(&junk)) << "and goes on failing";
  EXPECT_EQ(1u, player->StreamCount());
  player->ClearFailures();
  EXPECT_EQ(kOk, player->NewAudioStream(stream.Put()));
}

TEST_F(AudioPlayerTest, NewStreamsGetTheConfiguredFeatures) {
  AudioStreamFeatures features;
  // Only the factory is switched off. The stream must still answer for IAudioStreamEx, so the one
  // setting doesn't spill over to the other.
  features.objectFactory = false;
  ComRef<AudioPlayer> player = AudioPlayer::Create(true, features);
  ComRef<IAudioStream> stream;
  ASSERT_EQ(kOk, player->NewAudioStream(stream.Put()));
  EXPECT_FALSE(QueryAs<IObjectFactory>(stream.Get(), kIidObjectFactory));
  EXPECT_TRUE(QueryAs<IAudioStreamEx>(stream.Get(), kIidAudioStreamEx));
}

TEST_F(AudioPlayerTest, NewStreamsPlayOnTheDevicesTheMakerMakes) {
  DeviceLog log;
  bool makes = true;
  ComRef<AudioPlayer> player = AudioPlayer::Create();
  // The lambda captures `makes` and `log` by reference, so flipping `makes` below changes what the
  // installed maker answers. Both are declared before the player and so outlive it.
  player->SetDeviceMaker([&]() -> std::unique_ptr<AudioDevice> {
    if (!makes) return nullptr;
    return std::make_unique<FakeDevice>(log);
  });
  ComRef<IAudioStream> stream;
  ASSERT_EQ(kOk, player->NewAudioStream(stream.Put()));
  const PcmFormat format = {2, 16, 44100, 4096};
  ASSERT_EQ(kOk, stream->Init(&format, nullptr));
  EXPECT_EQ(1u, log.opened.size()) << "the made device is told the format";

  // A maker that returns null makes NewAudioStream fail, clear the out pointer and list no stream.
  makes = false;
  IAudioStream* junk = reinterpret_cast<IAudioStream*>(0x1);
  EXPECT_EQ(kFail, player->NewAudioStream(&junk));
  EXPECT_EQ(nullptr, junk);
  EXPECT_EQ(1u, player->StreamCount());

  // An empty maker restores the default. The log still holding one open after a second successful
  // Init shows that no FakeDevice was involved.
  player->SetDeviceMaker({});
  ComRef<IAudioStream> simulated;
  ASSERT_EQ(kOk, player->NewAudioStream(simulated.Put()));
  ASSERT_EQ(kOk, simulated->Init(&format, nullptr));
  EXPECT_EQ(1u, log.opened.size()) << "back on the simulated device";
}

}  // namespace
}  // namespace host
}  // namespace kvx
