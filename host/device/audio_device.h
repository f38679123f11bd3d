// audio_device.h: the interface between the host's audio stream and the
// device that plays its audio: the simulated device (simulated_device.h),
// the sound server's, or the GStreamer element's.
//
// The audio stream (audio_stream.h) is the COM object the renderer writes
// to. It checks the calls, keeps the time line with the write rules
// (placement.h), keeps the record the stream's policy asks for, holds the
// underflow sinks and sends the dry notifications. A device does none of
// that; it provides four things:
//
//   1. The format. Open is called once, from the stream's Init, with the
//      format the renderer gave and the frame of the stream's time line at
//      which the device's clock starts (the session starts a device at the
//      time of the first packet or of a seek target). A failure is Init's
//      answer and the stream stays unset; a device that cannot play the
//      format says so here, not at the first write.
//   2. Written audio. Queue is called once for each block the rules
//      accepted, in write order, with the frame the rules placed it at. The
//      blocks never overlap and hold whole frames; the frames between the
//      end of one block and the start of the next are silence the device
//      plays (a timed write's gap), and so is everything after the last
//      block until more comes (an underrun). `audio` is a host buffer that
//      nobody changes: keep the reference as long as the audio is needed,
//      and copy nothing unless the output wants it. A failure refuses the
//      write: the stream answers kFail and its time line stays as it was.
//   3. The play position and the underruns. The device tells the stream how
//      far it has played with AudioDeviceClient::Played (the stream is the
//      client given to Open): the new play position on the stream's time
//      line, the frames played since the last report, and how many of those,
//      at the end of the stretch, were silence for want of audio. Report at
//      least every few tens of ms while playing, from the thread that plays
//      (or that watches the server play), with none of the device's own
//      locks held.
//   4. The dry notification is the stream's: after each report, when less
//      than the low-water mark lies buffered ahead of the play position,
//      the stream calls every registered sink with its own locks released.
//      A device never calls a sink; it decides how often they can be called
//      only by how often it reports.
//
// Drop is a seek: everything queued and not yet played is let go, and the
// next block's frame counts from `frame`. The play position reported next
// starts there. Restart is the same move made before anything was queued
// or played (the host started the stream's clock later than Open's
// frame): not a seek, so a device that keeps what it played starts it
// there.
//
// Threads and locks: Open, Queue, Drop and Restart are called with the
// stream's lock held, on the renderer's thread (which holds the renderer's lock) or the
// host's. So they must never wait for a thread that may itself be waiting
// for the stream or the renderer: in particular not for a thread that is
// inside Played or inside a sink's notification. Played takes the stream's
// lock; call it with no lock held that Queue or Drop would take. The device
// is owned by its stream and destroyed with it, on whichever thread lets the
// stream go last, after the last call into it.
#ifndef KVX_HOST_DEVICE_AUDIO_DEVICE_H_
#define KVX_HOST_DEVICE_AUDIO_DEVICE_H_

#include <cstdint>

#include "contract/com_ref.h"
#include "contract/interfaces.h"
#include "contract/result.h"
#include "host/objects/buffer.h"

namespace kvx {
namespace host {

// One report of what a device played.
struct DeviceProgress {
  // The play position after the stretch, in frames of the stream's time
  // line (silence included); never before the one reported last, except
  // across a Drop.
  int64_t playPosition = 0;
  // Frames played since the last report (or since Open or Drop).
  int64_t framesPlayed = 0;
  // Of those, the frames at the end of the stretch that were silence
  // because nothing was queued: an underrun, or the continuation of one
  // that began in an earlier stretch. A timed write's gap is not an
  // underrun.
  int64_t underrunFrames = 0;
};

// What a device reports to: the audio stream it serves.
class AudioDeviceClient {
 public:
  // See point 3 above. Sends the dry notifications when they are due, so
  // it returns only after every sink has answered.
  virtual void Played(const DeviceProgress& progress) = 0;

 protected:
  ~AudioDeviceClient() = default;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;

  // See point 1 above. `client` outlives the device.
  [[nodiscard]] virtual Result Open(const PcmFormat& format, int64_t startFrame,
                                    AudioDeviceClient& client) = 0;
  // See point 2 above. Never called before a successful Open.
  [[nodiscard]] virtual Result Queue(int64_t startFrame, const ComRef<Buffer>& audio) = 0;
  // A seek, see above. Never called before a successful Open.
  virtual void Drop(int64_t frame) = 0;
  // The clock's start moved, see above; by default what a Drop does.
  virtual void Restart(int64_t frame) { Drop(frame); }
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_DEVICE_AUDIO_DEVICE_H_
