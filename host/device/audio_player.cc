// audio_player.cc: the host audio player and its list of streams.
#include "host/device/audio_player.h"

#include <new>
#include <utility>

#include "host/com/interface_table.h"
#include "host/com/trace.h"

namespace kvx {
namespace host {

AudioPlayer::AudioPlayer(bool offerAudioPlayer, const AudioStreamFeatures& streamFeatures)
    : HostObject("AudioPlayer"),
      offerAudioPlayer_(offerAudioPlayer),
      streamFeatures_(streamFeatures) {}

ComRef<AudioPlayer> AudioPlayer::Create(bool offerAudioPlayer,
                                        const AudioStreamFeatures& streamFeatures) {
  return ComRef<AudioPlayer>::Retain(new (std::nothrow)
                                         AudioPlayer(offerAudioPlayer, streamFeatures));
}

Result AudioPlayer::QueryInterface(const Iid& iid, void** out) {
  // Both rows give the same pointer. Withholding IAudioPlayer affects just the second, so a query
  // for IUnknown still succeeds.
  const InterfaceRow rows[] = {
      {&kIidUnknown, Row<IAudioPlayer>(this)},
      {&kIidAudioPlayer, Row<IAudioPlayer>(this), offerAudioPlayer_},
  };
  return AnswerQuery("AudioPlayer", rows, iid, out);
}

Result AudioPlayer::NewAudioStream(IAudioStream** stream) {
  if (stream == nullptr) return kInvalidArg;
  *stream = nullptr;
  AudioStreamFeatures features;
  StreamHook hook;
  DeviceMaker deviceMaker;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (failure_) {
      // With `succeedFirst` 2, two calls take the count from 2 to 0 and go on, and the third
      // fails, as do those after it. A call uses up its turn here even if making the device fails
      // further down.
      if (succeedFirst_ == 0) {
        TraceCall("AudioPlayer", "NewAudioStream (scripted failure)", *failure_);
        return *failure_;
      }
      --succeedFirst_;
    }
    // Copied under the lock so that the maker and the hook run without it. Either may then call
    // back into the player, which would deadlock on this non-recursive mutex otherwise.
    features = streamFeatures_;
    hook = hook_;
    deviceMaker = deviceMaker_;
  }
  ComRef<AudioStream> made;
  if (deviceMaker) {
    std::unique_ptr<AudioDevice> device = deviceMaker();
    if (!device) {
      TraceCall("AudioPlayer", "NewAudioStream (no device)", kFail);
      return kFail;
    }
    made = AudioStream::Create(features, std::move(device));
  } else {
    made = AudioStream::Create(features);
  }
  if (!made) return kOutOfMemory;
  // The stream is not yet in `streams_` here, so a hook that looks through Streams() does not find
  // it.
  if (hook) hook(*made.Get());
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The list takes a reference of its own before Detach gives the one in `made` to the caller;
    // after Detach `made` is empty. With concurrent calls, the list order is the order of arrival
    // at this lock.
    streams_.push_back(made);
    streamCount_.store(streams_.size(), std::memory_order_release);
  }
  *stream = made.Detach();
  TraceCall("AudioPlayer", "NewAudioStream", kOk);
  return kOk;
}

std::vector<ComRef<AudioStream>> AudioPlayer::Streams() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return streams_;
}

std::size_t AudioPlayer::StreamCount() const {
  // Pairs with the release store in NewAudioStream.
  return streamCount_.load(std::memory_order_acquire);
}

ComRef<AudioStream> AudioPlayer::Stream(std::size_t index) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (index >= streams_.size()) return {};
  return streams_[index];
}

void AudioPlayer::SetDeviceMaker(DeviceMaker maker) {
  std::lock_guard<std::mutex> guard(mutex_);
  deviceMaker_ = std::move(maker);
}

void AudioPlayer::SetStreamFeatures(const AudioStreamFeatures& features) {
  std::lock_guard<std::mutex> guard(mutex_);
  streamFeatures_ = features;
}

void AudioPlayer::SetStreamHook(StreamHook hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  hook_ = std::move(hook);
}

void AudioPlayer::FailNewAudioStream(Result rc, int succeedFirst) {
  std::lock_guard<std::mutex> guard(mutex_);
  failure_ = rc;
  // A negative count is taken as 0, so the very next call fails.
  succeedFirst_ = succeedFirst > 0 ? succeedFirst : 0;
}

void AudioPlayer::ClearFailures() {
  std::lock_guard<std::mutex> guard(mutex_);
  failure_.reset();
  succeedFirst_ = 0;
}

}  // namespace host
}  // namespace kvx
