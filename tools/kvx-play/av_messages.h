// av_messages.h: where libavformat's and libavcodec's own messages go. By
// default nowhere: kvx-play names problems in its own words. With --debug
// they are shown on standard error, one line each, marked as libav's.
//
// Set up once on the main thread before libav is used; the callback may be
// called from any thread that uses libav.
#ifndef KVX_TOOLS_KVX_PLAY_AV_MESSAGES_H_
#define KVX_TOOLS_KVX_PLAY_AV_MESSAGES_H_

namespace kvx::play {

void RouteAvMessages(bool show);

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_AV_MESSAGES_H_
