// av_messages.cc: libavcodec's messages into the GStreamer debug log.
#include "gst/av_messages.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstring>

namespace kvx {
namespace gst {
namespace {

GstDebugCategory* category = nullptr;  // set once, before the route

GstDebugLevel LevelOf(int avLevel) {
  if (avLevel <= AV_LOG_ERROR) return GST_LEVEL_ERROR;
  if (avLevel <= AV_LOG_WARNING) return GST_LEVEL_WARNING;
  if (avLevel <= AV_LOG_INFO) return GST_LEVEL_INFO;
  if (avLevel <= AV_LOG_VERBOSE) return GST_LEVEL_DEBUG;
  return GST_LEVEL_LOG;
}

void ToDebugLog(void* object, int avLevel, const char* format, va_list args) {
  const GstDebugLevel level = LevelOf(avLevel);
  if (level > gst_debug_category_get_threshold(category)) return;
  // Each thread's piece of a line, joined until its newline.
  thread_local char line[1024];
  thread_local int prefix = 1;
  const size_t used = std::strlen(line);
  av_log_format_line2(object, avLevel, format, args, line + used,
                      static_cast<int>(sizeof line - used), &prefix);
  size_t length = std::strlen(line);
  // A whole line, or a piece too long to join more to, goes out.
  if (length > 0 && (line[length - 1] == '\n' || length + 1 >= sizeof line)) {
    if (line[length - 1] == '\n') line[--length] = '\0';
    GST_CAT_LEVEL_LOG(category, level, nullptr, "libavcodec: %s", line);
    line[0] = '\0';
  }
}

}  // namespace

void RouteAvMessagesOnce(GstDebugCategory* into) {
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    category = into;
    av_log_set_callback(ToDebugLog);
    g_once_init_leave(&once, 1);
  }
}

}  // namespace gst
}  // namespace kvx
