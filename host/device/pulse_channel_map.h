// pulse_channel_map.h: the speaker positions the sound-server device gives
// a stream's channels: the WAVE channel order, whatever their count.
//
// The decoders deliver their channels in the order of the bits of the
// stream's channel mask, and a stream of n channels has the mask a WAVE file
// of n channels has by default (the WMA 9 codecs' own: 5.1 is front left,
// right, centre, LFE, back left, right). The server's default map for more
// than two channels is another order: a stream labelled with it plays the
// centre and the LFE on the wrong speakers.
#ifndef KVX_HOST_DEVICE_PULSE_CHANNEL_MAP_H_
#define KVX_HOST_DEVICE_PULSE_CHANNEL_MAP_H_

#include <pulse/channelmap.h>

#include <cstdint>

namespace kvx::host {

// The map for `channels` (1 to PA_CHANNELS_MAX): mono is the server's mono
// position; 2 to 8 channels take the speakers of the default WAVE masks
// (0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F); more take the WAVE positions
// in bit order, then auxiliary ones.
pa_channel_map WaveChannelMap(uint8_t channels);

}  // namespace kvx::host

#endif  // KVX_HOST_DEVICE_PULSE_CHANNEL_MAP_H_
