// av_messages.cc: libav's log through kvx-play's own output.
#include "tools/kvx-play/av_messages.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kvx::play {
namespace {

void Shown(void* object, int level, const char* format, va_list args) {
  if (level > AV_LOG_INFO) return;
  // Each thread's piece of a line, joined until its newline.
  thread_local char line[1024];
  thread_local int prefix = 1;
  const size_t used = std::strlen(line);
  av_log_format_line2(object, level, format, args, line + used,
                      static_cast<int>(sizeof line - used), &prefix);
  const size_t length = std::strlen(line);
  // A whole line, or a piece too long to join more to, is shown.
  if (length > 0 && (line[length - 1] == '\n' || length + 1 >= sizeof line)) {
    std::fprintf(stderr, "debug        libav: %s%s", line, line[length - 1] == '\n' ? "" : "\n");
    line[0] = '\0';
  }
}

void Dropped(void*, int, const char*, va_list) {}

}  // namespace

void RouteAvMessages(bool show) { av_log_set_callback(show ? Shown : Dropped); }

}  // namespace kvx::play
