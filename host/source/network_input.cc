// network_input.cc: a server's stream through libavformat's protocols.
#include "host/source/network_input.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "host/source/asf_file_properties.h"
#include "host/source/av_error_text.h"

namespace kvx {
namespace host {
namespace {

std::string Scheme(const std::string& url) {
  const std::string::size_type colon = url.find("://");
  if (colon == std::string::npos) return {};
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// mms:// names no protocol of its own here: players try it as MMS over
// HTTP, which every server that speaks MMS also speaks.
std::string AsOpened(const std::string& url) {
  if (Scheme(url) == "mms") return "mmsh" + url.substr(url.find("://"));
  return url;
}

// The data object's header, between the header object and the first
// packet: its identifier, size, file identifier, packet count and two
// reserved bytes.
constexpr uint64_t kDataObjectHeaderBytes = 50;
// What libavformat may read past a header in one go before the front end
// takes it: a read block of the front end's custom I/O and then some.
constexpr uint64_t kHeaderReadSlack = 65536;
// How often a wait between reconnects looks at the watch.
constexpr uint64_t kWaitStepMs = 20;

// The reader waits for the network while one lives (network_watch.h).
class Waiting {
 public:
  explicit Waiting(NetworkWatch& watch) : watch_(watch) { watch_.ReadBegins(); }
  ~Waiting() { watch_.ReadEnds(); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  NetworkWatch& watch_;
};

}  // namespace

bool IsNetworkUrl(const std::string& name) {
  const std::string scheme = Scheme(name);
  return scheme == "http" || scheme == "https" || scheme == "mmsh" || scheme == "mms";
}

void NetworkInput::IoCloser::operator()(AVIOContext* io) const { avio_closep(&io); }

NetworkInput::NetworkInput(std::string url, const NetworkLimits& limits,
                           std::function<uint64_t()> nowMs)
    : url_(std::move(url)), watch_(limits, std::move(nowMs)) {
  mms_ = Scheme(url_) == "mmsh";
  char host[256] = {};
  int port = -1;
  av_url_split(nullptr, 0, nullptr, 0, host, sizeof host, &port, nullptr, 0, url_.c_str());
  server_ = host;
  if (port >= 0) server_ += ":" + std::to_string(port);
}

NetworkInput::~NetworkInput() = default;

std::unique_ptr<NetworkInput> NetworkInput::Open(const std::string& url,
                                                 const NetworkLimits& limits, std::string* error,
                                                 std::function<uint64_t()> nowMs) {
  if (!IsNetworkUrl(url)) {
    *error = "not a URL of a protocol that streams are read from (http, https, mmsh, mms)";
    return nullptr;
  }
  std::unique_ptr<NetworkInput> input(new NetworkInput(AsOpened(url), limits, std::move(nowMs)));
  if (input->Connect() < 0) {
    *error = input->problem_;
    return nullptr;
  }
  input->seekable_ = !input->mms_ && (input->io_->seekable & AVIO_SEEKABLE_NORMAL) != 0;
  if (const int64_t size = avio_size(input->io_.get()); size > 0 && !input->mms_) {
    input->size_ = static_cast<uint64_t>(size);
  }
  // Without the size libavformat cannot seek in the file: no Range then.
  if (!input->size_) input->seekable_ = false;
  return input;
}

int NetworkInput::InterruptCallback(void* self) {
  return static_cast<NetworkInput*>(self)->watch_.Check() != NetworkWatch::Verdict::kWait ? 1 : 0;
}

std::string NetworkInput::WatchProblem() const {
  switch (watch_.verdict()) {
    case NetworkWatch::Verdict::kQuit: return "stopped while waiting for the server";
    case NetworkWatch::Verdict::kGiveUp: {
      char text[128];
      std::snprintf(text, sizeof text, "gave up: no whole packet from the server for %.1f s",
                    watch_.limits().giveUpMs / 1000.0);
      return text;
    }
    case NetworkWatch::Verdict::kWait: break;
  }
  return {};
}

int NetworkInput::Connect() {
  const Waiting waiting(watch_);
  AVIOInterruptCB callback{&NetworkInput::InterruptCallback, this};
  AVDictionary* options = nullptr;
  // libavformat's own reconnect is left off: for a server without Range it
  // starts again at byte 0 and the stream would play twice. Drops are
  // resumed here.
  // An https server's certificate is checked against the system's
  // authorities and the URL's host name (libavformat's TLS checks none by
  // default).
  const bool tls = Scheme(url_) == "https";
  if (tls) av_dict_set(&options, "tls_verify", "1", 0);
  AVIOContext* raw = nullptr;
  const int rc = avio_open2(&raw, url_.c_str(), AVIO_FLAG_READ, &callback, &options);
  av_dict_free(&options);
  if (rc < 0) {
    if (watch_.verdict() != NetworkWatch::Verdict::kWait) {
      problem_ = WatchProblem();
    } else if (rc == AVERROR(EIO)) {
      // libavformat says no more than this for the failures below.
      problem_ = AvErrorText(rc) +
                 (tls ? " (the TLS connection failed: no TLS server there, or a certificate "
                        "that is not trusted or not for this host)"
                      : " (the server broke off its answer, or sent the client on through more "
                        "than 8 redirects)");
    } else {
      problem_ = AvErrorText(rc);
    }
    return rc;
  }
  io_.reset(raw);
  return 0;
}

void NetworkInput::Progress() {
  headerTaken_ = true;
  watch_.PacketArrived();
}

bool NetworkInput::Passed(const uint8_t* bytes, size_t count) {
  const uint64_t end = position_ + count;
  if (!headerTaken_ && end > kMaxHeaderBytes + kHeaderReadSlack) {
    problem_ = "the server's stream header goes on past " + std::to_string(kMaxHeaderBytes) +
               " bytes, more than a stream's header may hold";
    return false;
  }
  if (layoutRead_) return true;
  // The header: kept until its end, for where the packets start and their
  // size.
  const size_t take = static_cast<size_t>(
      std::min<uint64_t>(count, kMaxHeaderBytes + kDataObjectHeaderBytes - head_.size()));
  if (position_ == head_.size()) head_.insert(head_.end(), bytes, bytes + take);
  if (head_.size() < 24) return true;
  const std::optional<uint64_t> header = AsfHeaderSize(head_.data(), head_.size());
  if (header && *header <= kMaxHeaderBytes && head_.size() < *header) return true;
  // Not ASF (the front end says so), a header whose size cannot be kept
  // (the layout stays unknown), or the whole header in.
  if (header && *header <= kMaxHeaderBytes) {
    if (const std::optional<AsfFileProperties> p = FindFileProperties(head_);
        p && p->minPacketBytes == p->maxPacketBytes && p->minPacketBytes >= kMinPacketBytes &&
        p->minPacketBytes <= kMaxPacketBytes) {
      packetBytes_ = p->minPacketBytes;
    }
    dataStart_ = *header + kDataObjectHeaderBytes;
  }
  layoutRead_ = true;
  head_.clear();
  head_.shrink_to_fit();
  return true;
}

int64_t NetworkInput::Read(uint8_t* out, size_t size) {
  if (size == 0 || ended_ || watch_.quitting()) return 0;
  if (!io_) {
    errno = EIO;
    return -1;
  }
  if (padding_ > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, padding_));
    std::memset(out, 0, n);
    padding_ -= n;
    (void)Passed(out, n);
    position_ += n;
    return static_cast<int64_t>(n);
  }
  const int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
  const Waiting waiting(watch_);
  for (;;) {
    const int rc = avio_read_partial(io_.get(), out, want);
    if (rc > 0) {
      watch_.BytesArrived(static_cast<uint64_t>(rc));
      if (!Passed(out, static_cast<size_t>(rc))) {
        io_.reset();
        errno = EFBIG;
        return -1;
      }
      position_ += static_cast<uint64_t>(rc);
      return rc;
    }
    // A quit is the end of the input: whoever stopped it knows why.
    if (watch_.verdict() == NetworkWatch::Verdict::kQuit) {
      ended_ = true;
      return 0;
    }
    if (watch_.verdict() != NetworkWatch::Verdict::kWait) {
      problem_ = WatchProblem();
      io_.reset();
      errno = ETIMEDOUT;
      return -1;
    }
    // The end: all the bytes the server announced, a stream of no stated
    // size that ends, or a broadcast whose server closes (it sends no end
    // of its own). Anything else is a drop.
    if ((rc == 0 || rc == AVERROR_EOF) && !mms_ && (!size_ || position_ >= *size_)) return 0;
    switch (Resume(rc == 0 || rc == AVERROR_EOF ? "the server closed it" : AvErrorText(rc))) {
      case Resumed::kYes: break;
      case Resumed::kEnded:
        ended_ = true;
        return 0;
      case Resumed::kNo:
        io_.reset();
        errno = EIO;
        return -1;
    }
  }
}

bool NetworkInput::Wait(uint64_t ms) {
  for (uint64_t waited = 0; waited < ms; waited += kWaitStepMs) {
    if (watch_.Check() != NetworkWatch::Verdict::kWait) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kWaitStepMs, ms - waited)));
  }
  return watch_.Check() == NetworkWatch::Verdict::kWait;
}

