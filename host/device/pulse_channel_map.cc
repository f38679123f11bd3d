// pulse_channel_map.cc: the WAVE channel order as the sound server's
// speaker positions.
#include "host/device/pulse_channel_map.h"

#include <iterator>

#include "streamformat/channel_mask.h"

namespace kvx::host {
namespace {

// The speaker of each bit of a WAVE channel mask, from bit 0.
constexpr pa_channel_position_t kWavePositions[] = {
    PA_CHANNEL_POSITION_FRONT_LEFT,
    PA_CHANNEL_POSITION_FRONT_RIGHT,
    PA_CHANNEL_POSITION_FRONT_CENTER,
    PA_CHANNEL_POSITION_LFE,
    PA_CHANNEL_POSITION_REAR_LEFT,
    PA_CHANNEL_POSITION_REAR_RIGHT,
    PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER,
    PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
    PA_CHANNEL_POSITION_REAR_CENTER,
    PA_CHANNEL_POSITION_SIDE_LEFT,
    PA_CHANNEL_POSITION_SIDE_RIGHT,
    PA_CHANNEL_POSITION_TOP_CENTER,
    PA_CHANNEL_POSITION_TOP_FRONT_LEFT,
    PA_CHANNEL_POSITION_TOP_FRONT_CENTER,
    PA_CHANNEL_POSITION_TOP_FRONT_RIGHT,
    PA_CHANNEL_POSITION_TOP_REAR_LEFT,
    PA_CHANNEL_POSITION_TOP_REAR_CENTER,
    PA_CHANNEL_POSITION_TOP_REAR_RIGHT,
};
constexpr unsigned kWaveBits = static_cast<unsigned>(std::size(kWavePositions));
static_assert(kWaveBits == kWaveSpeakerBits, "a position for every bit of the mask");

}  // namespace

pa_channel_map WaveChannelMap(uint8_t channels) {
  pa_channel_map map;
  pa_channel_map_init(&map);
  // Both loops below write up to this many entries, and the map's array holds PA_CHANNELS_MAX. A
  // count of 0 skips both and returns a map with no channels.
  if (channels > PA_CHANNELS_MAX) channels = PA_CHANNELS_MAX;
  map.channels = channels;
  // The mask walk would tie the lone channel to one particular speaker.
  if (channels == 1) {
    map.map[0] = PA_CHANNEL_POSITION_MONO;
    return map;
  }
  // A count without a default mask takes the lowest bits, one per channel: 10 would give 0x3FF.
  // From 18 up all 18 bits are set, which also keeps the shift below the width of the type.
  const uint32_t mask = DefaultChannelMask(channels) != 0 ? DefaultChannelMask(channels)
                        : channels < kWaveBits         ? (1u << channels) - 1
                                                       : (1u << kWaveBits) - 1;
  // Channel order is ascending bit order: mask 0x33 labels four channels front left, front right,
  // rear left, rear right.
  unsigned next = 0;
  for (unsigned bit = 0; bit < kWaveBits && next < channels; ++bit) {
    if (mask & (1u << bit)) map.map[next++] = kWavePositions[bit];
  }
  // Channels left once the mask runs out: of 20, the last two become AUX0 and AUX1.
  for (unsigned aux = 0; next < channels; ++aux) {
    map.map[next++] = static_cast<pa_channel_position_t>(PA_CHANNEL_POSITION_AUX0 + aux);
  }
  return map;
}

}  // namespace kvx::host
