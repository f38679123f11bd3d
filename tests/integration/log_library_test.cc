// log_library_test.cc: the reference log library (lib/plugins/log.so), loaded
// from the build tree through the host's library-access object as the
// plug-in gets it: its interfaces, its one line per message, its silence
// without a file.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "contract/com_ref.h"
#include "host/logsys/log_system.h"
#include "host/objects/dll_access_object.h"
#include "host/objects/host_context.h"
#include "tests/support/host_census.h"
#include "tests/support/log_lines.h"

namespace kvx {
namespace host {
namespace {

// Drives the built log library through its entry point and interfaces, the way a host would. The
// fixture opens it with DllAccessObject and resolves the entry point for each test; NewLogSystem
// calls that, and WriterOf leads from a log system to the writer that Write sends messages
// through. The environment variable named by kLogFileVariable picks the output file and has to be
// set before NewLogSystem. Several tests also read the count from the last Release, so they drop
// their references in a set order.
constexpr uint32_t kCodeZrnd = 0x5A524E44;  // "ZRND"

using testing_support::ReadLogLines;

// WriteMessage takes a va_list, so this wraps it as a printf-style call. The name and the 2 are
// fixed here, which is why the expected lines begin with them.
Result Write(ILogWriter* writer, uint32_t code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Result rc = writer->WriteMessage("Norvane", 2, code, -1, format, args);
  va_end(args);
  return rc;
}

// The library opened from the build tree's plug-in directory. Log objects
// are released by each test before the library is closed here.
class LogLibraryTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // A value inherited from the environment would give log systems a file in tests that expect
    // silence, so each test starts with the variable cleared and no leftover file.
    unsetenv(logsys::kLogFileVariable);
    logPath_ = ::testing::TempDir() + "kvx_log_library_test.log";
    std::remove(logPath_.c_str());
    library_ = DllAccessObject::Create();
    ASSERT_TRUE(library_);
    ASSERT_EQ(kOk, library_->Open("log.so", DT_Plugins)) << library_->LastError();
    create_ = reinterpret_cast<CreateLogSystemFn>(library_->GetSymbol("KVXCreateLogSystem"));
    ASSERT_NE(nullptr, create_);
  }
  void TearDown() override {
    library_.Reset();
    unsetenv(logsys::kLogFileVariable);
    std::remove(logPath_.c_str());
    HostTest::TearDown();
  }

  // A log system made by the entry point, as its ILogSystem face.
  ComRef<ILogSystem> NewLogSystem() {
    IUnknown* made = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(kOk, create_(&made));
    // Adopt takes over the entry point's reference without adding one, so the count can reach 0 in
    // the tests that check it. The downcast relies on IUnknown and ILogSystem sharing one address,
    // which LogSystemAnswersItsInterfacesOnly checks.
    return ComRef<ILogSystem>::Adopt(static_cast<ILogSystem*>(made));
  }
  // The source reference is dropped on return, so the caller holds only the writer. A failed query
  // gives a null writer, hence the ASSERT_TRUE in the callers.
  ComRef<ILogWriter> WriterOf(ILogSystem* system) {
    ComRef<IUnknown> source;
    EXPECT_EQ(kOk, system->GetWriterSource(source.Put()));
    return QueryAs<ILogWriter>(source.Get(), kIidLogWriter);
  }

