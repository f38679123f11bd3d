// log_test.cc: the plug-in's log set-up and messages, through the real log
// library of the build tree and through a scripted one that fails at each
// step of the set-up.
#include "plugin/support/log.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "contract/interface_table.h"
#include "contract/ref_count.h"
#include "host/com/interface_table.h"
#include "host/logsys/log_system.h"
#include "host/objects/dll_access_object.h"
#include "host/objects/host_context.h"
#include "tests/support/host_census.h"
#include "tests/support/log_lines.h"

namespace kvx {
namespace {

using host::HostContext;

constexpr uint32_t kCodeZrnd = 0x5A524E44;
static_assert(FourCharCode("ZRND") == kCodeZrnd, "first character in the top byte");

using testing_support::ReadLogLines;

// ---------------------------------------------------------------------------
// A scripted log library: the library-access object hands out a function of
// this test as the entry point, and the log system it makes answers as the
// script says. Every call is recorded.

struct LogScript {
  bool opens = true;            // IsOpen after Open
  bool hasEntryPoint = true;    // GetSymbol finds KVXCreateLogSystem
  Result create = kOk;          // the entry point's result
  Result plugin = kOk;          // QueryInterface for IPlugin (a success other than 0 included)
  bool position = true;         // answers ILogPosition
  Result writerSource = kOk;    // GetWriterSource's result
  bool givesSource = true;      // GetWriterSource hands out an object
  bool sourceIsWriter = true;   // that object answers ILogWriter
  uint32_t enabled = 1;         // IsEnabled
};

struct LogRecord {
  int opens = 0;
  std::string openedName;
  uint32_t openedType = 0;
  int creates = 0;
  int attaches = 0;
  IUnknown* attachedContext = nullptr;
  int writerSources = 0;
  std::vector<std::string> positions;  // "file:line"
  std::vector<std::string> messages;   // "category level code reserved text"
  int liveLogObjects = 0;              // scripted log objects not yet destroyed
};

LogScript script;
LogRecord record;

class ScriptedWriter final : public RefCounted<ILogWriter> {
 public:
  ScriptedWriter() { ++record.liveLogObjects; }
  // ILogWriter is withheld when the script says the writer source is not a
  // writer; IUnknown is always answered.
  Result QueryInterface(const Iid& iid, void** out) override {
    const InterfaceEntry table[] = {
        {&kIidUnknown, AsUnknown<ILogWriter>(this)},
        {&kIidLogWriter, AsUnknown<ILogWriter>(this), script.sourceIsWriter},
    };
    return FindInterface(table, iid, out);
  }
  Result WriteMessage(const char* category, uint32_t level, uint32_t code, int32_t reserved,
                      const char* format, va_list args) override {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    char line[512];
    std::snprintf(line, sizeof line, "%s %u %08X %d %s", category, level, code, reserved, text);
    record.messages.push_back(line);
    return kOk;
  }
  uint32_t IsEnabled() override { return script.enabled; }

 private:
  ~ScriptedWriter() override { --record.liveLogObjects; }
};

class ScriptedLogSystem final : public RefCounted<ILogSystem, IPlugin, ILogPosition> {
 public:
  ScriptedLogSystem() { ++record.liveLogObjects; }
  // IPlugin is withheld when the script's answer for it is a failure, and
  // ILogPosition when the script says so.
  Result QueryInterface(const Iid& iid, void** out) override {
    const bool offersPlugin = Succeeded(script.plugin);
    const InterfaceEntry table[] = {
        {&kIidUnknown, AsUnknown<ILogSystem>(this)},
        {&kIidPlugin, AsUnknown<IPlugin>(this), offersPlugin},
        {&kIidLogPosition, AsUnknown<ILogPosition>(this), script.position},
    };
    Result rc = FindInterface(table, iid, out);
    // Deliberately odd: the script may answer IPlugin with a success code
    // other than kOk (the pointer handed out all the same), to show that the
    // plug-in attaches the host only on a plain kOk.
    if (rc == kOk && IidEquals(iid, kIidPlugin)) return script.plugin;
    return rc;
  }
  Result Reserved1() override { return kNotImplemented; }
  Result Reserved2() override { return kNotImplemented; }
  Result GetWriterSource(IUnknown** source) override {
    ++record.writerSources;
    *source = nullptr;
    if (Failed(script.writerSource)) return script.writerSource;
    if (script.givesSource) {
      auto* writer = new ScriptedWriter();
      *source = writer;
      writer->AddRef();
    }
    return kOk;
  }
  Result DescribePlugin(uint32_t*, const char**, const char**, const char**, uint32_t*) override {
    return kOk;
  }
  Result AttachHost(IUnknown* context) override {
    ++record.attaches;
    record.attachedContext = context;
    return kOk;
  }
  Result Reserved3() override { return kNotImplemented; }
  Result Reserved4() override { return kNotImplemented; }
  Result Reserved5() override { return kNotImplemented; }
  Result SetSourcePosition(const char* file, uint32_t line) override {
    record.positions.push_back(std::string(file) + ":" + std::to_string(line));
    return kOk;
  }

