// codec_statistics.h: CodecStatistics, the renderer's table of statistics about
// the codec and the audio format, published lazily into the host registry.
//
// Ten statistics are declared; six get values ("Name", "CodecFourCC",
// "CodecName" from the renderer and the format, "Channels",
// "SamplesPerSec", "BitsPerSample" from the audio stream set-up), and only
// statistics with a value ever appear in the registry. Values set here
// become visible at the renderer's next InitStatistics or
// RefreshStatistics.
//
// Owned by the renderer: created by AttachHost, destroyed with the renderer,
// which removes from the registry every property the table added. It takes
// no lock of its own; the renderer calls it from its IStatistics methods
// and the audio stream set-up with its lock held, and from AttachHost, the
// header path and destruction, which the host does not overlap with
// streaming.
#ifndef KVX_PLUGIN_RENDERER_CODEC_STATISTICS_H_
#define KVX_PLUGIN_RENDERER_CODEC_STATISTICS_H_

#include <cstdint>
#include <memory>

#include "contract/com_ref.h"
#include "contract/interfaces.h"
#include "plugin/renderer/stat_entry_table.h"

namespace kvx {

class CodecStatistics {
 public:
  // The statistics, by index in the table.
  enum Index : uint32_t {
    kName = 0,
    kCodecFourCC = 1,
    kCodecName = 2,
    kCodecVersion = 3,  // declared, set by nobody
    kMultiRate = 4,     // declared, set by nobody
    kCodecsSuite = 5,   // declared, set by nobody
    kChannels = 6,
    kSamplesPerSec = 7,
    kBitsPerSample = 8,
    kSurround = 9,      // declared, set by nobody
  };
  static constexpr uint32_t kEntryCount = 10;

  // Takes the registry from the host context (absent when it has none) and
  // declares the ten statistics with their plain names; nothing goes into
  // the registry yet.
  explicit CodecStatistics(IUnknown* context);
  virtual ~CodecStatistics();
  CodecStatistics(const CodecStatistics&) = delete;
  CodecStatistics& operator=(const CodecStatistics&) = delete;

  // "Channels", "SamplesPerSec", "BitsPerSample" from an output format.
  void SetAudioFormat(const PcmFormat& pcm);
  // "CodecName" and "CodecFourCC"; a null text leaves the statistic alone.
  void SetCodecName(const char* name);
  void SetCodecFourCC(const char* fourCC);
  // "Name"; a null text leaves it alone.
  void SetDisplayName(const char* name);

  // Binds the statistics to registry node `registryId` and writes what
  // changed; the table's result (kInvalidArg for id 0, kFail without a
  // table).
  [[nodiscard]] Result Publish(uint32_t registryId);

  // Null when the table could not be allocated.
  StatEntryTable* table() const { return table_.get(); }

 private:
  ComRef<IRegistry> registry_;            // the host's; absent when it has none
  std::unique_ptr<StatEntryTable> table_; // bound to `registry_`
};

}  // namespace kvx

#endif  // KVX_PLUGIN_RENDERER_CODEC_STATISTICS_H_
