// audio_player.h: the host's audio player, the object given to the
// renderer's OpenStream: its IAudioPlayer (which a test can withhold) makes
// audio streams (host/device/audio_stream.h), each on a device of its own:
// the simulated device, or what the player's device maker makes.
//
// The player keeps every stream it made, in order, until it is destroyed,
// so that the host and the tests can look at them after the renderer let
// them go. A stream holds its registered underflow sinks until they are
// removed or the stream dies, so a renderer whose streams are still listed
// here stays alive: release the player before asking the plug-in whether it
// can unload. Thread-safe; the new-stream hook runs with no player lock held.
#ifndef KVX_HOST_DEVICE_AUDIO_PLAYER_H_
#define KVX_HOST_DEVICE_AUDIO_PLAYER_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "contract/com_ref.h"
#include "host/com/accounting.h"
#include "host/device/audio_stream.h"

namespace kvx {
namespace host {

class AudioPlayer final : public HostObject<IAudioPlayer> {
 public:
  // Runs on every new stream before NewAudioStream hands it out, so a test
  // can script it (its writes, say).
  using StreamHook = std::function<void(AudioStream&)>;
  // Makes the device of a new stream, on the thread that calls
  // NewAudioStream (the renderer's, with its lock held); null when it
  // cannot (NewAudioStream then fails with kFail).
  using DeviceMaker = std::function<std::unique_ptr<AudioDevice>()>;

  // With `offerAudioPlayer` false, QueryInterface refuses IAudioPlayer.
  // New streams get `streamFeatures`.
  static ComRef<AudioPlayer> Create(bool offerAudioPlayer = true,
                                    const AudioStreamFeatures& streamFeatures = {});

  // IUnknown (the IAudioPlayer face) and IAudioPlayer.
  Result QueryInterface(const Iid& iid, void** out) override;

  // A new stream with one reference for the caller; kInvalidArg for a null
  // out-pointer, the scripted failure (with *stream null) when one is due.
  Result NewAudioStream(IAudioStream** stream) override;

  // Host-only.
  std::vector<ComRef<AudioStream>> Streams() const;
  // How many streams were made: read without the lock (a session asks at
  // every step whether a stream was added).
  std::size_t StreamCount() const;
  // The index-th stream made, or empty.
  ComRef<AudioStream> Stream(std::size_t index) const;
  void SetStreamFeatures(const AudioStreamFeatures& features);
  void SetStreamHook(StreamHook hook);
  // New streams play on the devices `maker` makes; an empty maker goes back
  // to the simulated device.
  void SetDeviceMaker(DeviceMaker maker);
  // After `succeedFirst` more successful calls, every NewAudioStream fails
  // with `rc` until ClearFailures.
  void FailNewAudioStream(Result rc = kFail, int succeedFirst = 0);
  void ClearFailures();

 private:
  AudioPlayer(bool offerAudioPlayer, const AudioStreamFeatures& streamFeatures);
  ~AudioPlayer() override = default;

  const bool offerAudioPlayer_;

  mutable std::mutex mutex_;
  // Everything below is accessed under `mutex_`.
  AudioStreamFeatures streamFeatures_;
  std::vector<ComRef<AudioStream>> streams_;
  StreamHook hook_;
  DeviceMaker deviceMaker_;
  std::optional<Result> failure_;  // the scripted failure, when one is set
  int succeedFirst_ = 0;           // successful calls left before it applies
  // End of what `mutex_` guards.
  // streams_.size(), stored under `mutex_` after each stream is added:
  // streams are never taken away, so once a count is seen, Streams() holds
  // at least as many.
  std::atomic<std::size_t> streamCount_{0};
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DEVICE_AUDIO_PLAYER_H_
