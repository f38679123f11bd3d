// element_device.cc: the element's device: its play position and its
// output.
#include "gst/element_device.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace kvx {
namespace gst {
namespace {

// Turns queued audio blocks into one gapless run of output and keeps a play position beside it.
// Queue measures the silence between the end of the output and each new block and appends both as
// a piece; TakePending later writes the pieces out in order, in one go or in part. FollowTo moves
// the position and reports played and underrun frames to the client given to Open, which has to
// come first. The position and the pending output advance independently, under one mutex.
constexpr int64_t kMsPerSecond = 1000;
constexpr uint16_t kOutputBits = 16;

}  // namespace

Result ElementDevice::Open(const PcmFormat& format, int64_t startFrame,
                           host::AudioDeviceClient& client) {
  if (format.bitsPerSample != kOutputBits) return kInvalidArg;
  std::lock_guard<std::mutex> guard(mutex_);
  client_ = &client;
  format_ = format;
  frameBytes_ = int64_t{format.channels} * (kOutputBits / 8);
  position_ = startFrame;
  end_.reset();
  return kOk;
}

Result ElementDevice::Queue(int64_t startFrame, const ComRef<host::Buffer>& audio) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The rules never place a block before the play position or the end of
  // the audio before it, so the silence is never negative.
  const int64_t from = end_.value_or(position_);
  // With 4-byte frames, an end at 480 and a 960-byte block at 720 give 240 frames of silence, 1920
  // pending bytes and a new end of 960.
  const int64_t silence = std::max<int64_t>(startFrame - from, 0);
  const size_t bytes = static_cast<size_t>(silence * frameBytes_) + audio->Size();
  // An empty block with no gap adds no piece but still sets the end.
  if (bytes > 0) {
    if (pending_.empty()) pendingStart_ = from;
    try {
      pending_.push_back(Piece{silence, audio});
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
    pendingBytes_ += bytes;
  }
  end_ = startFrame + static_cast<int64_t>(audio->Size()) / frameBytes_;
  return kOk;
}

// Forgetting the end makes the next block's silence count from `frame`; output already queued
// stays pending.
void ElementDevice::Drop(int64_t frame) {
  std::lock_guard<std::mutex> guard(mutex_);
  position_ = frame;
  end_.reset();
}

// The caller holds `mutex_` and has seen Open succeed, since `format_` is dereferenced unchecked.
// Part frames are cut off: 15 ms at 44100 Hz is 661.
int64_t ElementDevice::MsToFrames(uint64_t ms) const {
  return static_cast<int64_t>(ms) * format_->samplesPerSecond / kMsPerSecond;
}

void ElementDevice::FollowTo(uint64_t ms) {
  host::AudioDeviceClient* client = nullptr;
  host::DeviceProgress progress;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (client_ == nullptr) return;
    client = client_;
    const int64_t to = std::max(position_, MsToFrames(ms));
    progress.framesPlayed = to - position_;
    // From position 1000 with audio to 1200, a move to 1500 plays 500 frames, 300 of them
    // underrun. Frames before the old position are not counted again.
    const int64_t audioEnd = std::max(end_.value_or(position_), position_);
    progress.underrunFrames = std::min(progress.framesPlayed, std::max<int64_t>(to - audioEnd, 0));
    position_ = to;
    progress.playPosition = to;
  }
  client->Played(progress);
}

std::optional<PcmFormat> ElementDevice::Format() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return format_;
}

std::optional<uint64_t> ElementDevice::WriteEndMs() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!end_) return std::nullopt;
  return static_cast<uint64_t>(*end_ * kMsPerSecond / format_->samplesPerSecond);
}

size_t ElementDevice::PendingBytes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return pendingBytes_;
}

std::optional<int64_t> ElementDevice::PendingStartFrame() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (pending_.empty()) return std::nullopt;
  return pendingStart_;
}

void ElementDevice::TakePending(uint8_t* out) { TakePending(out, PendingBytes()); }

void ElementDevice::TakePending(uint8_t* out, size_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (frameBytes_ == 0) return;  // not open: nothing is pending
  bytes = std::min(bytes, pendingBytes_);
  // Whole frames only, so that `pendingStart_` stays exact.
  bytes -= bytes % static_cast<size_t>(frameBytes_);
  pendingBytes_ -= bytes;
  pendingStart_ += static_cast<int64_t>(bytes) / frameBytes_;
  size_t whole = 0;  // the pieces written out to their end
  for (; bytes > 0 && whole < pending_.size(); ++whole) {
    Piece& piece = pending_[whole];
    // 16-bit silence is zero.
    const size_t silence = static_cast<size_t>(piece.silenceFrames * frameBytes_);
    const size_t size = silence + piece.audio->Size();
    const size_t n = std::min(bytes, size - piece.taken);
    if (out != nullptr) {
      // `taken` counts silence and audio together: of 960 silent and 960 audio bytes, a take of
      // 1200 writes 960 zeros and 240 audio bytes, and the next resumes at audio byte 240.
      const size_t zeros = piece.taken < silence ? std::min(n, silence - piece.taken) : 0;
      std::memset(out, 0, zeros);
      if (n > zeros) {
        std::memcpy(out + zeros, piece.audio->Data() + (piece.taken + zeros - silence), n - zeros);
      }
      out += n;
    }
    piece.taken += n;
    bytes -= n;
    if (piece.taken < size) break;
  }
  // The blocks written out are let go; the one cut stays for the rest.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
}

void ElementDevice::DiscardPending() {
  // Declared before the guard, so the blocks are released after the mutex is unlocked.
  std::vector<Piece> pieces;
  std::lock_guard<std::mutex> guard(mutex_);
  pieces.swap(pending_);
  pendingBytes_ = 0;
}

}  // namespace gst
}  // namespace kvx
