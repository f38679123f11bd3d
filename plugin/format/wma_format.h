// wma_format.h: WmaFormat, the format object of a WMA stream.
//
// A WMA stream may carry several sub-streams, each with its own wave format
// and its own decoder; each packet names its sub-stream through its
// substream key, and the format decodes one sub-stream at a time, switching
// when the packets call for it. The header side (wma_format.cc) reads the
// sub-stream table from the stream header, gives each sub-stream a
// StreamDecoder, chooses the one to start with and publishes what it found.
// The data path (wma_decode.cc) turns packets into queued entries, noting
// lost packets and sequence gaps, picks the next entry (switching
// sub-streams), drives the decoder and places each decoded block on the
// output time line.
//
// Created by the WMA renderer for each stream header and held by it through
// a reference until the stream closes. No lock of its own: Init, Reset,
// AddPacket and GetAudioData all run under the renderer's lock, on whichever
// host thread delivers the call.
#ifndef KVX_PLUGIN_FORMAT_WMA_FORMAT_H_
#define KVX_PLUGIN_FORMAT_WMA_FORMAT_H_

#include <cstdint>
#include <memory>

#include "contract/com_ref.h"
#include "contract/interfaces.h"
#include "plugin/format/audio_format.h"
#include "plugin/format/stream_decoder.h"

namespace kvx {

class WmaFormat : public AudioFormat {
 public:
  // `renderer` is not held: it outlives the formats it creates.
  WmaFormat(IObjectFactory* factory, FormatHost* renderer);

  Result Init(IValues* header) override;
  Result Reset() override;
  // Three decoded blocks in ms, or the base's 2000 before the decoder is
  // known.
  uint32_t GetDefaultPreroll() override;
  // True when the sub-streams differ in channels or rate, so that a switch
  // changes the output format.
  uint32_t CanChangeAudioStream() override;

  // Test-only views.
  uint32_t SubStreamCountForTesting() const { return subStreamCount; }
  uint32_t CurrentSubStreamForTesting() const { return currentSubStream; }
  StreamDecoder* SubStreamForTesting(uint32_t index) const;
  uint32_t RunningFramesForTesting() const { return runningFrames; }
  bool SwitchPendingForTesting() const { return switchPending; }
  uint32_t DecoderDelayMsForTesting() const { return decoderDelayMs; }
  uint32_t FramesPerBlockForTesting() const { return framesPerBlock; }
  // The sequence number the next packet of `subStream` should carry.
  uint8_t ExpectedSequenceForTesting(uint32_t subStream) const;
  uint16_t AsfFlagsCountForTesting() const { return keyFlags ? keyFlags->count : 0; }

 protected:
  ~WmaFormat() override;

  std::unique_ptr<PacketEntry> CreatePacketEntry(IPacket* packet) override;
  Result DecodeAudio(DecodedBlock* block, bool endOfPackets) override;

  // A new, empty decoder for one sub-stream; null when memory runs out.
  virtual StreamDecoder* NewStreamDecoder();
  // Called with each entry just before it is decoded.
  virtual void OnDecodeEntry(PacketEntry* entry);
  // Called with the current decoder before each decode step; a failure
  // stops decoding.
  virtual Result BeforeDecode(StreamDecoder* decoder);

 private:
  // A count and that many 16-bit values: the key map (sub-stream index per
  // substream key) and the "ASFFlags" table.
  struct KeyTable {
    uint16_t count = 0;
    std::unique_ptr<uint16_t[]> values;
  };
  // Sequence numbering of one sub-stream's packets.
  struct SequenceState {
    bool firstPacket = true;  // the next packet starts the count
    uint8_t expected = 0;     // 0 to 15
  };

  // Header side.
  Result ParseOpaqueData(IBuffer* buffer);
  Result ReadKeyMap(const uint8_t* data, uint32_t size, uint16_t subStreams);
  Result OpenSubStreams(const uint8_t* data, uint32_t size);
  Result ChooseSubStream();
  bool SameFormatEverywhere();
  void PublishCodecStats();
  Result PublishSourceInfo();
  Result ReadAsfFlags();
  void ResetSubStreams();
  void DeleteSubStreams();
  StreamDecoder* CurrentDecoder() const;

  // Data path.
  PacketEntry* NextEntry(bool* switched);
  // Re-anchors the time line at a new packet when it must, and reports a
  // gap before it; returns the time base of the decode step.
  uint32_t PlaceEntry(const PacketEntry& entry, StreamDecoder* decoder, bool switched,
                      uint32_t jumpLimit);
  // True when a packet of the sub-stream is missing before this one.
  bool SequenceGap(uint32_t subStream, const uint8_t* data, uint32_t size);
  // Brings the output format, the block sizes, the delay and the output
  // buffer in line with the current decoder, rescaling *timeFrames when the
  // rate changes. A replaced output buffer goes to *retired when given (it
  // may still hold the block just decoded), else it is freed.
  // The end-of-packets drain of the current decoder (see drainPending).
  Result DrainDecoder(DecodedBlock* block);
  Result UpdateFormat(uint32_t* timeFrames, bool forced,
                      std::unique_ptr<int16_t[]>* retired = nullptr);
  Result EnsureOutputBuffer(std::unique_ptr<int16_t[]>* retired);

  FormatHost* renderer;  // not held: the renderer outlives the format
  std::unique_ptr<std::unique_ptr<StreamDecoder>[]> subStreams;  // one per sub-stream
  uint32_t subStreamCount = 0;
  // The sub-stream being decoded; equal to the count until ChooseSubStream.
  uint32_t currentSubStream = 0;
  std::unique_ptr<KeyTable> keyMap;    // substream key -> sub-stream index
  std::unique_ptr<KeyTable> keyFlags;  // "ASFFlags", one per substream key
  bool formatMayChangeMidStream = false;  // fixed by Init

  // Decode state.
  bool atEntryStart = false;     // the next entry taken is a new packet
  bool switchPending = false;    // a switch happened and the hold has not passed
  bool firstAfterReset = false;  // no entry taken since Reset
  bool packetLost = false;       // a lost packet was reported since the last entry
  // The decoder failed on the entry before (a damaged block): the audio it
  // held is missing from the time line, so the next entry is placed at its
  // own time, as after a lost packet.
  bool decodeFailed = false;
  // The decoder took input since Reset and has not yet been asked to give
  // up what it holds: at the end of the packets it is drained once more with
  // no input, so that the last decoded samples are not lost when the final
  // entry was decoded before the end of packets was known.
  bool drainPending = false;
  uint32_t maxSamples = 0;       // the current decoder's most samples per call
  uint32_t outputBlockBytes = 0; // maxSamples in bytes
  uint32_t framesPerBlock = 0;   // maxSamples / channels
  uint32_t decoderDelayMs = 0;
  uint32_t outputBufferSize = 0; // bytes outputBuffer was allocated with
  uint32_t switchTime = 0;       // time of the entry that caused the last switch
  uint32_t switchHold = 1000;    // ms the format stays with a new sub-stream
  std::unique_ptr<int16_t[]> outputBuffer;  // the decoder writes PCM here
  uint32_t runningFrames = 0;    // position of the output time line, frames
  uint32_t runningEndMs = 0;     // runningFrames in ms, as of the last step

  ComRef<IValues> header;        // held from Init to destruction
  std::unique_ptr<SequenceState[]> sequenceStates;  // one per sub-stream
};

}  // namespace kvx

#endif  // KVX_PLUGIN_FORMAT_WMA_FORMAT_H_
