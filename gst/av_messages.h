// av_messages.h: libavcodec's messages into the GStreamer debug log.
//
// The decoder library decodes with libavcodec, whose log goes to stderr
// unless the process says otherwise. The element routes it, once per
// process when it first starts, to its debug category at the matching
// level ("GST_DEBUG=kvxwmadec:4" shows the codec's warnings). The route is
// the process's: another element that routes the same log (gst-libav's
// decoders do, at their load) takes it over, to the debug log as well.
#ifndef KVX_GST_AV_MESSAGES_H_
#define KVX_GST_AV_MESSAGES_H_

#include <gst/gst.h>

namespace kvx {
namespace gst {

// Routes libavcodec's log into `category`; later calls do nothing.
void RouteAvMessagesOnce(GstDebugCategory* category);

}  // namespace gst
}  // namespace kvx

#endif  // KVX_GST_AV_MESSAGES_H_
