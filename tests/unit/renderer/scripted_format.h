// scripted_format.h: a test-only format and renderer, so that every path of
// the renderer engine runs before (and apart from) the WMA format.
//
// Packets carry PCM directly: each packet's payload is interleaved 16-bit
// PCM in the header's format, and each queued entry comes back as one block
// at the packet's time (plus a per-test shift). A test scripts the rest
// through a ScriptControl it owns: a result to return instead of the next
// block, a format change at a given block, whether the format may change.
// The control records what the renderer asked of the format.
#ifndef KVX_TESTS_UNIT_RENDERER_SCRIPTED_FORMAT_H_
#define KVX_TESTS_UNIT_RENDERER_SCRIPTED_FORMAT_H_

#include <deque>
#include <map>
#include <new>
#include <vector>

#include "plugin/format/audio_format.h"
#include "plugin/renderer/renderer.h"
#include "tests/support/pcm_packet_entry.h"

namespace kvx::testing {

struct ScriptControl {
  // Scripting.
  bool mayChangeFormat = false;
  std::map<int, PcmFormat> formatAtBlock;  // block index -> the output format from then on
  std::deque<Result> decodeResults;        // returned, one per call, before any block
  int32_t timeShiftMs = 0;                 // added to every block's time
  // Recording.
  std::vector<bool> endOfPacketsSeen;  // the flag of every DecodeAudio call
  std::vector<uint32_t> resetStartTimes;
  int blocksProduced = 0;
  int formatsMade = 0;
};

class ScriptedFormat : public AudioFormat {
 public:
  ScriptedFormat(IObjectFactory* factory, FormatHost* renderer, ScriptControl* control)
      : AudioFormat(factory, renderer), control_(control) {}

  uint32_t CanChangeAudioStream() override { return control_->mayChangeFormat ? 1 : 0; }

  Result Reset() override {
    control_->resetStartTimes.push_back(startTime);
    return AudioFormat::Reset();
  }

 protected:
  std::unique_ptr<PacketEntry> CreatePacketEntry(IPacket* packet) override {
    return testing::PcmPacketEntry(packet);
  }

  Result DecodeAudio(DecodedBlock* block, bool endOfPackets) override {
    control_->endOfPacketsSeen.push_back(endOfPackets);
    if (!control_->decodeResults.empty()) {
      Result rc = control_->decodeResults.front();
      control_->decodeResults.pop_front();
      return rc;
    }
    std::unique_ptr<PacketEntry> entry = PopEntry();
    if (!entry) return kNoData;
    auto change = control_->formatAtBlock.find(control_->blocksProduced);
    if (change != control_->formatAtBlock.end()) *outputFormat_ = change->second;
    Result rc = NewOutputBuffer(block, entry->data, entry->size);
    block->time = entry->time + static_cast<uint32_t>(control_->timeShiftMs);
    if (Succeeded(rc)) ++control_->blocksProduced;
    return rc;
  }

 private:
  ScriptControl* control_;  // owned by the test, outlives the format
};

class ScriptedRenderer : public Renderer {
 public:
  explicit ScriptedRenderer(ScriptControl* control) : control_(control) {}

  AudioFormat* CreateFormat(IValues* /*header*/) override {
    ++control_->formatsMade;
    return new (std::nothrow) ScriptedFormat(objectFactoryForFormat(), this, control_);
  }

 private:
  ~ScriptedRenderer() override = default;
  ScriptControl* control_;
};

}  // namespace kvx::testing

#endif  // KVX_TESTS_UNIT_RENDERER_SCRIPTED_FORMAT_H_
