// plugin.cc: the GStreamer plugin "kvx", which holds the one element
// kvxwmadec (gst/kvx_wma_dec.h).
#include <gst/gst.h>

#include "gst/kvx_wma_dec.h"

namespace {

gboolean PluginInit(GstPlugin* plugin) { return kvx_wma_dec_register(plugin); }

}  // namespace

#ifndef KVX_VERSION
#error "KVX_VERSION is set by gst/CMakeLists.txt"
#endif
#define PACKAGE "kvx"

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kvx,
                  "Audio renderer plug-in wmarender.so as a GStreamer decoder", PluginInit,
                  KVX_VERSION, "Proprietary", "kvx", "https://example.org/kvx")
