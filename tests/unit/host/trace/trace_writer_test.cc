// The trace writer: strings a JSON parser takes whatever the bytes, events
// from many threads that still make one valid file, and a write error that
// is reported, not lost.
#include "host/trace/trace_writer.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kvx::host {
namespace {

std::string TempFile(const char* name) {
  return ::testing::TempDir() + "trace_writer_" + std::to_string(getpid()) + "_" + name;
}

nlohmann::json ReadJson(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);  // throws on anything that is not JSON
}

TEST(JsonStringTest, EscapesWhatJsonForbidsAndReplacesBytesThatAreNotUtf8) {
  const struct {
    std::string in;
    std::string parsed;  // what a JSON parser reads back
  } kCases[] = {
      {"plain", "plain"},
      {"a\"b\\c", "a\"b\\c"},
      {"line\nnext\ttab\x01", "line\nnext\ttab\x01"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : kCases) {
    const std::string json = JsonString(c.in);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(json)) << json;
    EXPECT_EQ(parsed.get<std::string>(), c.parsed) << json;
  }
}

// Each thread writes its spans and instants on its own track, with the
// writer's clock counting up: the file is one JSON document, every event
// is there, and each track's stamps run forwards in the order it wrote them.
TEST(TraceWriterTest, EventsFromManyThreadsMakeOneFileInOrderPerTrack) {
  const std::string path = TempFile("threads.json");
  std::string error;
  std::unique_ptr<TraceWriter> writer = TraceWriter::Create(path, &error);
  ASSERT_TRUE(writer) << error;
  std::atomic<uint64_t> clock{0};
  writer->SetClock([&clock] { return clock.fetch_add(1); });
  constexpr int kThreads = 4, kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 1; t <= kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      writer->NameTrack(t, "thread " + std::to_string(t));
      for (int i = 0; i < kRounds; ++i) {
        writer->Begin(t, "work", TraceArgs().Add("i", i));
        writer->Instant(t, "mark");
        writer->End(t);
        writer->Counter("queue", TraceArgs().Add("depth", i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(writer->Finish(&error)) << error;

  const nlohmann::json trace = ReadJson(path);
  std::map<int, int64_t> lastTs;
  std::map<int, int> depth, spans;
  int counters = 0;
  for (const nlohmann::json& e : trace.at("traceEvents")) {
    const std::string ph = e.at("ph");
    const int tid = e.at("tid");
    if (ph == "M") continue;
    const int64_t ts = e.at("ts");
    if (ph == "C") {
      ++counters;
      EXPECT_TRUE(e.at("args").at("depth").is_number());
      continue;
    }
    EXPECT_GE(ts, lastTs[tid]);
    lastTs[tid] = ts;
    if (ph == "B") {
      ++depth[tid];
      ++spans[tid];
    } else if (ph == "E") {
      EXPECT_GE(--depth[tid], 0);
    }
  }
  EXPECT_EQ(counters, kThreads * kRounds);
  for (int t = 1; t <= kThreads; ++t) {
    EXPECT_EQ(spans[t], kRounds);
    EXPECT_EQ(depth[t], 0);
  }
  std::remove(path.c_str());
}

TEST(TraceWriterTest, AFullDeviceIsAnErrorThatNamesTheFile) {
  std::string error;
  std::unique_ptr<TraceWriter> writer = TraceWriter::Create("/dev/full", &error);
  ASSERT_TRUE(writer) << error;
  writer->Instant(1, "mark");
  EXPECT_FALSE(writer->Finish(&error));
  EXPECT_NE(error.find("/dev/full"), std::string::npos) << error;
  EXPECT_NE(error.find("No space left"), std::string::npos) << error;
}

TEST(TraceWriterTest, AFileThatCannotBeMadeIsRefusedAtOnce) {
  std::string error;
  EXPECT_FALSE(TraceWriter::Create("/nonexistent-dir/trace.json", &error));
  EXPECT_NE(error.find("/nonexistent-dir/trace.json"), std::string::npos) << error;
}

}  // namespace
}  // namespace kvx::host
