// reverse_chunks.cc: the stretch of each reverse chunk's decoding that goes
// out.
#include "gst/reverse_chunks.h"

#include <algorithm>

namespace kvx {
namespace gst {
namespace {

constexpr int64_t kMsPerSecond = 1000;

}  // namespace

void ReverseChunks::Reset() { *this = ReverseChunks(); }

bool ReverseChunks::Begin(uint64_t ms, bool last) {
  began_ = true;
  packets_ = 1;
  lastMs_ = ms;
  spacingMs_ = 0;
  wentOutFrom_.reset();
  fromMs_.reset();
  if (last) fromMs_ = ms;
  // The base class decodes the packets it kept back once more on their
  // own before it takes the next chunk: they start where the decoding
  // before started, and all they could give went out from there.
  const bool fresh = !previousBeginMs_ || ms < *previousBeginMs_;
  if (fresh) previousBeginMs_ = ms;
  return fresh;
}

void ReverseChunks::Packet(uint64_t ms) {
  if (packets_ == kColdPackets && !fromMs_) fromMs_ = ms;
  ++packets_;
  spacingMs_ = ms > lastMs_ ? ms - lastMs_ : spacingMs_;
  lastMs_ = ms;
}

std::optional<ReverseChunks::Stretch> ReverseChunks::Current(uint32_t rate) const {
  if (!began_ || !fromMs_) return std::nullopt;
  Stretch stretch{FrameAt(*fromMs_, rate), FrameAt(lastMs_ + spacingMs_, rate)};
  if (coveredFrom_) stretch.to = std::min(stretch.to, *coveredFrom_);
  stretch.to = std::max(stretch.to, stretch.from);
  return stretch;
}

void ReverseChunks::WentOut(int64_t frame) {
  wentOutFrom_ = wentOutFrom_ ? std::min(*wentOutFrom_, frame) : frame;
}

void ReverseChunks::End() {
  if (wentOutFrom_) coveredFrom_ = coveredFrom_ ? std::min(*coveredFrom_, *wentOutFrom_) : *wentOutFrom_;
  began_ = false;
  packets_ = 0;
  fromMs_.reset();
  wentOutFrom_.reset();
}

int64_t ReverseChunks::FrameAt(uint64_t ms, uint32_t rate) {
  return static_cast<int64_t>(ms) * rate / kMsPerSecond;
}

}  // namespace gst
}  // namespace kvx