  std::string logPath_;
  ComRef<DllAccessObject> library_;
  CreateLogSystemFn create_ = nullptr;
};

TEST_F(LogLibraryTest, OpensFromTheHostsPluginDirectory) {
  EXPECT_EQ(std::string(KVX_BUILD_PLUGIN_DIR) + "log.so", library_->LastPath());
  EXPECT_EQ(1u, library_->IsOpen());
  EXPECT_EQ(nullptr, library_->GetSymbol("NoSuchEntryPoint"));
  EXPECT_EQ(kInvalidArg, create_(nullptr));
}

TEST_F(LogLibraryTest, LibraryAccessRefusals) {
  // An open object keeps its library.
  EXPECT_EQ(kWrongState, library_->Open("log.so", DT_Plugins));
  EXPECT_NE(nullptr, library_->GetSymbol("KVXCreateLogSystem"));

  ComRef<DllAccessObject> closed = DllAccessObject::Create();
  EXPECT_EQ(kInvalidArg, closed->Open(nullptr, DT_Plugins));
  EXPECT_EQ(nullptr, closed->GetSymbol("KVXCreateLogSystem"));
  EXPECT_EQ(0u, closed->IsOpen());

  // A file missing from the type's directory; then a type the host keeps
  // no directory for, where the bare name goes to the loader.
  EXPECT_EQ(kFail, closed->Open("missing.so", DT_Plugins));
  EXPECT_EQ(std::string(KVX_BUILD_PLUGIN_DIR) + "missing.so", closed->LastPath());
  EXPECT_FALSE(closed->LastError().empty());
  EXPECT_EQ(kFail, closed->Open("log.so", DT_EncSDK));
  EXPECT_EQ("log.so", closed->LastPath());
  EXPECT_EQ(0u, closed->IsOpen());

  // An overridden directory table.
  LibraryDirectories directories;
  // log.so lies in the plug-in directory, so finding it under DT_Codecs shows that the table given
  // to Create is the one used.
  directories.Set(DT_Codecs, KVX_BUILD_PLUGIN_DIR);
  ComRef<DllAccessObject> moved = DllAccessObject::Create(directories);
  EXPECT_EQ(kOk, moved->Open("log.so", DT_Codecs)) << moved->LastError();
}

TEST_F(LogLibraryTest, FactoryMakesItForTheLibraryAccessClass) {
  ComRef<HostContext> context = HostContext::Create();
  RegisterDllAccessClass(context->factory());
  ComRef<IObjectFactory> factory = QueryAs<IObjectFactory>(context.Get(), kIidObjectFactory);
  ASSERT_TRUE(factory);
  ComRef<IDllAccess> access;
  ASSERT_EQ(kOk, factory->CreateInstance(kClsidDllAccess, access.PutVoid()));
  ASSERT_TRUE(access);
  EXPECT_EQ(kOk, access->Open("log.so", DT_Plugins));
  EXPECT_NE(nullptr, access->GetSymbol("KVXCreateLogSystem"));
}

TEST_F(LogLibraryTest, LogSystemAnswersItsInterfacesOnly) {
  ComRef<ILogSystem> system = NewLogSystem();
  ASSERT_TRUE(system);
  ComRef<IUnknown> identity = QueryAs<IUnknown>(system.Get(), kIidUnknown);
  EXPECT_EQ(static_cast<IUnknown*>(system.Get()), identity.Get());
  for (const Iid* iid : {&kIidPlugin, &kIidLogPosition}) {
    ComRef<IUnknown> face = QueryAs<IUnknown>(system.Get(), *iid);
    ASSERT_TRUE(face) << IidName(*iid);
    // The COM identity rule: whichever face is asked, the query for IUnknown has to give the same
    // pointer.
    EXPECT_EQ(identity.Get(), QueryAs<IUnknown>(face.Get(), kIidUnknown).Get());
  }
  for (const Iid* iid : {&kIidLogWriter, &kIidBuffer}) {
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(kNoInterface, system->QueryInterface(*iid, &out)) << IidName(*iid);
    EXPECT_EQ(nullptr, out);
  }

  ComRef<IUnknown> source;
  ASSERT_EQ(kOk, system->GetWriterSource(source.Put()));
  EXPECT_TRUE(QueryAs<ILogWriter>(source.Get(), kIidLogWriter));
  EXPECT_FALSE(QueryAs<ILogPosition>(source.Get(), kIidLogPosition));
  EXPECT_EQ(kInvalidArg, system->GetWriterSource(nullptr));

  // These references have to go first, or the count below could not be 0. Detach gives up the
  // pointer without releasing it, so the result of the last Release can be read.
  identity.Reset();
  source.Reset();
  EXPECT_EQ(0u, system.Detach()->Release());
}

TEST_F(LogLibraryTest, AttachHostKeepsNoReferenceToTheHost) {
  ComRef<HostContext> context = HostContext::Create();
  ComRef<ILogSystem> system = NewLogSystem();
  ComRef<IPlugin> plugin = QueryAs<IPlugin>(system.Get(), kIidPlugin);
  ASSERT_TRUE(plugin);
  const int32_t before = context->ReferenceCount();
  EXPECT_EQ(kOk, plugin->AttachHost(context.Get()));
  EXPECT_EQ(before, context->ReferenceCount());
  const char* description = nullptr;
  uint32_t multiInstance = 0;
  uint32_t version = 0;
  EXPECT_EQ(kOk, plugin->DescribePlugin(&multiInstance, &description, nullptr, nullptr, &version));
  ASSERT_NE(nullptr, description);
  EXPECT_NE('\0', description[0]);
}

TEST_F(LogLibraryTest, WritesOneLinePerMessageToTheNamedFile) {
  // Has to come before NewLogSystem: the file is settled when the log system is made, as
  // SilentWithoutAFile shows.
  setenv(logsys::kLogFileVariable, logPath_.c_str(), 1);
  ComRef<ILogSystem> system = NewLogSystem();
  ComRef<ILogPosition> position = QueryAs<ILogPosition>(system.Get(), kIidLogPosition);
  ComRef<ILogWriter> writer = WriterOf(system.Get());
  ASSERT_TRUE(position);
  ASSERT_TRUE(writer);
  EXPECT_NE(0u, writer->IsEnabled());

  EXPECT_EQ(kOk, Write(writer.Get(), kCodeZrnd, "before any position"));
  // The position is set on the log system but shows in the writer's lines, and it stays until
  // changed: both later lines carry wma_format.cc:120, while the first has -:0.
  EXPECT_EQ(kOk, position->SetSourcePosition("wma_format.cc", 120));
  EXPECT_EQ(kOk, Write(writer.Get(), kCodeZrnd, "Reset()"));
  // The writer keeps its log system alive.
  system.Reset();
  position.Reset();
  // The code's bytes become four characters: 0x41 and 0x42 are A and B, while 0x0A and 0x01 are
  // not printable and turn into dots, giving "AB..". The inner newline becomes a space and the
  // last one is dropped, so the message stays on one line.
  EXPECT_EQ(kOk, Write(writer.Get(), 0x41420A01, "%u blocks\nqueued\n", 3u));

  EXPECT_EQ((std::vector<std::string>{
                "Norvane 2 ZRND -:0 before any position",
                "Norvane 2 ZRND wma_format.cc:120 Reset()",
                "Norvane 2 AB.. wma_format.cc:120 3 blocks queued",
            }),
            ReadLogLines(logPath_));
  EXPECT_EQ(0u, writer.Detach()->Release());
}

// Each line says when it was written: UTC to the millisecond, between the
// times read just before and just after the write.
TEST_F(LogLibraryTest, EachLineOpensWithTheTimeItWasWritten) {
  setenv(logsys::kLogFileVariable, logPath_.c_str(), 1);
  ComRef<ILogSystem> system = NewLogSystem();
  ComRef<ILogWriter> writer = WriterOf(system.Get());
  ASSERT_TRUE(writer);
  auto stampOf = [](std::time_t t) {
    char text[32];
    tm utc{};
    gmtime_r(&t, &utc);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return std::string(text);
  };
  // The library reads CLOCK_REALTIME; std::time may read a coarser clock
  // that is still in the second before for a few ms after it turns.
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec;
  };
  const std::string before = stampOf(now());
  EXPECT_EQ(kOk, Write(writer.Get(), kCodeZrnd, "Reset()"));
  const std::string after = stampOf(now());

