// decoder_entry.cc: the wma9 library's one export. The version script
// hides every other symbol.
#include "codecs/wma9/wma9_decoder.h"

// Hands out a new decoder's interface `iid` (IAudioDecoder for the
// plug-in) with one reference for the caller.
extern "C" __attribute__((visibility("default"))) kvx::Result ZACreateDecoderInstance(
    const kvx::Iid* iid, void** out) {
  return kvx::wma9::Wma9Decoder::Create(iid, out);
}