NetworkInput::Resumed NetworkInput::Resume(const std::string& why) {
  const std::string dropped =
      "the connection dropped at byte " + std::to_string(position_) + " (" + why + ")";
  if (!mms_ && !seekable_) {
    problem_ = dropped + ", and the server cannot resume there: it takes no Range requests";
    return Resumed::kNo;
  }
  if (mms_ && (!dataStart_ || position_ < *dataStart_ || packetBytes_ == 0)) {
    problem_ = dropped + " before the stream's packets began";
    return Resumed::kNo;
  }
  io_.reset();
  uint64_t waitMs = watch_.limits().firstRetryWaitMs;
  std::string last;
  for (uint32_t attempt = 0; attempt < watch_.limits().reconnectTries; ++attempt, waitMs *= 2) {
    if (!Wait(waitMs)) {
      problem_ = dropped + "; " + WatchProblem();
      return Resumed::kNo;
    }
    if (int rc = Connect(); rc < 0) {
      if (watch_.verdict() != NetworkWatch::Verdict::kWait) {
        problem_ = dropped + "; " + problem_;
        return Resumed::kNo;
      }
      // A broadcast's server ends it by closing the connection, as a drop
      // does; one that then takes no connection, or closes it before it
      // answers (a proxy in front of a server that has gone), has ended it.
      if (mms_ && (rc == AVERROR(ECONNREFUSED) || rc == AVERROR_EOF)) {
        problem_.clear();
        return Resumed::kEnded;
      }
      last = problem_;
      continue;
    }
    if (!mms_) {
      // A Range request for the rest (libavformat's seek on http).
      const int64_t at = avio_seek(io_.get(), static_cast<int64_t>(position_), SEEK_SET);
      if (at == static_cast<int64_t>(position_)) {
        reconnects_.fetch_add(1);
        problem_.clear();
        return Resumed::kYes;
      }
      last = "the server would not send from byte " + std::to_string(position_) +
             (at < 0 ? " (" + AvErrorText(static_cast<int>(at)) + ")" : "");
    } else if (SkipLiveHeader()) {
      reconnects_.fetch_add(1);
      gaps_.fetch_add(1);
      problem_.clear();
      return Resumed::kYes;
    } else {
      last = problem_;
    }
    io_.reset();
  }
  problem_ = dropped + ", and " + std::to_string(watch_.limits().reconnectTries) +
             " tries to resume failed" + (last.empty() ? "" : ": " + last);
  return Resumed::kNo;
}

