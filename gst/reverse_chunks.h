// reverse_chunks.h: ReverseChunks, what of each chunk's decoding goes out in
// reverse playback.
//
// At a negative rate the demuxer sends the segment as chunks, the latest
// first, each in its own forward order (asfdemux makes each buffer a chunk
// of its own). The base class gathers a chunk and decodes it anew, from a
// flushed decoder, followed by the packets of the chunk after it (later in
// time) that gave no output in that chunk's decoding; then it puts the
// output out in reverse. A decoding that starts at a packet is cold there:
// the decoder primes on the first packets. So of each decoding only the
// stretch from the first packet it decodes whole goes out, and only up
// to where the output of the chunk after it began: the packets before the
// stretch gave no output, so the base class decodes them again behind the
// chunk before, where they are warm, and every part of the time line goes
// out once, from one decoding. The segment's last chunk (the earliest) goes
// out from its first packet: nothing comes before it. Nothing goes out past
// the audio of a decoding's last packet (its time and the spacing of the
// packets before): what the drain gives there is the decoder's end of
// stream, not the audio the packets after it make.
//
// The stretches are frames of the time line (frames from 0 ms at the
// output's rate, as the element's device counts them). The element calls
// from its streaming thread only.
#ifndef KVX_GST_REVERSE_CHUNKS_H_
#define KVX_GST_REVERSE_CHUNKS_H_

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kvx {
namespace gst {

class ReverseChunks {
 public:
  // The packets at the start of a decoding whose output is not taken:
  // after a seek the renderer's decoder primes on two codec blocks, which
  // come out as silence, and decodes the third whole; its packets' whole-ms
  // stamps put the third packet's time up to a ms before that, so the
  // stretch starts at the fourth.
  static constexpr size_t kColdPackets = 3;
  static_assert(kColdPackets > 0, "the stretch starts at a packet after the first");

  // What of the current decoding goes out: [from, to), frames of the time
  // line.
  struct Stretch {
    int64_t from;
    int64_t to;
  };

  // A new segment or a flush: nothing has gone out.
  void Reset();

  // A decoding begins with its first packet, at `ms`; `last`: the segment
  // ends with it (the end of the stream follows). False when it begins
  // where the one before began: it holds only packets that decoding had,
  // whose output it gave, and need not be decoded again.
  bool Begin(uint64_t ms, bool last);
  bool began() const { return began_; }
  // Each packet of the decoding after the first, in order.
  void Packet(uint64_t ms);
  // What of it goes out, at `rate` frames a second; none while that is not
  // known (its first packets only are in).
  std::optional<Stretch> Current(uint32_t rate) const;
  // Output from `frame` on went out.
  void WentOut(int64_t frame);
  // The decoding ended (a drain): what went out of it bounds the next.
  // Nothing when none began.
  void End();

 private:
  static int64_t FrameAt(uint64_t ms, uint32_t rate);

  bool began_ = false;
  // The current decoding: its packets so far, and the time of the one
  // whose output is the first to go out (set once it is in).
  size_t packets_ = 0;
  std::optional<uint64_t> fromMs_;
  // The last packet's time, and how far it lies after the one before.
  uint64_t lastMs_ = 0;
  uint64_t spacingMs_ = 0;
  // Where the output of this decoding began; none before any went out.
  std::optional<int64_t> wentOutFrom_;
  // Where the output of the decodings before began: this one's stretch
  // ends there. None before any went out since the reset.
  std::optional<int64_t> coveredFrom_;
  // The first packet's time of the decoding before, since the reset.
  std::optional<uint64_t> previousBeginMs_;
};

}  // namespace gst
}  // namespace kvx

#endif  // KVX_GST_REVERSE_CHUNKS_H_
