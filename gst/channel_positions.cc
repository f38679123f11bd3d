// channel_positions.cc: WAVE mask bits to GStreamer positions.
#include "gst/channel_positions.h"

#include "streamformat/channel_mask.h"

namespace kvx {
namespace gst {
namespace {

// Bits 0 to 10 of a WAVE mask, the speakers the WMA 9 codecs name; in this
// order GStreamer's positions are in its own channel order too.
constexpr GstAudioChannelPosition kPositions[] = {
    GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT,
    GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER,
    GST_AUDIO_CHANNEL_POSITION_LFE1,
    GST_AUDIO_CHANNEL_POSITION_REAR_LEFT,
    GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER,
    GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
    GST_AUDIO_CHANNEL_POSITION_REAR_CENTER,
    GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT,
    GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT,
};
constexpr int kPositionBits = static_cast<int>(sizeof kPositions / sizeof kPositions[0]);

}  // namespace

bool WaveChannelPositions(uint32_t mask, int channels, GstAudioChannelPosition* positions) {
  if (channels <= 0 || ChannelMaskCount(mask) != channels || (mask >> kPositionBits) != 0) {
    return false;
  }
  if (channels == 1) {
    positions[0] = GST_AUDIO_CHANNEL_POSITION_MONO;
    return true;
  }
  int next = 0;
  for (int bit = 0; bit < kPositionBits; ++bit) {
    if (mask & (1u << bit)) positions[next++] = kPositions[bit];
  }
  return true;
}

}  // namespace gst
}  // namespace kvx
