// driver_cases.cc: the fake renderer and the driver's cases.
#include "tests/support/driver_cases.h"

#include <algorithm>
#include <new>

#include "contract/interface_table.h"
#include "contract/ref_count.h"

namespace kvx {
namespace testing {
namespace {

// The plug-in's object, not the host's: outside the host's census, as a
// renderer of a loaded library is.
class FakeRenderer final : public RefCounted<IPlugin, IRenderer, IStatistics> {
 public:
  // Copies the script but only points to the call list, so the list can be read while the renderer
  // still appends to it.
  FakeRenderer(const DriverScript& script, std::vector<CallKind>* calls)
      : script_(script), calls_(calls) {}

  // IUnknown and IPlugin are answered through the same IPlugin base, so a query for IUnknown gives
  // one identity whichever face was asked.
  Result QueryInterface(const Iid& iid, void** out) override {
    const InterfaceEntry rows[] = {
        {&kIidUnknown, AsUnknown<IPlugin>(this)},
        {&kIidPlugin, AsUnknown<IPlugin>(this)},
        {&kIidRenderer, AsUnknown<IRenderer>(this)},
        {&kIidStatistics, AsUnknown<IStatistics>(this)},
    };
    return FindInterface(rows, iid, out);
  }

  Result DescribePlugin(uint32_t*, const char**, const char**, const char**, uint32_t*) override {
    return kNotImplemented;
  }
  Result AttachHost(IUnknown*) override { return Got(CallKind::kAttachHost); }
  Result DescribeRenderer(const char* const**, uint32_t*) override { return kNotImplemented; }
  // The stream is kept before the script picks the answer; Report needs it later, from inside
  // OnStreamPacket and OnBuffering.
  Result OpenStream(IMediaStream* stream, IUnknown*) override {
    stream_ = ComRef<IMediaStream>::Retain(stream);
    return Got(CallKind::kOpenStream);
  }
  Result CloseStream() override {
    stream_.Reset();
    return Got(CallKind::kCloseStream);
  }
  Result OnStreamHeader(IValues*) override { return Got(CallKind::kOnStreamHeader); }
  Result OnStreamPacket(IPacket*, int32_t) override {
    // Packets count from 0, so a script's 110 means the 111th packet. The reports go out before
    // Got records the packet: a call the host made from inside the report would stand ahead of
    // this packet in the list.
    const int packet = packets_++;
    if (packet == script_.rebufferAtPacket) Report(0);
    if (packet == script_.resumeAtPacket) Report(1);
    return Got(CallKind::kOnStreamPacket);
  }
  Result OnTimeSync(uint32_t) override { return Got(CallKind::kOnTimeSync); }
  Result OnSeekBegin(uint32_t, uint32_t) override { return Got(CallKind::kOnSeekBegin); }
  Result OnSeekEnd(uint32_t, uint32_t) override { return Got(CallKind::kOnSeekEnd); }
  Result OnPause(uint32_t) override { return Got(CallKind::kOnPause); }
  Result OnPlaybackBegin(uint32_t) override { return Got(CallKind::kOnPlaybackBegin); }
  Result OnBuffering(uint32_t, uint32_t) override {
    // The set-up's own OnBuffering reports nothing, as no rebuffer is under way yet. With a
    // resumeAtPacket of 130 this line stays quiet too, and packet 130 makes the report.
    if (rebuffering_ && script_.resumeAtPacket < 0) Report(1);
    return Got(CallKind::kOnBuffering);
  }
  Result GetDisplayKind(uint32_t*, uint32_t*) override { return kNotImplemented; }
  Result OnPacketsEnd() override { return Got(CallKind::kOnPacketsEnd); }
  Result InitStatistics(uint32_t) override { return Got(CallKind::kInitStatistics); }
  Result RefreshStatistics() override { return Got(CallKind::kRefreshStatistics); }

 private:
  Result Got(CallKind kind) {
    // The call is recorded before it is answered, so a refused call is in the list as well. An
    // empty `fails` equals no kind, and then the answer is kOk.
    calls_->push_back(kind);
    return script_.fails == kind ? kFail : kOk;
  }
  void Report(uint32_t available) {
    // Set before the stream is told, so that an OnBuffering arriving from inside the report
    // already sees the new state.
    rebuffering_ = available == 0;
    if (stream_) (void)stream_->ReportRebuffer(1, available);
  }

