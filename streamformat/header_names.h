// header_names.h: the names of the stream header's properties, as every
// side writes and reads them.
//
// The numbers are unsigned 32-bit values, the two tables buffers
// (streamformat/header_tables.h). The dynamic-range values of sub-stream k
// are named with k in decimal appended ("DRCPeakReference0").
#ifndef KVX_STREAMFORMAT_HEADER_NAMES_H_
#define KVX_STREAMFORMAT_HEADER_NAMES_H_

namespace kvx {

constexpr char kHeaderStreamVersion[] = "StreamVersion";
constexpr char kHeaderContentVersion[] = "ContentVersion";
constexpr char kHeaderDelay[] = "Delay";      // ms, where the stream's times start
constexpr char kHeaderPreroll[] = "Preroll";  // ms; the renderer writes its own back
constexpr char kHeaderChannels[] = "Channels";
constexpr char kHeaderBitsPerSample[] = "BitsPerSample";
constexpr char kHeaderSamplesPerSecond[] = "SamplesPerSecond";
constexpr char kHeaderAvgBitRate[] = "AvgBitRate";  // bits per second
constexpr char kHeaderMaxBitRate[] = "MaxBitRate";
constexpr char kHeaderSubStreamTable[] = "OpaqueData";
constexpr char kHeaderAsfFlags[] = "ASFFlags";

// The dynamic-range values, each followed by the sub-stream index, in the
// order the decoder library takes them.
constexpr const char* kHeaderDrcNames[] = {"DRCPeakReference", "DRCPeakTarget",
                                           "DRCAverageReference", "DRCAverageTarget"};
constexpr unsigned kHeaderDrcNameCount = sizeof kHeaderDrcNames / sizeof kHeaderDrcNames[0];

}  // namespace kvx

#endif  // KVX_STREAMFORMAT_HEADER_NAMES_H_
