// audio_player_test.cc: the host audio player: its interface, the streams
// it makes and keeps, scripted failures.
#include "host/device/audio_player.h"

#include <gtest/gtest.h>

#include "tests/support/host_census.h"

namespace kvx {
namespace host {
namespace {

using AudioPlayerTest = HostTest;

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
  ComRef<AudioStream> listed = player->Stream(0);
  EXPECT_EQ(3, listed->ReferenceCount()) << "the caller's, the player's and `listed`";
  first.Reset();
  EXPECT_EQ(2, listed->ReferenceCount()) << "the player keeps a stream the caller let go";
  EXPECT_EQ(kInvalidArg, player->NewAudioStream(nullptr));
}

TEST_F(AudioPlayerTest, PlayerInterfaceCanBeWithheld) {
  ComRef<AudioPlayer> player = AudioPlayer::Create(/*offerAudioPlayer=*/false);
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(kNoInterface, player->QueryInterface(kIidAudioPlayer, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_TRUE(QueryAs<IUnknown>(player.Get(), kIidUnknown));
}

TEST_F(AudioPlayerTest, NewAudioStreamFailsAfterTheScriptedNumber) {
  ComRef<AudioPlayer> player = AudioPlayer::Create();
  player->FailNewAudioStream(kOutOfMemory, /*succeedFirst=*/1);
  ComRef<IAudioStream> stream;
  EXPECT_EQ(kOk, player->NewAudioStream(stream.Put()));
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
  features.objectFactory = false;
  ComRef<AudioPlayer> player = AudioPlayer::Create(true, features);
  ComRef<IAudioStream> stream;
  ASSERT_EQ(kOk, player->NewAudioStream(stream.Put()));
  EXPECT_FALSE(QueryAs<IObjectFactory>(stream.Get(), kIidObjectFactory));
  EXPECT_TRUE(QueryAs<IAudioStreamEx>(stream.Get(), kIidAudioStreamEx));
}

}  // namespace
}  // namespace host
}  // namespace kvx
