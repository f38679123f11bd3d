// error_messages_test.cc: the error-message sink's record.
#include "host/objects/error_messages.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/host_census.h"

namespace kvx {
namespace host {
namespace {

using ErrorMessagesTest = HostTest;

// Report takes facility, code, level, text and an optional extra pointer, of which the record
// notes only whether it was given. A null text is refused and leaves no record, so three calls
// give two reports; an empty text is recorded.
TEST_F(ErrorMessagesTest, RecordsEveryReportAsItArrived) {
  ComRef<ErrorMessages> errors = ErrorMessages::Create();
  int extra = 0;
  EXPECT_EQ(kOk, errors->Report(7, 0, 5, "AS Init (2,16,44100,4096)\r\n", nullptr));
  EXPECT_EQ(kOk, errors->Report(1, 2, 6, "", &extra));
  EXPECT_EQ(kInvalidArg, errors->Report(7, 0, 5, nullptr, nullptr));
  std::vector<ErrorReport> reports = errors->Reports();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(7u, reports[0].facility);
  EXPECT_EQ(5u, reports[0].level);
  EXPECT_EQ("AS Init (2,16,44100,4096)\r\n", reports[0].text) << "kept byte for byte";
  EXPECT_FALSE(reports[0].extraGiven);
  EXPECT_EQ(2u, reports[1].code);
  EXPECT_TRUE(reports[1].extraGiven);
  errors->Clear();
  EXPECT_TRUE(errors->Texts().empty());
}

// Four threads make 500 reports each, so a single append lost to a race shows as fewer than 2000.
// Capturing `errors` by reference is fine because every thread is joined before it goes out of
// scope.
TEST_F(ErrorMessagesTest, ReportsFromManyThreadsAreAllKept) {
  ComRef<ErrorMessages> errors = ErrorMessages::Create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&errors] {
      for (int i = 0; i < 500; ++i) (void)errors->Report(7, 0, 6, "ODN (0,200)\r\n", nullptr);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(2000u, errors->Reports().size());
}

// The filter is applied as a report arrives, not to the record: "before" stays although its level
// 5 would now be turned away. A report that is filtered out still returns kOk, so the caller
// cannot tell.
TEST_F(ErrorMessagesTest, KeepOnlyKeepsWhatItAcceptsFromThenOn) {
  ComRef<ErrorMessages> errors = ErrorMessages::Create();
  ASSERT_EQ(kOk, errors->Report(7, 0, 5, "before", nullptr));
  errors->KeepOnly([](const ErrorReport& r) { return r.level == 3; });
  ASSERT_EQ(kOk, errors->Report(7, 0, 5, "debug text", nullptr));
  ASSERT_EQ(kOk, errors->Report(7, 0, 3, "glitch", nullptr));
  EXPECT_EQ((std::vector<std::string>{"before", "glitch"}), errors->Texts());
  // An empty function removes the filter, so "after" joins "before" and "glitch".
  errors->KeepOnly({});
  ASSERT_EQ(kOk, errors->Report(7, 0, 6, "after", nullptr));
  EXPECT_EQ(3u, errors->Texts().size());
}

// With a facility and a code given, reports of another kind are discarded without running the
// filter. `seen` logs each call of the filter, which separates "never shown" from "shown and
// rejected".
TEST_F(ErrorMessagesTest, KeepOnlyOneKindShowsTheFilterNothingElse) {
  ComRef<ErrorMessages> errors = ErrorMessages::Create();
  std::vector<std::string> seen;
  errors->KeepOnly(7, 2, [&seen](const ErrorReport& r) {
    seen.push_back(r.text);
    return r.level == 3;
  });
  // The first three reports each miss the pair (7, 2): wrong code, wrong facility, then both
  // numbers swapped. The last two have level 3, which the filter would accept, so their absence
  // shows that the pair was compared first.
  ASSERT_EQ(kOk, errors->Report(7, 0, 5, "AS Write (8192,0,0) ms=46 tick=1\r\n", nullptr));
  ASSERT_EQ(kOk, errors->Report(8, 2, 3, "other facility", nullptr));
  ASSERT_EQ(kOk, errors->Report(2, 7, 3, "facility and code swapped", nullptr));
  ASSERT_EQ(kOk, errors->Report(7, 2, 5, "dropped, not kept", nullptr));
  ASSERT_EQ(kOk, errors->Report(7, 2, 3, "dropped, kept", nullptr));
  // A null text is refused before the filter runs, so `seen` does not grow.
  EXPECT_EQ(kInvalidArg, errors->Report(7, 2, 3, nullptr, nullptr));
  EXPECT_EQ((std::vector<std::string>{"dropped, not kept", "dropped, kept"}), seen);
  EXPECT_EQ((std::vector<std::string>{"dropped, kept"}), errors->Texts());
  // A general filter after it takes every kind again.
  errors->KeepOnly({});
  ASSERT_EQ(kOk, errors->Report(8, 0, 6, "any", nullptr));
  // "dropped, kept" from before, plus "any".
  EXPECT_EQ(2u, errors->Texts().size());
}

}  // namespace
}  // namespace host
}  // namespace kvx