 private:
  ~ScriptedLogSystem() override { --record.liveLogObjects; }
};

Result ScriptedCreateLogSystem(IUnknown** out) {
  ++record.creates;
  if (Failed(script.create)) return script.create;
  auto* system = new ScriptedLogSystem();
  return system->QueryInterface(kIidUnknown, reinterpret_cast<void**>(out));
}

// The host's library-access object for the scripted library; a host object,
// so the census sees whether the plug-in gave it back.
class ScriptedDllAccess final : public host::HostObject<IDllAccess> {
 public:
  ScriptedDllAccess() : HostObject("ScriptedDllAccess") {}
  Result QueryInterface(const Iid& iid, void** out) override {
    const host::InterfaceRow rows[] = {
        {&kIidUnknown, host::Row<IDllAccess>(this)},
        {&kClsidDllAccess, host::Row<IDllAccess>(this)},
    };
    return host::AnswerQuery("ScriptedDllAccess", rows, iid, out);
  }
  Result Open(const char* fileName, uint32_t libraryType) override {
    ++record.opens;
    record.openedName = fileName;
    record.openedType = libraryType;
    open_ = script.opens;
    return open_ ? kOk : kFail;
  }
  Result Reserved2() override { return kNotImplemented; }
  void* GetSymbol(const char* name) override {
    if (!open_ || !script.hasEntryPoint || std::string(name) != "KVXCreateLogSystem") {
      return nullptr;
    }
    return reinterpret_cast<void*>(&ScriptedCreateLogSystem);
  }
  Result Reserved4() override { return kNotImplemented; }
  Result Reserved5() override { return kNotImplemented; }
  Result Reserved6() override { return kNotImplemented; }
  Result Reserved7() override { return kNotImplemented; }
  uint32_t IsOpen() override { return open_ ? 1 : 0; }

 private:
  ~ScriptedDllAccess() override = default;
  bool open_ = false;
};

// Each test starts and ends with an empty log state; what the log state kept
// is released before the census is checked.
class LogTest : public host::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ResetLogStateForTesting();
    script = LogScript();
    record = LogRecord();
    unsetenv(logsys::kLogFileVariable);
    logPath_ = ::testing::TempDir() + "kvx_log_test.log";
    std::remove(logPath_.c_str());
  }
  void TearDown() override {
    ResetLogStateForTesting();
    EXPECT_EQ(0, record.liveLogObjects);
    unsetenv(logsys::kLogFileVariable);
    std::remove(logPath_.c_str());
    HostTest::TearDown();
  }

  // A host context whose factory makes the scripted library-access object.
  static ComRef<HostContext> ScriptedContext() {
    ComRef<HostContext> context = HostContext::Create();
    context->factory().Register(kClsidDllAccess, [](void** out) {
      ComRef<ScriptedDllAccess> access = ComRef<ScriptedDllAccess>::Retain(new ScriptedDllAccess());
      return access->QueryInterface(kClsidDllAccess, out);
    });
    return context;
  }
  // A host context whose factory makes the host's real library-access object.
  static ComRef<HostContext> RealContext(
      const host::LibraryDirectories& directories = host::LibraryDirectories::BuildTree()) {
    ComRef<HostContext> context = HostContext::Create();
    host::RegisterDllAccessClass(context->factory(), directories);
    return context;
  }

  std::string logPath_;
};

TEST_F(LogTest, RealLibraryWritesToTheNamedFile) {
  setenv(logsys::kLogFileVariable, logPath_.c_str(), 1);
  ComRef<HostContext> context = RealContext();
  InitLogSystem(context.Get());
  LogSourcePosition("wma_format.cc", 214);
  LogMessage(FourCharCode("ZRND"), "Reset()");
  LogMessage(kCodeZrnd, "%u packets, %s", 3u, "lost");

  // Set up once: a later stream header changes nothing.
  const host::Census census = host::CurrentCensus();
  InitLogSystem(context.Get());
  EXPECT_TRUE(host::CensusIs(census));

  EXPECT_EQ((std::vector<std::string>{
                "Norvane 2 ZRND wma_format.cc:214 Reset()",
                "Norvane 2 ZRND wma_format.cc:214 3 packets, lost",
            }),
            ReadLogLines(logPath_));
}

TEST_F(LogTest, WithoutTheLibraryLoggingIsOffAndTheNextCallRetries) {
  setenv(logsys::kLogFileVariable, logPath_.c_str(), 1);
  host::LibraryDirectories elsewhere;
  elsewhere.Set(DT_Plugins, ::testing::TempDir() + "kvx_no_plugins_here/");
  {
    ComRef<HostContext> context = RealContext(elsewhere);
    InitLogSystem(context.Get());
  }
  LogSourcePosition("wma_format.cc", 1);
  LogMessage(kCodeZrnd, "lost");

  ComRef<HostContext> context = RealContext();
  InitLogSystem(context.Get());
  LogSourcePosition("wma_format.cc", 2);
  LogMessage(kCodeZrnd, "kept");
  EXPECT_EQ(std::vector<std::string>{"Norvane 2 ZRND wma_format.cc:2 kept"}, ReadLogLines(logPath_));
}