  const DriverScript script_;
  std::vector<CallKind>* const calls_;
  ComRef<IMediaStream> stream_;  // from OpenStream to CloseStream
  int packets_ = 0;
  bool rebuffering_ = false;
};

using K = CallKind;
const std::vector<K> kFullSetUp = {K::kAttachHost, K::kInitStatistics, K::kOpenStream,
                                   K::kOnStreamHeader, K::kOnBuffering};

}  // namespace

const std::vector<DriverCase>& DriverCases() {
  // A refused step is the last entry of its expected set-up, since the renderer records it before
  // failing. InitStatistics is the exception: the full set-up follows its failure.
  static const std::vector<DriverCase> cases = {
      {"the whole set-up", {}, kFullSetUp, true},
      {"AttachHost refused", {K::kAttachHost}, {K::kAttachHost}, false},
      {"InitStatistics refused: the stream plays on", {K::kInitStatistics}, kFullSetUp, true},
      {"OpenStream refused", {K::kOpenStream}, {K::kAttachHost, K::kInitStatistics, K::kOpenStream},
       false},
      {"the header refused",
       {K::kOnStreamHeader},
       {K::kAttachHost, K::kInitStatistics, K::kOpenStream, K::kOnStreamHeader},
       false},
      {"a rebuffer that ends inside its OnBuffering", {std::nullopt, 110, -1}, kFullSetUp, true},
      {"a rebuffer that ends with a later packet", {std::nullopt, 110, 130}, kFullSetUp, true},
  };
  return cases;
}

ComRef<IUnknown> MakeFakeRenderer(const DriverScript& script, std::vector<CallKind>* calls) {
  auto* renderer = new (std::nothrow) FakeRenderer(script, calls);
  if (renderer == nullptr) return {};
  // The cast names one of the three bases, the same one QueryInterface uses to answer IUnknown.
  return ComRef<IUnknown>::Retain(static_cast<IPlugin*>(renderer));
}

std::string CheckDriverCalls(const DriverCase& c, const std::vector<CallKind>& calls) {
  // The set-up: the first calls, RefreshStatistics aside (a host may
  // refresh whenever it likes once the statistics started).
  std::vector<K> made;
  for (K kind : calls) {
    if (kind != K::kRefreshStatistics) made.push_back(kind);
  }
  // The size is compared first, because std::equal would otherwise read past the end of a shorter
  // list.
  if (made.size() < c.setUp.size() || !std::equal(c.setUp.begin(), c.setUp.end(), made.begin())) {
    return "the set-up is not the driver's order";
  }
  const auto count = [&](K kind) { return std::count(made.begin(), made.end(), kind); };
  // A refused OpenStream is in the list too, so the script is asked as well. With the header
  // refused one CloseStream is due; with OpenStream refused, none.
  const bool opened = std::find(made.begin(), made.end(), K::kOpenStream) != made.end() &&
                      c.script.fails != K::kOpenStream;
  if (count(K::kCloseStream) != (opened ? 1 : 0)) return "CloseStream is not made once per open";
  if (!c.opens) {
    // For the refused header that makes 4 set-up calls and one CloseStream, exactly 5.
    if (made.size() != c.setUp.size() + (opened ? 1 : 0)) return "calls after a failed set-up";
    return "";
  }
  if (count(K::kOnStreamPacket) < 140) return "fewer than 140 packets delivered";
  if (c.script.rebufferAtPacket < 0) {
    return count(K::kOnBuffering) == 1 ? "" : "OnBuffering without a rebuffer";
  }
  // From the packet that reported the start: one OnBuffering, no time sync
  // until the end, a time sync after it.
  auto at = made.begin();
  // Starting at -1, the count becomes 0 at the first packet, and `at` stops on packet 110. Other
  // calls don't advance it.
  for (int packet = -1; at != made.end(); ++at) {
    if (*at == K::kOnStreamPacket && ++packet == c.script.rebufferAtPacket) break;
  }
  auto end = at;
  if (c.script.resumeAtPacket < 0) {
    end = std::find(at, made.end(), K::kOnBuffering);
  } else {
    // The walk starts on the rebuffer's own packet, which is compared as 110 before the count
    // moves on, so `end` stops on packet 130.
    for (int packet = c.script.rebufferAtPacket; end != made.end(); ++end) {
      if (*end == K::kOnStreamPacket && packet++ == c.script.resumeAtPacket) break;
    }
  }
  if (end == made.end()) return "the rebuffer never ended";
  // Counting from `at` leaves out the set-up's OnBuffering, and going on to the list's end catches
  // a second one after the rebuffer.
  if (std::count(at, made.end(), K::kOnBuffering) != 1) {
    return "not one OnBuffering for the rebuffer";
  }
  if (std::find(at, end, K::kOnTimeSync) != end) return "a time sync while rebuffering";
  if (std::find(end, made.end(), K::kOnTimeSync) == made.end()) {
    return "no time sync resumed the stream";
  }
  return "";
}

}  // namespace testing
}  // namespace kvx
