// network_input.h: NetworkInput, a ByteInput that reads a stream from a
// server through libavformat's own protocols: http:// and https://
// (progressive download of an ASF file, seekable with Range requests where
// the server allows them) and mmsh:// (MMS over HTTP, live or on demand);
// mms:// is tried as MMS over HTTP, as players do. The ASF front end reads
// it as it reads a file, through its custom I/O, so that a stream from a
// server takes the same path as one from a disk.
//
// Every wait is bounded by the network watch (network_watch.h), through
// libavformat's interrupt callback: a stall is counted and waited through;
// no whole packet for the watch's give-up time ends the input with a
// reason; Interrupt (a quit, from any thread) ends a blocked read at once,
// and the input with it, as at its end.
//
// The front end tells it of each whole unit it takes (Progress: the
// header, then each packet), which is what the watch's give-up counts
// from. Until the header is taken, at most kMaxHeaderBytes and a read
// block's slack may pass: libavformat keeps what a header holds, so a
// header that never ends is cut off there. The header's first bytes are
// kept as they pass (at most kMaxHeaderBytes, until its end) for the
// layout a live resume needs: where the packets start and their size.
//
// A dropped connection is tried again (bounded tries, the waits doubling):
// an HTTP stream resumes at the byte where it broke with a Range request,
// and one whose server cannot do that ends with the reason; a live MMS
// stream resumes at the server's live point: the new connection's header
// is skipped, the packet cut short is filled out with zeros (the front end
// takes it for damaged) and the packets go on from there, with the time of
// the stretch missed jumping. gaps() counts such resumes, so that the
// front end hands the renderer the missing stretch as lost packets.
//
// Used by one thread at a time (the session's packet thread once it runs),
// but Interrupt and the counts, which any thread may call.
#ifndef KVX_HOST_SOURCE_NETWORK_INPUT_H_
#define KVX_HOST_SOURCE_NETWORK_INPUT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/source/byte_input.h"
#include "host/source/network_watch.h"

struct AVIOContext;

namespace kvx {
namespace host {

// Whether `name` is a URL a NetworkInput opens (by its scheme, in any case).
bool IsNetworkUrl(const std::string& name);

class NetworkInput final : public ByteInput {
 public:
  // Connects to `url` and waits for the server's answer, within the
  // limits' give-up time. Null with a one-line reason in `error` (naming
  // neither the URL, which the caller names, nor "error") when the server
  // cannot be reached or refuses. `nowMs`: the watch's clock.
  static std::unique_ptr<NetworkInput> Open(const std::string& url, const NetworkLimits& limits,
                                            std::string* error,
                                            std::function<uint64_t()> nowMs = SteadyNowMs);
  ~NetworkInput() override;
  NetworkInput(const NetworkInput&) = delete;
  NetworkInput& operator=(const NetworkInput&) = delete;

  int64_t Read(uint8_t* out, size_t size) override;
  // An HTTP server that takes Range requests and gives the size.
  bool Seekable() const override { return seekable_; }
  bool Seek(uint64_t offset) override;
  std::optional<uint64_t> Size() const override { return size_; }
  void Interrupt() override { watch_.Quit(); }
  std::string Problem() const override { return problem_; }
  uint32_t Gaps() const override { return gaps_.load(); }
  void Progress() override;
  bool Starved() const override { return watch_.stalled(); }

  // The URL as opened (mms:// as mmsh://), and the server's name as the
  // URL gives it: host, and port when one is named.
  const std::string& url() const { return url_; }
  const std::string& server() const { return server_; }
  // Whether the protocol is MMS over HTTP.
  bool mms() const { return mms_; }
  uint32_t reconnects() const { return reconnects_.load(); }
  const NetworkWatch& watch() const { return watch_; }

 private:
  struct IoCloser {
    void operator()(AVIOContext* io) const;
  };
  NetworkInput(std::string url, const NetworkLimits& limits, std::function<uint64_t()> nowMs);

  static int InterruptCallback(void* self);
  // Opens `url_` into io_: 0, or libavformat's failure with problem_ set.
  int Connect();
  // After a drop at position_ (`why`): connects again and resumes; kEnded
  // for a broadcast whose server is gone (its normal end); kNo with
  // problem_ set when it cannot.
  enum class Resumed { kYes, kEnded, kNo };
  Resumed Resume(const std::string& why);
  // Skips the header of a new MMS connection and prepares the padding of
  // the packet cut short.
  bool SkipLiveHeader();
  // Sleeps `ms` in short steps, false when a quit came meanwhile.
  bool Wait(uint64_t ms);
  // Learns the layout from the header's bytes as they pass; false with
  // problem_ set for a header that goes on beyond the bound.
  bool Passed(const uint8_t* bytes, size_t count);
  std::string WatchProblem() const;

  const std::string url_;
  std::string server_;
  bool mms_ = false;
  NetworkWatch watch_;
  std::unique_ptr<AVIOContext, IoCloser> io_;
  bool seekable_ = false;
  std::optional<uint64_t> size_;
  std::string problem_;            // the last failure, in words
  uint64_t position_ = 0;          // of the next byte passed on
  std::vector<uint8_t> head_;      // the first bytes, up to the header's end
  std::optional<uint64_t> dataStart_;  // where the first data packet starts
  uint32_t packetBytes_ = 0;       // the data packets' size; 0: not known
  bool layoutRead_ = false;        // head_ has been looked at for good
  bool headerTaken_ = false;       // the front end has the header
  uint64_t padding_ = 0;           // zeros still to pass on after a live resume
  bool ended_ = false;             // a broadcast's server has gone: its end
  std::atomic<uint32_t> reconnects_{0};
  std::atomic<uint32_t> gaps_{0};
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SOURCE_NETWORK_INPUT_H_