// A new MMS connection starts with the broadcast's header again and goes
// on at the live point: the header is read past, and the packet that the
// drop cut short is filled out to its size, so that the packets go on
// where the front end expects them.
bool NetworkInput::SkipLiveHeader() {
  uint8_t start[24];
  if (avio_read(io_.get(), start, sizeof start) != static_cast<int>(sizeof start)) {
    problem_ = "the server sent no header";
    return false;
  }
  watch_.BytesArrived(sizeof start);
  const std::optional<uint64_t> header = AsfHeaderSize(start, sizeof start);
  if (!header || *header > kMaxHeaderBytes) {
    problem_ = "the server sent no header it may send";
    return false;
  }
  std::vector<uint8_t> skipped(static_cast<size_t>(*header + kDataObjectHeaderBytes - sizeof start));
  if (avio_read(io_.get(), skipped.data(), static_cast<int>(skipped.size())) !=
      static_cast<int>(skipped.size())) {
    problem_ = "the server's header was cut short";
    return false;
  }
  watch_.BytesArrived(skipped.size());
  watch_.PacketArrived();
  const uint64_t into = (position_ - *dataStart_) % packetBytes_;
  padding_ = into == 0 ? 0 : packetBytes_ - into;
  return true;
}

bool NetworkInput::Seek(uint64_t offset) {
  if (!seekable_ || !io_ || (size_ && offset > *size_)) return false;
  watch_.Restart();
  const Waiting waiting(watch_);
  if (avio_seek(io_.get(), static_cast<int64_t>(offset), SEEK_SET) != static_cast<int64_t>(offset)) {
    return false;
  }
  position_ = offset;
  padding_ = 0;
  return true;
}

}  // namespace host
}  // namespace kvx
