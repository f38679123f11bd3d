// debug_output_test.cc: debug texts as the host's error-message sink
// receives them.
#include "plugin/support/debug_output.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "contract/interface_table.h"

namespace kvx {
namespace {

// Records every Report; answers with `answer`.
class RecordingSink final : public IErrorMessages {
 public:
  // One received report. The text is copied into a string, so it can be checked after the sender's
  // own buffer is gone.
  struct Entry {
    uint32_t facility;
    uint32_t code;
    uint32_t level;
    std::string text;
    void* extra;
  };

  // The table has a single row, so a query for any other interface, IUnknown included, finds no
  // entry here.
  Result QueryInterface(const Iid& iid, void** out) override {
    const InterfaceEntry table[] = {{&kIidErrorMessages, AsUnknown<IErrorMessages>(this)}};
    return FindInterface(table, iid, out);
  }
  // Lives on the test's stack: references are not counted.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  Result Report(uint32_t facility, uint32_t code, uint32_t level, const char* text,
                void* extra) override {
    reports.push_back({facility, code, level, text, extra});
    return answer;
  }

  std::vector<Entry> reports;
  // Handed back by Report, which lets a test see whether the sender passes the sink's result on.
  Result answer = kOk;
};

// Sends a text through the va_list entry point, the renderer's road.
Result Send(IErrorMessages* sink, uint32_t level, const char* format, ...) {
  // A va_list can only be started inside a variadic function, hence this wrapper. The result is
  // kept in a variable because va_end must run before the return.
  va_list args;
  va_start(args, format);
  Result rc = DebugOutput(sink, level, format, args);
  va_end(args);
  return rc;
}

struct TextCase {
  const char* what;
  const char* format;
  const char* argument;  // for a "%s" in the format; unused otherwise
  const char* received;
};

// Two stages show in these rows. Formatting happens only when a directive other than %% is
// present, so "100%% sure" keeps both signs while "%s%% done" loses one. The final LF is then
// dropped before the remaining LFs gain a CR: "a\r\n" ends as "a\r", its CR being part of the
// text.
constexpr TextCase kTextCases[] = {
    {"plain text as written", "AS ready", nullptr, "AS ready"},
    {"a lone doubled percent sign is not formatted", "100%% sure", nullptr, "100%% sure"},
    {"a directive formats, turning %% into %", "%s%% done", "50", "50% done"},
    {"a doubled sign before a directive is skipped", "%%%s", "x", "%x"},
    {"a final LF is dropped", "OTS(12)\n", nullptr, "OTS(12)"},
    {"LF inside becomes CR LF, the final one goes", "a\nb\n", nullptr, "a\r\nb"},
    {"an existing CR LF is not doubled", "a\r\nb\n", nullptr, "a\r\nb"},
    {"a LF at the start has no CR before it", "\nb", nullptr, "\r\nb"},
    {"two LFs in a row", "a\n\nb", nullptr, "a\r\n\r\nb"},
    {"only the final LF goes when it is the first one", "a\r\n", nullptr, "a\r"},
    {"line ends from the arguments are converted too", "%s", "x\ny\n", "x\r\ny"},
};

TEST(DebugOutput, TextsReachTheHostAsConverted) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.what);
    RecordingSink sink;
    // The argument is passed for every row, null where the format has no %s. Surplus variadic
    // arguments are ignored, so a row that does use %s must supply a string.
    EXPECT_EQ(kOk, Send(&sink, 5, c.format, c.argument));
    ASSERT_EQ(1u, sink.reports.size());
    EXPECT_EQ(c.received, sink.reports[0].text);
  }
}

TEST(DebugOutput, ReportCarriesFacilityLevelAndTheHostsAnswer) {
  RecordingSink sink;
  sink.answer = kWrongState;
  // The caller gives only sink, level and text; facility 7, code 0 and the null extra are filled
  // in by the code under test.
  EXPECT_EQ(kWrongState, DebugPrintf(&sink, 6, "ODN (%u,%u)\n", 10u, 200u));
  ASSERT_EQ(1u, sink.reports.size());
  EXPECT_EQ(7u, sink.reports[0].facility);
  EXPECT_EQ(0u, sink.reports[0].code);
  EXPECT_EQ(6u, sink.reports[0].level);
  EXPECT_EQ(nullptr, sink.reports[0].extra);
  EXPECT_EQ("ODN (10,200)", sink.reports[0].text);
}

