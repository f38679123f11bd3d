// dll_access_test.cc: opening libraries by type, the error codes and texts,
// the path table handed to opened libraries, and the signal mask around
// loading. Real loads use the small libraries in the build tree's lib/test/;
// the paths handed to the platform and the failures the loader rarely gives
// come from a scripted handle.
#include "plugin/dll/dll_access.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "plugin/dll/dll_access_paths.h"

namespace kvx {
namespace {

// Has to end with a slash, as file names are appended to it directly and a path-table test further
// down expects it to come back unchanged.
const std::string kLibDir = KVX_TEST_LIB_DIR;
const char kSetPathLib[] = "kvx_dll_setpath.so";
const char kPlainLib[] = "kvx_dll_plain.so";
const char kSigmaskLib[] = "kvx_dll_sigmask.so";

template <size_t N>
std::string Block(const char (&bytes)[N]) {
  return std::string(bytes, N);
}

// What the scripted handle does and what it was asked.
struct Script {
  uint32_t openResult = 0;
  uint32_t closeResult = 0;
  const char* errorText = "scripted loader error";
  std::string openedPath;
  int opens = 0;
};
// A handle factory takes no arguments and the DllAccess keeps the handle to itself, so tests reach
// it through this global. The handle reads it at each call, which lets a test open successfully
// and only then script a failing Close.
Script g_script;

class ScriptedHandle final : public LibraryHandle {
 public:
  uint32_t Open(const char* path) override {
    ++g_script.opens;
    g_script.openedPath = path;
    return g_script.openResult;
  }
  uint32_t Close() override { return g_script.closeResult; }
  // Null for every name, so a scripted library has no SetDLLAccessPath export and is handed no
  // path table.
  void* GetSymbol(const char*) override { return nullptr; }
  const char* GetErrorText() override { return g_script.errorText; }
};

std::unique_ptr<LibraryHandle> CreateScriptedHandle() { return std::make_unique<ScriptedHandle>(); }
std::unique_ptr<LibraryHandle> CreateNoHandle() { return nullptr; }

// True while the library at `path` is loaded in this process.
bool IsLoaded(const std::string& path) {
  // RTLD_NOLOAD never loads anything: it yields a handle only if the library is already resident.
  // That handle counts as a reference, so it must be closed again, or the library would stay
  // loaded and later unload checks would fail.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

template <class Fn>
Fn Symbol(DllAccess& dll, const char* name) {
  // A missing symbol comes back as a null function pointer, so callers assert on it before
  // calling. Nothing checks Fn against the library's real signature.
  return reinterpret_cast<Fn>(dll.GetSymbol(name));
}

// The process-wide path table is shared by every test in the binary: each
// test here starts from it empty and leaves it empty.
class DllAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetDllAccessPaths()->ClearForTesting();
    g_script = Script();
  }
  void TearDown() override { GetDllAccessPaths()->ClearForTesting(); }
  static void SetTable(const std::string& block) {
    ASSERT_EQ(kOk, GetDllAccessPaths()->ParseAccessPaths(block.data()));
  }
};

TEST_F(DllAccessTest, PathHandedToThePlatform) {
  struct Case {
    const char* what;
    std::string table;
    uint32_t type;
    const char* path;
  };
  // Each path is the directory of the type, if there is one, followed by the name. 0x10002 is cut
  // to 2, DT_Codecs. The DT_NotDef row has a matching entry in the table, yet Open passes the bare
  // name, although GetPathForType would return that directory.
  const Case kCases[] = {
      {"the type's directory", Block("DT_Codecs=/opt/codecs\0"), DT_Codecs, "/opt/codecs/wma9.so"},
      {"only the low 16 bits of the type", Block("DT_Codecs=/opt/codecs\0"), 0x10002,
       "/opt/codecs/wma9.so"},
      {"no directory for the type", Block("DT_Plugins=/opt/plugins\0"), DT_Codecs, "wma9.so"},
      {"empty table", Block(""), DT_Codecs, "wma9.so"},
      {"DT_NotDef never gets a directory", Block("DT_NotDef=/opt/x\0"), DT_NotDef, "wma9.so"},
      {"a type with no name", Block("DT_Codecs=/opt/codecs\0"), 8, "wma9.so"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    GetDllAccessPaths()->ClearForTesting();
    SetTable(c.table);
    DllAccess dll(CreateScriptedHandle);
    EXPECT_EQ(0u, dll.Open("wma9.so", c.type));
    EXPECT_EQ(c.path, g_script.openedPath);
    EXPECT_STREQ(c.path, dll.FileName());
    EXPECT_NE(0u, dll.IsOpen());
    EXPECT_EQ(0u, dll.ErrorCode());
  }
}

TEST_F(DllAccessTest, OpensFromTheTypesDirectory) {
  // The appended NUL ends the entry, and the terminator that data() guarantees after the string's
  // contents serves as the closing empty entry.
  SetTable("DT_Codecs=" + kLibDir + '\0');
  DllAccess dll;
  ASSERT_EQ(0u, dll.Open(kPlainLib, DT_Codecs)) << dll.ErrorText();
  EXPECT_NE(0u, dll.IsOpen());
  EXPECT_EQ(0u, dll.ErrorCode());  // no SetDLLAccessPath export is no error
  EXPECT_EQ(kLibDir + kPlainLib, dll.FileName());
  auto answer = Symbol<int (*)()>(dll, "TestLibAnswer");
  ASSERT_NE(nullptr, answer);
  EXPECT_EQ(42, answer());
}

TEST_F(DllAccessTest, BareNameIsLeftToTheLoaderAndMayFail) {
  DllAccess dll;
  // The table is empty, so dlopen gets a name without a slash and looks for it along the loader's
  // own search path, not in the test library directory.
  EXPECT_EQ(1u, dll.Open(kPlainLib, DT_Codecs));
  EXPECT_EQ(0u, dll.IsOpen());
  EXPECT_EQ(1u, dll.ErrorCode());
  ASSERT_NE(nullptr, dll.ErrorText());
  EXPECT_NE(nullptr, strstr(dll.ErrorText(), kPlainLib)) << dll.ErrorText();

  // Still closed and usable: the full path opens.
  EXPECT_EQ(0u, dll.Open((kLibDir + kPlainLib).c_str(), DT_NotDef)) << dll.ErrorText();
  EXPECT_NE(0u, dll.IsOpen());
  // The successful open has replaced the code 1 left by the failed one.
  EXPECT_EQ(0u, dll.ErrorCode());
}

// Every failure with its code and text. `platformText` rows expect the
// loader's own text, which names the file or symbol given.
TEST_F(DllAccessTest, ErrorCodesAndTexts) {
  const std::string plain = kLibDir + kPlainLib;
  struct Case {
    const char* what;
    DllAccess::HandleFactory factory;
    // GetSymbol returns a pointer, so its rows read the code from ErrorCode; Open and Close return
    // it themselves.
    std::function<uint32_t(DllAccess&)> act;  // returns the operation's code
    uint32_t code;
    std::string text;
    bool platformText;
  };
  const Case kCases[] = {
      {"Open with no name", CreateLibraryHandle,
       [](DllAccess& dll) { return dll.Open(nullptr, DT_Codecs); }, 1, "Invalid DLL name", false},
      {"Open when already open", CreateLibraryHandle,
       [&](DllAccess& dll) {
         // EXPECT rather than ASSERT, because a fatal assertion returns void and can't be used in
         // a lambda that returns a code.
         EXPECT_EQ(0u, dll.Open(plain.c_str(), DT_NotDef));
         return dll.Open(plain.c_str(), DT_NotDef);
       },
       1, "DLL already open", false},
      {"Open without a handle", CreateNoHandle,
       [](DllAccess& dll) { return dll.Open("x.so", DT_Codecs); }, 1, "Not enough memory", false},
      {"Open of a missing file", CreateLibraryHandle,
       [&](DllAccess& dll) { return dll.Open((kLibDir + "no_such_lib.so").c_str(), DT_NotDef); }, 1,
       "no_such_lib.so", true},
      {"GetSymbol before Open", CreateLibraryHandle,
       [](DllAccess& dll) {
         EXPECT_EQ(nullptr, dll.GetSymbol("TestLibAnswer"));
         return dll.ErrorCode();
       },
       2, "DLL not loaded", false},
      {"GetSymbol of a missing symbol", CreateLibraryHandle,
       [&](DllAccess& dll) {
         EXPECT_EQ(0u, dll.Open(plain.c_str(), DT_NotDef));
         EXPECT_EQ(nullptr, dll.GetSymbol("NoSuchSymbol"));
         return dll.ErrorCode();
       },
       2, "NoSuchSymbol", true},
      {"Close before Open", CreateLibraryHandle, [](DllAccess& dll) { return dll.Close(); }, 1,
       "DLL not loaded", false},
      {"Close refused by the platform", CreateScriptedHandle,
       [](DllAccess& dll) {
         EXPECT_EQ(0u, dll.Open("x.so", DT_NotDef));
         // Set after Open so that just the close fails. SetUp resets g_script between tests, not
         // between rows, so a scripted row added after this one would inherit the refusal.
         g_script.closeResult = 1;
         g_script.errorText = "unload refused";
         return dll.Close();
       },
       1, "unload refused", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    DllAccess dll(c.factory);
    EXPECT_EQ(c.code, c.act(dll));
    EXPECT_EQ(c.code, dll.ErrorCode());
    ASSERT_NE(nullptr, dll.ErrorText());
    if (c.platformText) {
      EXPECT_NE(nullptr, strstr(dll.ErrorText(), c.text.c_str())) << dll.ErrorText();
    } else {
      EXPECT_EQ(c.text, dll.ErrorText());
    }
  }
}

TEST_F(DllAccessTest, SecondOpenLeavesTheOpenLibraryAlone) {
  DllAccess dll;
  const std::string plain = kLibDir + kPlainLib;
  ASSERT_EQ(0u, dll.Open(plain.c_str(), DT_NotDef));
  EXPECT_EQ(1u, dll.Open((kLibDir + kSetPathLib).c_str(), DT_NotDef));
  EXPECT_NE(0u, dll.IsOpen());
  EXPECT_EQ(plain, dll.FileName());
  EXPECT_NE(nullptr, dll.GetSymbol("TestLibAnswer"));
  EXPECT_FALSE(IsLoaded(kLibDir + kSetPathLib));
}

TEST_F(DllAccessTest, FailedCloseStillLeavesItClosed) {
  DllAccess dll(CreateScriptedHandle);
  ASSERT_EQ(0u, dll.Open("x.so", DT_NotDef));
  g_script.closeResult = 1;
  EXPECT_EQ(1u, dll.Close());
  // The close counts as done although the platform refused it: the object drops its file name and
  // finds no symbols.
  EXPECT_EQ(0u, dll.IsOpen());
  EXPECT_STREQ("", dll.FileName());
  EXPECT_EQ(nullptr, dll.GetSymbol("anything"));
  // The failed GetSymbol overwrites the code 1 from the close with its own 2.
  EXPECT_EQ(2u, dll.ErrorCode());
  EXPECT_STREQ("DLL not loaded", dll.ErrorText());
}

TEST_F(DllAccessTest, CloseAndDestructionUnload) {
  const std::string plain = kLibDir + kPlainLib;
  {
    DllAccess dll;
    ASSERT_EQ(0u, dll.Open(plain.c_str(), DT_NotDef));
    EXPECT_TRUE(IsLoaded(plain));
    EXPECT_EQ(0u, dll.Close());
    EXPECT_STREQ("", dll.ErrorText());
    EXPECT_STREQ("", dll.FileName());
    // Holds only while nothing else in the process has this library open, since dlclose can unload
    // it only at the last reference.
    EXPECT_FALSE(IsLoaded(plain));
    ASSERT_EQ(0u, dll.Open(plain.c_str(), DT_NotDef));  // and it opens again
    EXPECT_TRUE(IsLoaded(plain));
  }
  // The reopened library was never closed explicitly, so its unloading is the destructor's work.
  EXPECT_FALSE(IsLoaded(plain));
}

// What the library's SetDLLAccessPath received when it was opened.
TEST_F(DllAccessTest, OpenedLibraryReceivesThePathTable) {
  struct Case {
    const char* what;
    std::string table;
    int calls;
    std::string received;
  };
  const Case kCases[] = {
      {"empty table: nothing", Block(""), 0, ""},
      {"one entry: 15 bytes", Block("DT_Codecs=/a\0"), 1, Block("DT_Codecs=/a/\0")},
      {"every entry in the table's order", Block("DT_Plugins=/p\0Custom=/c/\0DT_Codecs=/a\0"), 1,
       Block("DT_Plugins=/p/\0Custom=/c/\0DT_Codecs=/a/\0")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    GetDllAccessPaths()->ClearForTesting();
    SetTable(c.table);
    DllAccess dll;
    // Opened by full path as DT_NotDef, so the table plays no part in finding the library and is
    // only handed to it.
    ASSERT_EQ(0u, dll.Open((kLibDir + kSetPathLib).c_str(), DT_NotDef)) << dll.ErrorText();
    auto callCount = Symbol<int (*)()>(dll, "TestLibCallCount");
    auto lastBlock = Symbol<int (*)(char*, int)>(dll, "TestLibLastBlock");
    ASSERT_NE(nullptr, callCount);
    ASSERT_NE(nullptr, lastBlock);
    // The DllAccess is destroyed at the end of each row, which unloads the library, so its count
    // starts again and the third row expects 1, not 2.
    EXPECT_EQ(c.calls, callCount());
    if (c.calls > 0) {
      char bytes[256];
      int length = lastBlock(bytes, sizeof bytes);
      ASSERT_GT(length, 0);
      EXPECT_EQ(c.received, std::string(bytes, static_cast<size_t>(length)));
    }
  }
}

TEST_F(DllAccessTest, LibraryFoundThroughTheTableAlsoReceivesIt) {
  SetTable("DT_Codecs=" + kLibDir + '\0');
  DllAccess dll;
  ASSERT_EQ(0u, dll.Open(kSetPathLib, DT_Codecs)) << dll.ErrorText();
  // Larger than the 256 bytes used above, because the block contains the build directory, whose
  // length varies.
  char bytes[4096];
  auto lastBlock = Symbol<int (*)(char*, int)>(dll, "TestLibLastBlock");
  ASSERT_NE(nullptr, lastBlock);
  int length = lastBlock(bytes, sizeof bytes);
  ASSERT_GT(length, 0);
  // No slash is added, as kLibDir ends with one; the two NULs are the entry's own and the closing
  // one.
  EXPECT_EQ("DT_Codecs=" + kLibDir + '\0' + '\0', std::string(bytes, static_cast<size_t>(length)));
}

TEST_F(DllAccessTest, EverySignalBlockedWhileLoadingAndMaskRestored) {
  const std::string path = kLibDir + kSigmaskLib;
  ASSERT_FALSE(IsLoaded(path)) << "the constructor must run during this test's load";
  sigset_t before;
  sigset_t mine;
  sigemptyset(&mine);
  // A mask holding SIGUSR1 alone is neither empty nor full, so a load that left either of those
  // behind, and not the caller's own mask, would be noticed below.
  sigaddset(&mine, SIGUSR1);
  ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, &mine, &before));

  {
    DllAccess dll;
    uint32_t opened = dll.Open(path.c_str(), DT_NotDef);
    sigset_t after;
    // With a null new set pthread_sigmask ignores the first argument and only reports the current
    // mask.
    int readBack = pthread_sigmask(SIG_SETMASK, nullptr, &after);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);  // before any assertion can return
    ASSERT_EQ(0, readBack);
    ASSERT_EQ(0u, opened) << dll.ErrorText();

    auto wasFull = Symbol<int (*)()>(dll, "TestLibMaskWasFullDuringLoad");
    ASSERT_NE(nullptr, wasFull);
    EXPECT_EQ(1, wasFull());
    // NSIG is one more than the largest signal number, so the loop compares the whole mask and not
    // just SIGUSR1.
    for (int number = 1; number < NSIG; ++number) {
      EXPECT_EQ(sigismember(&mine, number), sigismember(&after, number)) << "signal " << number;
    }
  }
}

}  // namespace
}  // namespace kvx
