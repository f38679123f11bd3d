// audio_format.h: AudioFormat, the object between the renderer and the
// decoder, with the queued packet entry it works on.
//
// The renderer creates one format per stream when the header arrives, hands
// it every packet (AddPacket) and asks it for decoded PCM blocks
// (GetAudioData). The base class owns the output format read from the
// header, the queue of packet payloads waiting to be decoded, the loop that
// fetches one decoded block and cuts it at a seek point, and the exact time
// and size conversions. It decodes nothing: CreatePacketEntry and
// DecodeAudio are supplied by a specialisation (the WMA format).
//
// Owned by the renderer through a reference. Everything but the reference
// count runs under the renderer's lock: the format has no lock of its own and
// is never entered by two threads at once.
#ifndef KVX_PLUGIN_FORMAT_AUDIO_FORMAT_H_
#define KVX_PLUGIN_FORMAT_AUDIO_FORMAT_H_

#include <cstdint>
#include <memory>

#include "plugin/module/com_ref.h"
#include "plugin/module/interfaces.h"
#include "plugin/module/ref_count.h"
#include "plugin/support/ptr_list.h"

namespace kvx {

class Renderer;

// Flags of a PacketEntry.
constexpr uint32_t kEntryOwnsBufferRef = 0x80;  // `buffer` is an IBuffer the entry holds
constexpr uint32_t kEntryDiscontinuity = 0x02;  // data before this entry is missing

// One packet's payload waiting in the queue.
struct PacketEntry {
  const uint8_t* data = nullptr;  // first payload byte not yet consumed
  uint32_t size = 0;              // payload bytes not yet consumed
  uint32_t time = 0;              // the packet's time, ms
  uint32_t flags = 0;
  uint32_t userValue = 0;         // free for the specialisation
  void* hookContext = nullptr;    // passed to both release hooks
  void (*bufferReleaseHook)(void* buffer, void* context) = nullptr;
  void (*userReleaseHook)(uint32_t userValue, void* context) = nullptr;
  void* buffer = nullptr;         // an IBuffer with kEntryOwnsBufferRef, else a byte array
  uint32_t queuedSize = 0;        // the payload size when the entry was made
};

// Frees the entry's buffer (releasing the IBuffer, calling the hook or
// deleting the byte array), then its user value through the hook, then the
// entry itself. Null is ignored.
void FreeEntry(PacketEntry* entry);

class AudioFormat : public RefCounted<IUnknown> {
 public:
  // Holds the factory and the renderer's host context.
  AudioFormat(IObjectFactory* factory, Renderer* renderer);

  Result QueryInterface(const Iid& iid, void** out) override;

  virtual Result Init(IValues* header);
  virtual Result Reset();
  virtual uint32_t GetDefaultPreroll();
  virtual uint32_t GetMaxPreroll();
  virtual uint32_t CanChangeAudioStream();

  // Copies the output format; kFail before a successful Init.
  Result GetAudioFormat(PcmFormat* out) const;
  // Output buffers are made through this factory from now on. Null is ignored.
  void SetObjectFactory(IObjectFactory* factory);
  Result AddPacket(IPacket* packet);
  // The next decoded block. Mode 2: no more packets will come. Releases the
  // buffer left in `audio` by the previous call before filling it.
  Result GetAudioData(AudioData* audio, uint32_t mode);
  // Cuts the front of the block so it starts at `time`; 1 when cut.
  uint32_t TrimAudioData(AudioData* audio, uint32_t time);
  void DiscardBefore(uint32_t time);

  // Conversions at the output format, in split-and-round integer arithmetic.
  uint32_t MsToBytes(uint32_t ms) const;
  uint32_t BytesToMs(uint32_t bytes) const;
  uint32_t SamplesToMs(uint32_t samples) const;
  uint32_t BytesToSamples(uint32_t bytes) const;
  uint32_t SamplesToBytes(uint32_t samples) const;
  uint32_t MsToFrames(uint32_t ms) const;
  uint32_t FramesToMs(uint32_t frames) const;

  // The time decoding restarts from; the renderer sets it just before Reset.
  uint32_t startTime = 0;
  // A library the format needed and could not find (NUL-terminated).
  char missingComponent[64] = {};

  uint32_t DiscardTimeForTesting() const { return discardTime; }
  int32_t QueueCountForTesting() const { return QueueCount(); }

 protected:
  ~AudioFormat() override;

  // A specialisation's packet-to-entry step; the base makes none.
  virtual PacketEntry* CreatePacketEntry(IPacket* packet);
  // Decodes queued entries until one block is in `audio` (0), or returns a
  // nonzero result. The base has no decoder: kNotImplemented.
  virtual Result DecodeAudio(AudioData* audio, bool endOfPackets);

  // Queue steps for specialisations.
  PacketEntry* PeekEntry() const;
  PacketEntry* PopEntry();
  int32_t QueueCount() const;
  void FlushQueue();

  // True when bits x rate x channels stays small enough for the conversions'
  // 32-bit arithmetic (200 ms of it must fit in 32 bits).
  static bool PcmRateFits(uint32_t bits, uint32_t rate, uint32_t channels);
  // True once Init has set a format with no zero field.
  bool HasUsableFormat() const;
  // Makes `audio` hold a new host buffer with `size` bytes from `bytes`.
  Result NewOutputBuffer(AudioData* audio, const uint8_t* bytes, uint32_t size);

  ComRef<IUnknown> contextRef;             // the host context
  ComRef<IObjectFactory> bufferFactory;    // makes output buffers
  std::unique_ptr<PcmFormat> outputFormat; // created by Init
  std::unique_ptr<PtrList> packetQueue;    // oldest first; created by Init
  uint32_t discardTime = 0xFFFFFFFFu;      // audio before this is cut away; none
};

}  // namespace kvx

#endif  // KVX_PLUGIN_FORMAT_AUDIO_FORMAT_H_
