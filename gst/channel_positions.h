// channel_positions.h: the GStreamer speaker positions of a stream's
// channels from its WAVE channel mask (the decoders deliver the channels in
// the order of the mask's bits).
#ifndef KVX_GST_CHANNEL_POSITIONS_H_
#define KVX_GST_CHANNEL_POSITIONS_H_

#include <gst/audio/audio.h>

#include <cstdint>

namespace kvx {
namespace gst {

// Fills `positions` (room for `channels`) for `mask`; false when the mask
// does not name exactly `channels` speakers, or names one of the top
// speakers (whose WAVE order is not GStreamer's): the caller then takes
// GStreamer's default positions for the count.
bool WaveChannelPositions(uint32_t mask, int channels, GstAudioChannelPosition* positions);

}  // namespace gst
}  // namespace kvx

#endif  // KVX_GST_CHANNEL_POSITIONS_H_
