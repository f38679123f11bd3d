// trace_check.h: reading a Trace Event file back in a test (kvx-play's
// trace, the element's) with a JSON parser, and what every trace must be:
// the fields each phase needs, begin/end spans balanced and nested per
// track, counters numeric, the stamps of each track never going back.
// Header-only.
#ifndef KVX_TESTS_SUPPORT_TRACE_CHECK_H_
#define KVX_TESTS_SUPPORT_TRACE_CHECK_H_

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kvx::testing {

using nlohmann::json;

inline json ReadTrace(const std::string& path) {
  std::ifstream in(path);
  json trace;
  EXPECT_NO_THROW(trace = json::parse(in)) << path;
  return trace;
}

// What the format asks of each event, checked for every one: the fields
// its phase needs, B/E balanced and nested per track, counters numeric,
// the stamps on each track never going back.
inline void ExpectValidTraceEvents(const json& trace) {
  ASSERT_TRUE(trace.contains("traceEvents"));
  std::map<int, int64_t> lastTs;
  std::map<int, int> open;
  std::map<std::string, int64_t> lastCounterTs;
  for (const json& e : trace.at("traceEvents")) {
    ASSERT_TRUE(e.at("ph").is_string() && e.at("pid").is_number_integer() &&
                e.at("tid").is_number_integer() && e.at("ts").is_number_unsigned())
        << e;
    const std::string ph = e.at("ph");
    const int tid = e.at("tid");
    const int64_t ts = e.at("ts");
    if (ph == "M") {
      EXPECT_TRUE(e.at("name").is_string() && e.at("args").is_object()) << e;
      continue;
    }
    if (ph == "C") {
      ASSERT_TRUE(e.at("name").is_string()) << e;
      ASSERT_FALSE(e.at("args").empty()) << e;
      for (const auto& value : e.at("args").items()) EXPECT_TRUE(value.value().is_number()) << e;
      EXPECT_GE(ts, lastCounterTs[e.at("name")]) << e;
      lastCounterTs[e.at("name")] = ts;
      continue;
    }
    EXPECT_GE(ts, lastTs[tid]) << "track " << tid << " goes back at " << e;
    lastTs[tid] = ts;
    if (ph == "B") {
      EXPECT_TRUE(e.at("name").is_string()) << e;
      ++open[tid];
    } else if (ph == "E") {
      EXPECT_GE(--open[tid], 0) << "an end with no begin on track " << tid;
    } else if (ph == "X") {
      EXPECT_TRUE(e.at("name").is_string() && e.at("dur").is_number_unsigned()) << e;
    } else if (ph == "i") {
      EXPECT_TRUE(e.at("name").is_string()) << e;
      EXPECT_EQ(e.at("s"), "t") << e;
    } else {
      ADD_FAILURE() << "unknown phase in " << e;
    }
  }
  for (const auto& [tid, depth] : open) EXPECT_EQ(depth, 0) << "track " << tid << " left open";
}

// The events of one name, in order.
inline std::vector<json> Named(const json& trace, const std::string& name) {
  std::vector<json> found;
  for (const json& e : trace.at("traceEvents")) {
    if (e.value("name", "") == name) found.push_back(e);
  }
  return found;
}

// The end of the B at `begin` on its track.
inline int64_t EndOf(const json& trace, const json& begin) {
  bool seen = false;
  for (const json& e : trace.at("traceEvents")) {
    if (e == begin) seen = true;
    if (seen && e.at("ph") == "E" && e.at("tid") == begin.at("tid")) return e.at("ts");
  }
  return -1;
}

}  // namespace kvx::testing

#endif  // KVX_TESTS_SUPPORT_TRACE_CHECK_H_
