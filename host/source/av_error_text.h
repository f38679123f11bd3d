// av_error_text.h: libavformat's result codes in words, for the sources'
// one-line reasons.
#ifndef KVX_HOST_SOURCE_AV_ERROR_TEXT_H_
#define KVX_HOST_SOURCE_AV_ERROR_TEXT_H_

#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace kvx {
namespace host {

// libav's own text for the negative result `rc` ("Connection refused").
inline std::string AvErrorText(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  return text;
}

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SOURCE_AV_ERROR_TEXT_H_
