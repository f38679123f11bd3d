// session_seek_test.cc: a seek on the host's own threads is posted to the
// packet thread, the one thread that reads the source: a seek asked for
// while that thread waits in a slow source's read returns at once (the
// control thread goes on to its next command), and takes effect when the
// read returns, the packet read before it dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/session/threaded_session.h"
#include "host/source/scripted_source.h"
#include "tests/support/host_census.h"
#include "tests/unit/renderer/scripted_format.h"

namespace kvx {
namespace host {
namespace {

using Kind = SessionCall::Kind;
using std::chrono::milliseconds;

constexpr uint32_t kChannels = 2;
constexpr uint32_t kRate = 8000;
constexpr uint32_t kPacketMs = 20;
constexpr uint32_t kPrerollMs = 1000;

// A source whose read of one packet waits until the test releases it, as a
// network source waits for data; thread-safe, so that the test can look at
// it while the session's packet thread waits inside.
class SlowSource final : public StreamSource {
 public:
  SlowSource(std::vector<SourcePacket> packets, size_t blockedRead)
      : inner_(PcmHeader(kChannels, kRate, kPrerollMs), std::move(packets)),
        blockedRead_(blockedRead) {}

  ComRef<Values> Header() override { return inner_.Header(); }
  Result NextPacket(SourcePacket* packet, bool* end) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (reads_++ == blockedRead_) {
      blocked_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      blocked_ = false;
    }
    return inner_.NextPacket(packet, end);
  }
  Result Seek(uint32_t ms) override {
    std::lock_guard<std::mutex> guard(mutex_);
    return inner_.Seek(ms);
  }

  bool WaitUntilBlocked() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return blocked_; });
  }
  bool blocked() {
    std::lock_guard<std::mutex> guard(mutex_);
    return blocked_;
  }
  std::vector<uint32_t> seeks() {
    std::lock_guard<std::mutex> guard(mutex_);
    return inner_.seeks();
  }
  void Release() {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  ScriptedSource inner_;
  const size_t blockedRead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t reads_ = 0;       // guarded by `mutex_`
  bool blocked_ = false;   // guarded by `mutex_`
  bool released_ = false;  // guarded by `mutex_`
};

// Waits (a bounded while) until the control thread has taken every command.
bool CommandsTaken(const SessionControl& control) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (control.Pending()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

class SessionSeekTest : public HostTest {
 protected:
  testing::ScriptControl script;
};

TEST_F(SessionSeekTest, SeekPostedDuringASlowReadReturnsAtOnceAndTakesEffectAfterIt) {
  // 4 s of packets; the 61st read (packet 60, at 1200 ms, past the preroll,
  // so on the packet thread) waits until the test releases it.
  constexpr size_t kBlocked = 60;
  constexpr uint32_t kBlockedTimeMs = kBlocked * kPacketMs;
  SlowSource source(CountingPcmPackets(kChannels, kRate, 0, kPacketMs, 4000 / kPacketMs), kBlocked);
  SessionControl control;
  SessionOptions options;
  options.control = &control;
  ThreadedSession session(options, 4.0);
  auto* renderer = new testing::ScriptedRenderer(&script);
  SessionResult result;
  std::thread play([&] {
    result = session.Run(QueryAs<IUnknown>(static_cast<IPlugin*>(renderer), kIidUnknown), source);
  });

  ASSERT_TRUE(source.WaitUntilBlocked()) << "the packet thread never read packet " << kBlocked;
  // A seek 2.5 s ahead, then a pause: the control thread takes the pause
  // only once the seek has returned, and it does while the read still
  // waits; the source has not been asked to seek.
  control.Send({SessionCommand::Kind::kSeekBy, 2500});
  control.Send({SessionCommand::Kind::kPauseResume});
  const bool taken = CommandsTaken(control);
  EXPECT_TRUE(taken) << "the control thread waited for the slow source";
  EXPECT_TRUE(source.blocked());
  EXPECT_TRUE(source.seeks().empty()) << "the source was asked to seek inside its read";

  control.Send({SessionCommand::Kind::kPauseResume});
  source.Release();
  play.join();
  EXPECT_EQ(kOk, result.result) << result.error;
  EXPECT_TRUE(result.allReleased) << result.leftovers;

  // The pause came first; the seek followed once the read had returned.
  const auto find = [&](Kind kind) {
    return std::find_if(result.calls.begin(), result.calls.end(),
                        [kind](const SessionCall& c) { return c.kind == kind; });
  };
  const auto pause = find(Kind::kOnPause);
  const auto seekBegin = find(Kind::kOnSeekBegin);
  const auto seekEnd = find(Kind::kOnSeekEnd);
  ASSERT_NE(result.calls.end(), pause);
  ASSERT_NE(result.calls.end(), seekBegin);
  ASSERT_NE(result.calls.end(), seekEnd);
  EXPECT_LT(pause - result.calls.begin(), seekBegin - result.calls.begin())
      << "the seek went out before the pause that followed it";
  EXPECT_LT(seekBegin - result.calls.begin(), seekEnd - result.calls.begin());
  const uint32_t target = seekBegin->second;
  EXPECT_GE(target, 2500u);
  EXPECT_EQ(std::vector<uint32_t>{target}, source.seeks());

  // The packet read while the seek waited is dropped; the packets after
  // OnSeekEnd start at the one holding the target.
  for (const SessionCall& call : result.calls) {
    if (call.kind == Kind::kOnStreamPacket) {
      EXPECT_NE(kBlockedTimeMs, call.first) << "the packet read before the seek was delivered";
    }
  }
  const auto firstAfter = std::find_if(seekEnd, result.calls.end(), [](const SessionCall& c) {
    return c.kind == Kind::kOnStreamPacket;
  });
  ASSERT_NE(result.calls.end(), firstAfter);
  EXPECT_EQ(target / kPacketMs * kPacketMs, firstAfter->first);
}

}  // namespace
}  // namespace host
}  // namespace kvx