TEST_F(LogTest, ContextWithoutFactoryThenOneWith) {
  InitLogSystem(nullptr);
  ComRef<HostContext> withoutFactory = HostContext::Create(host::HostFeatures{false, true, true});
  InitLogSystem(withoutFactory.Get());
  LogMessage(kCodeZrnd, "not yet");
  EXPECT_EQ(0, record.opens);

  ComRef<HostContext> context = ScriptedContext();
  InitLogSystem(context.Get());
  LogSourcePosition("wma_format.cc", 9);
  LogMessage(kCodeZrnd, "Reset()");
  EXPECT_EQ(1, record.opens);
  EXPECT_EQ("log.so", record.openedName);
  EXPECT_EQ(static_cast<uint32_t>(DT_Plugins), record.openedType);
  EXPECT_EQ(1, record.attaches);
  EXPECT_EQ(static_cast<IUnknown*>(context.Get()), record.attachedContext);
  EXPECT_EQ(std::vector<std::string>{"wma_format.cc:9"}, record.positions);
  EXPECT_EQ(std::vector<std::string>{"Norvane 2 5A524E44 -1 Reset()"}, record.messages);
}

TEST_F(LogTest, FactoryWithoutTheLibraryAccessClassIsRetried) {
  ComRef<HostContext> context = ScriptedContext();
  context->factory().FailNthCreateInstance(1, kFail, kClsidDllAccess);
  InitLogSystem(context.Get());
  EXPECT_EQ(0, record.opens);
  InitLogSystem(context.Get());
  EXPECT_EQ(1, record.opens);
  EXPECT_EQ(1, record.creates);
}

// Where the scripted set-up breaks, what logging still does, and whether the
// next stream header tries again.
struct SetUpCase {
  const char* what;
  LogScript script;
  bool retried;           // a second InitLogSystem opens the library again
  int attaches;
  size_t positions;       // SetSourcePosition calls that arrived
  size_t messages;        // WriteMessage calls that arrived
  int writerSources;      // GetWriterSource calls
};

TEST_F(LogTest, EachSetUpStepFailsSoftly) {
  auto with = [](void (*change)(LogScript&)) {
    LogScript s;
    change(s);
    return s;
  };
  const SetUpCase kCases[] = {
      {"library does not open", with([](LogScript& s) { s.opens = false; }), true, 0, 0, 0, 0},
      {"no entry point", with([](LogScript& s) { s.hasEntryPoint = false; }), true, 0, 0, 0, 0},
      {"entry point fails", with([](LogScript& s) { s.create = kFail; }), true, 0, 0, 0, 0},
      {"no IPlugin: not attached, logging works", with([](LogScript& s) { s.plugin = kNoInterface; }),
       false, 0, 1, 1, 1},
      {"IPlugin with a success other than 0 is not attached",
       with([](LogScript& s) { s.plugin = 1; }), false, 0, 1, 1, 1},
      {"no position: nothing more is asked", with([](LogScript& s) { s.position = false; }), false,
       1, 0, 0, 0},
      {"writer source fails", with([](LogScript& s) { s.writerSource = kFail; }), false, 1, 1, 0, 1},
      {"writer source gives nothing", with([](LogScript& s) { s.givesSource = false; }), false, 1,
       1, 0, 1},
      {"writer source is no writer", with([](LogScript& s) { s.sourceIsWriter = false; }), false, 1,
       1, 0, 1},
      {"writer not enabled: positions still go", with([](LogScript& s) { s.enabled = 0; }), false,
       1, 1, 0, 1},
      {"everything present", LogScript(), false, 1, 1, 1, 1},
  };
  for (const SetUpCase& c : kCases) {
    SCOPED_TRACE(c.what);
    ResetLogStateForTesting();
    script = c.script;
    record = LogRecord();
    {
      ComRef<HostContext> context = ScriptedContext();
      InitLogSystem(context.Get());
      LogSourcePosition("wma_format.cc", 5);
      LogMessage(kCodeZrnd, "Reset()");
      InitLogSystem(context.Get());
    }
    EXPECT_EQ(c.retried ? 2 : 1, record.opens);
    EXPECT_EQ(c.attaches, record.attaches);
    EXPECT_EQ(c.positions, record.positions.size());
    EXPECT_EQ(c.messages, record.messages.size());
    EXPECT_EQ(c.writerSources, record.writerSources);
    ResetLogStateForTesting();
    EXPECT_EQ(0, record.liveLogObjects);
  }
}

}  // namespace
}  // namespace kvx
