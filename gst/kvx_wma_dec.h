// kvx_wma_dec.h: kvxwmadec, the GStreamer audio decoder element that hosts
// the renderer plug-in: a GstAudioDecoder subclass whose sink takes
// audio/x-wma (wmaversion=2) as a demuxer gives it and whose source gives
// 16-bit interleaved PCM, decoded by wmarender.so and its decoder library.
//
// The base class calls the element from its streaming thread (set_format,
// handle_frame, flush) and from the state-change thread (start, stop, with
// streaming stopped); properties may be set and read from any thread, under
// the object lock. The renderer's host, an ElementHost (gst/element_host.h),
// lives from start to stop.
#ifndef KVX_GST_KVX_WMA_DEC_H_
#define KVX_GST_KVX_WMA_DEC_H_

#include <gst/audio/gstaudiodecoder.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define KVX_TYPE_WMA_DEC (kvx_wma_dec_get_type())
G_DECLARE_FINAL_TYPE(KvxWmaDec, kvx_wma_dec, KVX, WMA_DEC, GstAudioDecoder)

// The element's factory name and its default rank: below the decoders that
// come with GStreamer, so that it is chosen only when a user raises it
// (GST_PLUGIN_FEATURE_RANK=kvxwmadec:PRIMARY+1).
#define KVX_WMA_DEC_NAME "kvxwmadec"
#define KVX_WMA_DEC_RANK GST_RANK_SECONDARY

// Registers the element with `plugin` (nullptr: for this process only, as
// the tests do).
gboolean kvx_wma_dec_register(GstPlugin* plugin);

G_END_DECLS

#endif  // KVX_GST_KVX_WMA_DEC_H_