TEST(DebugOutput, LongTextsAreCutAt1023Characters) {
  // Long enough to pass the limit on both routes, the formatted one and the plain copy, since each
  // has to cut for itself.
  const std::string longText(2000, 'a');
  RecordingSink sink;
  (void)Send(&sink, 5, "%s", longText.c_str());  // formatted
  (void)Send(&sink, 5, longText.c_str());        // copied as written
  ASSERT_EQ(2u, sink.reports.size());
  EXPECT_EQ(std::string(1023, 'a'), sink.reports[0].text);
  EXPECT_EQ(std::string(1023, 'a'), sink.reports[1].text);
}

TEST(DebugOutput, LineEndsAtTheLimit) {
  struct Case {
    const char* what;
    std::string text;
    std::string received;
  };
  const std::string x1020(1020, 'x');
  // The limit applies to the input and again to the converted text. Row one: 1021 + CR + LF is
  // 1023, so "y" is lost and the LF stays, having been added after the final-LF check. Row two:
  // the input is cut to 1022 + LF, and that LF is now final. Row three: 2 + 1020 + CR is already
  // 1023, leaving no room for the LF.
  const Case kCases[] = {
      {"a CR LF that fits exactly", std::string(1021, 'x') + "\ny",
       std::string(1021, 'x') + "\r\n"},
      {"the cut leaves a final LF, which is dropped", std::string(1022, 'x') + "\ny",
       std::string(1022, 'x')},
      {"a CR LF pair that does not fit keeps only its CR", "\n" + x1020 + "\ny",
       "\r\n" + x1020 + "\r"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RecordingSink sink;
    (void)Send(&sink, 5, "%s", c.text.c_str());
    ASSERT_EQ(1u, sink.reports.size());
    EXPECT_EQ(c.received, sink.reports[0].text);
  }
}

// A text as the host receives it, and as vsnprintf formats it (the final
// LF dropped, as DebugOutput drops it).
template <class... Args>
std::string Received(const char* format, Args... args) {
  RecordingSink sink;
  (void)Send(&sink, 5, format, args...);
  return sink.reports.size() == 1 ? sink.reports[0].text : "(" + std::to_string(sink.reports.size()) + " reports)";
}
template <class... Args>
std::string AsVsnprintf(const char* format, Args... args) {
  char text[kDebugTextBufferSize];
  std::snprintf(text, sizeof text, format, args...);
  std::string formatted = text;
  if (!formatted.empty() && formatted.back() == '\n') formatted.pop_back();
  return formatted;
}
#define EXPECT_AS_VSNPRINTF(...) EXPECT_EQ(AsVsnprintf(__VA_ARGS__), Received(__VA_ARGS__))

// Whole numbers are formatted without vsnprintf; every text must come out
// as vsnprintf formats it, at the limits of each type and at the 1023-
// character cut, and a format with any other directive goes to vsnprintf
// whole.
TEST(DebugOutput, NumbersAreFormattedAsVsnprintfFormatsThem) {
  EXPECT_AS_VSNPRINTF("AS Write (%lu,%lu,%lu) ms=%lu tick=%lu\n", 8192ul, 4294967295ul, 0ul, 46ul,
                      3484623814ul);
  EXPECT_AS_VSNPRINTF("AS Init (%u,%u,%lu,%u)\n", 2u, 16u, 44100ul, 4096u);
  EXPECT_AS_VSNPRINTF("%lu|%lu", 0ul, ULONG_MAX);
  EXPECT_AS_VSNPRINTF("%ld %li %ld", LONG_MIN, LONG_MAX, -1l);
  EXPECT_AS_VSNPRINTF("%d,%i,%u,%d", INT_MIN, INT_MAX, UINT_MAX, 0);
  EXPECT_AS_VSNPRINTF("%u%%%u", 42u, 17u);
  // The cut falls inside the first number.
  EXPECT_AS_VSNPRINTF((std::string(1015, 'x') + "%lu %d").c_str(), 123456789ul, -5);
  // Directives left to vsnprintf, with the numbers before them.
  EXPECT_AS_VSNPRINTF("%u [%5u|%-3d]", 1u, 7u, 9);
  EXPECT_AS_VSNPRINTF("%lu-%lx", 3ul, 255ul);
  EXPECT_AS_VSNPRINTF("%u %llu", 2u, 1ull);
  EXPECT_AS_VSNPRINTF("%+d %s", 5, "five");
}

TEST(DebugOutput, NothingIsSentWithoutSinkOrFormat) {
  // Having no sink counts as success, so callers can send debug text without checking for one; a
  // null format with a sink present is an argument error.
  EXPECT_EQ(kOk, DebugPrintf(nullptr, 5, "AS Init (%u)\n", 1u));
  RecordingSink sink;
  EXPECT_EQ(kInvalidArg, Send(&sink, 5, nullptr));
  EXPECT_TRUE(sink.reports.empty());
}

}  // namespace
}  // namespace kvx
