// audio_format.h: AudioFormat, the object between the renderer and the
// decoder.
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

#include "contract/com_ref.h"
#include "contract/interfaces.h"
#include "contract/ref_count.h"
#include "plugin/format/decoded_block.h"
#include "plugin/format/format_host.h"
#include "plugin/format/packet_entry.h"

namespace kvx {

// The fetch mode of GetAudioData that says no more packets will come.
constexpr uint32_t kFetchEndOfPackets = 2;

class AudioFormat : public RefCounted<IUnknown> {
 public:
  // Holds the factory and the host context of `renderer` (which may be null).
  AudioFormat(IObjectFactory* factory, FormatHost* renderer);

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
  // The next decoded block. Mode kFetchEndOfPackets: no more packets will
  // come. Frees the block left in `block` by the previous call before
  // filling it.
  Result GetAudioData(DecodedBlock* block, uint32_t mode);
  // Cuts the front of the block so it starts at `time`; 1 when cut.
  uint32_t TrimAudioData(DecodedBlock* block, uint32_t time);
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

  uint32_t DiscardTimeForTesting() const { return discardTime_; }
  int32_t QueueCountForTesting() const { return QueueCount(); }

 protected:
  ~AudioFormat() override;

  // A specialisation's packet-to-entry step; the base makes none.
  virtual std::unique_ptr<PacketEntry> CreatePacketEntry(IPacket* packet);
  // Decodes queued entries until one block is in `block` (0), or returns a
  // nonzero result. The base has no decoder: kNotImplemented.
  virtual Result DecodeAudio(DecodedBlock* block, bool endOfPackets);

  // Queue steps for specialisations.
  PacketEntry* PeekEntry() const;
  std::unique_ptr<PacketEntry> PopEntry();
  // Frees the oldest entry.
  void DropEntry();
  int32_t QueueCount() const;
  void FlushQueue();

  // True when bits x rate x channels stays small enough for the conversions'
  // 32-bit arithmetic (200 ms of it must fit in 32 bits).
  static bool PcmRateFits(uint32_t bits, uint32_t rate, uint32_t channels);
  // A block size for the 16-bit field of the output format: `bytes` when it
  // fits, else the most whole frames of `frameBytes` that fit. The field is
  // what an audio stream sizes its buffers from, so it never promises less
  // than it says: a format whose blocks could be larger keeps them to this.
  static uint16_t BlockSizeField(uint32_t bytes, uint32_t frameBytes);
  // True once Init has set a format with no zero field.
  bool HasUsableFormat() const;
  // Makes `block` hold a new buffer from the factory with `size` bytes from
  // `bytes`.
  Result NewOutputBuffer(DecodedBlock* block, const uint8_t* bytes, uint32_t size);

  ComRef<IUnknown> contextRef_;               // the host context
  ComRef<IObjectFactory> bufferFactory_;      // makes output buffers
  std::unique_ptr<PcmFormat> outputFormat_;   // created by Init
  std::unique_ptr<PacketQueue> packetQueue_;  // created by Init
  uint32_t discardTime_ = 0xFFFFFFFFu;        // audio before this is cut away; none
};

}  // namespace kvx

#endif  // KVX_PLUGIN_FORMAT_AUDIO_FORMAT_H_