  std::ifstream in(logPath_);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  ASSERT_TRUE(testing_support::HasLogStamp(line)) << line;
  const std::string seconds = line.substr(0, before.size());
  EXPECT_LE(before, seconds);
  EXPECT_GE(after, seconds);
  EXPECT_EQ("Norvane 2 ZRND -:0 Reset()", line.substr(testing_support::kLogStampLength));
  EXPECT_EQ(0u, writer.Detach()->Release());
}

TEST_F(LogLibraryTest, SilentWithoutAFile) {
  ComRef<ILogSystem> system = NewLogSystem();
  ComRef<ILogWriter> writer = WriterOf(system.Get());
  ASSERT_TRUE(writer);
  EXPECT_EQ(0u, writer->IsEnabled());
  // Without a file the message is dropped but the call still reports success, so a caller need not
  // ask IsEnabled first.
  EXPECT_EQ(kOk, Write(writer.Get(), kCodeZrnd, "Reset()"));
  // Naming a file later changes nothing for a log system already made.
  setenv(logsys::kLogFileVariable, logPath_.c_str(), 1);
  EXPECT_EQ(0u, writer->IsEnabled());
  EXPECT_EQ(kOk, Write(writer.Get(), kCodeZrnd, "Reset()"));
  EXPECT_TRUE(ReadLogLines(logPath_).empty());
}

TEST_F(LogLibraryTest, UnwritableFileFailsTheWrite) {
  const std::string path = ::testing::TempDir() + "no_such_dir/kvx.log";
  setenv(logsys::kLogFileVariable, path.c_str(), 1);
  ComRef<ILogSystem> system = NewLogSystem();
  ComRef<ILogWriter> writer = WriterOf(system.Get());
  ASSERT_TRUE(writer);
  // Making the log system succeeds even with this path; the missing directory shows up as a failed
  // write.
  EXPECT_EQ(kFail, Write(writer.Get(), kCodeZrnd, "Reset()"));
}

}  // namespace
}  // namespace host
}  // namespace kvx
