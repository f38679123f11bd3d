// wave_format.h: ParseWaveFormat, which reads the wave format record that
// describes one sub-stream of a WMA stream (streamformat/wave_format.h) and
// checks it as the plug-in must.
//
// The record arrives inside the stream header's codec data. The plug-in
// keeps the tag, the channels and the rate of it; the whole record goes to
// the decoder's Open unchanged. A function without state: any thread may
// call it.
#ifndef KVX_PLUGIN_FORMAT_WAVE_FORMAT_H_
#define KVX_PLUGIN_FORMAT_WAVE_FORMAT_H_

#include <cstdint>

#include "contract/result.h"
#include "streamformat/wave_format.h"

namespace kvx {

// Reads the `length` bytes at `bytes` into *out and checks them for the
// tag: kFail for a record shorter than its fixed part, extra data running
// past `length`, too little extra data or a channel count the tag does not
// allow, or an unknown tag; kInvalidArg for a professional or lossless
// record that gives no average byte rate. *out is zeroed first and holds
// what was read even when the check fails.
[[nodiscard]] Result ParseWaveFormat(const uint8_t* bytes, uint32_t length, WaveFormat* out);

}  // namespace kvx

#endif  // KVX_PLUGIN_FORMAT_WAVE_FORMAT_H_
