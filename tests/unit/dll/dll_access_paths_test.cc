// dll_access_paths_test.cc: reading the host's path text into the table and
// writing the table back out for the libraries the plug-in opens.
#include "plugin/dll/dll_access_paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin/dll/library_type.h"

namespace kvx {
namespace {

// A path text from a C++ string literal that spells out its NULs; the final
// NUL of the block is the literal's own terminator.
template <size_t N>
std::string Block(const char (&bytes)[N]) {
  // Passing N keeps the inner NULs, where building from the pointer alone would stop at the first
  // one. Block("DT_Codecs=/a\0") gives 14 bytes: 12 characters, the entry's NUL and the closing
  // one.
  return std::string(bytes, N);
}

// What the setter handed to PassPathsTo saw, byte for byte.
struct Received {
  int calls = 0;
  std::string bytes;
};
// PassPathsTo takes a plain function with no context argument, so what the setter saw has to go
// through a global; SetUp resets it before each fixture test.
Received g_received;

Result RecordingSetter(const char* block) {
  ++g_received.calls;
  // Steps from entry to entry, each a string with its NUL, until an empty entry ends the block.
  // For the single entry DT_Codecs=/a/ the first step is 13 + 1, so length stops at 14, on the
  // closing NUL.
  size_t length = 0;
  while (block[length] != '\0') length += strlen(block + length) + 1;
  g_received.bytes.assign(block, length + 1);
  return kFail;  // a failing setter must not make PassPathsTo fail
}

class DllAccessPathsTest : public ::testing::Test {
 protected:
  void SetUp() override { g_received = Received(); }
  // ASSERT_EQ returns only from this helper, so a test whose block is refused records the failure
  // and still runs on.
  void Parse(const std::string& block) { ASSERT_EQ(kOk, paths_.ParseAccessPaths(block.data())); }
  std::string PathOf(const char* name) const {
    const char* path = paths_.GetPath(name);
    return path != nullptr ? path : "(none)";
  }

  DllAccessPaths paths_;
};

TEST_F(DllAccessPathsTest, ReadsEntries) {
  struct Case {
    const char* what;
    std::string block;
    const char* name;
    const char* path;  // "(none)" when absent
  };
  const Case kCases[] = {
      {"adds the final slash", Block("DT_Codecs=/a\0"), "DT_Codecs", "/a/"},
      {"keeps a final slash", Block("DT_Codecs=/a/\0"), "DT_Codecs", "/a/"},
      {"keeps two final slashes", Block("DT_Codecs=/a//\0"), "DT_Codecs", "/a//"},
      {"empty directory changes nothing", Block("DT_Codecs=/a\0DT_Codecs=\0"), "DT_Codecs", "/a/"},
      {"later entry replaces", Block("DT_Codecs=/a\0DT_Codecs=/b\0"), "DT_Codecs", "/b/"},
      {"names are case-sensitive", Block("DT_Codecs=/a\0dt_codecs=/b\0"), "DT_Codecs", "/a/"},
      {"lower-case name is its own key", Block("DT_Codecs=/a\0dt_codecs=/b\0"), "dt_codecs", "/b/"},
      {"entry without = is skipped", Block("junk\0DT_Codecs=/a\0"), "DT_Codecs", "/a/"},
      {"directory keeps further =", Block("DT_Codecs=/a=b\0"), "DT_Codecs", "/a=b/"},
      {"any name is stored", Block("Custom=/c\0"), "Custom", "/c/"},
      {"empty name is stored", Block("=/e\0"), "", "/e/"},
      {"nothing after the empty entry", Block("DT_Codecs=/a\0\0DT_Plugins=/p\0"), "DT_Plugins",
       "(none)"},
      {"empty block", Block(""), "DT_Codecs", "(none)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each row starts with an empty table; otherwise the /a/ left by the row before "empty block"
    // could still be there when that row expects no path.
    paths_.ClearForTesting();
    Parse(c.block);
    EXPECT_EQ(c.path, PathOf(c.name));
  }
}

TEST_F(DllAccessPathsTest, NullBlockLeavesTableAlone) {
  Parse(Block("DT_Codecs=/a\0"));
  EXPECT_EQ(kOk, paths_.ParseAccessPaths(nullptr));
  EXPECT_EQ("/a/", PathOf("DT_Codecs"));
}

TEST_F(DllAccessPathsTest, PathForTypeUsesLow16BitsAndTypeNames) {
  // DT_Common gets no entry, so its null comes from the table, while 8 and 0xFFFF lie beyond the
  // eight type names. 0x10002 keeps only its low 16 bits, 2, and so finds the DT_Codecs path.
  Parse(Block("DT_NotDef=/none\0DT_Plugins=/p\0DT_Codecs=/c\0DT_QTPPlugins=/q\0"));
  struct Case {
    uint32_t type;
    const char* path;
  };
  const Case kCases[] = {
      {DT_NotDef, "/none/"},  {DT_Plugins, "/p/"}, {DT_Codecs, "/c/"},
      {DT_QTPPlugins, "/q/"}, {DT_Common, nullptr}, {8, nullptr},
      {0xFFFF, nullptr},      {0x10002, "/c/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type);
    const char* path = paths_.GetPathForType(c.type);
    if (c.path == nullptr) {
      EXPECT_EQ(nullptr, path);
    } else {
      EXPECT_STREQ(c.path, path);
    }
  }
}

TEST_F(DllAccessPathsTest, TypeNames) {
  // Indexed by type number up to kLibraryTypeCount, so a new type needs its name added here at the
  // same position.
  const char* const kExpected[] = {"DT_NotDef", "DT_Plugins",   "DT_Codecs",   "DT_EncSDK",
                                   "DT_Common", "DT_Update_OB", "DT_Objbrokr", "DT_QTPPlugins"};
  for (uint16_t type = 0; type < kLibraryTypeCount; ++type) {
    EXPECT_STREQ(kExpected[type], LibraryTypeNames[type]);
  }
}

TEST_F(DllAccessPathsTest, PassesNothingFromAnEmptyTable) {
  EXPECT_EQ(kOk, paths_.PassPathsTo(RecordingSetter));
  EXPECT_EQ(0, g_received.calls);
}

TEST_F(DllAccessPathsTest, PassesSingleEntryAsFifteenBytes) {
  Parse(Block("DT_Codecs=/a\0"));
  EXPECT_EQ(kOk, paths_.PassPathsTo(RecordingSetter));
  EXPECT_EQ(1, g_received.calls);
  EXPECT_EQ(Block("DT_Codecs=/a/\0"), g_received.bytes);
  EXPECT_EQ(15u, g_received.bytes.size());
}

TEST_F(DllAccessPathsTest, PassedTextReadsBackAsTheSameTable) {
  Parse(Block("DT_Codecs=/opt/lib/codecs\0DT_Plugins=/opt/lib/plugins/\0Custom=/x=y\0=/e\0"));
  ASSERT_EQ(kOk, paths_.PassPathsTo(RecordingSetter));
  // Entries come out in the order they were read. DT_Codecs, Custom and the empty name gain a
  // slash; the plug-ins path already ended with one.
  EXPECT_EQ(Block("DT_Codecs=/opt/lib/codecs/\0DT_Plugins=/opt/lib/plugins/\0Custom=/x=y/\0=/e/\0"),
            g_received.bytes);

  DllAccessPaths copy;
  ASSERT_EQ(kOk, copy.ParseAccessPaths(g_received.bytes.data()));
  for (const char* name : {"DT_Codecs", "DT_Plugins", "Custom", ""}) {
    EXPECT_STREQ(paths_.GetPath(name), copy.GetPath(name)) << name;
  }
}

TEST_F(DllAccessPathsTest, NoSetterIsRefused) {
  Parse(Block("DT_Codecs=/a\0"));
  // With an entry in the table there is something to pass, so the kFail comes from the null setter
  // and not from an empty table, which gives kOk without a call.
  EXPECT_EQ(kFail, paths_.PassPathsTo(nullptr));
}

TEST(DllAccessPathsGlobal, OneEmptyTableForTheProcess) {
  DllAccessPaths* paths = GetDllAccessPaths();
  ASSERT_NE(nullptr, paths);
  EXPECT_EQ(paths, GetDllAccessPaths());
  // Holds only if no earlier test in the binary left entries in the shared table, so a test that
  // fills it has to clear it again, as this one does at its end.
  EXPECT_EQ(nullptr, paths->GetPathForType(DT_Codecs));
  ASSERT_EQ(kOk, paths->ParseAccessPaths(Block("DT_Codecs=/g\0").data()));
  EXPECT_STREQ("/g/", GetDllAccessPaths()->GetPathForType(DT_Codecs));
  paths->ClearForTesting();
  EXPECT_EQ(nullptr, paths->GetPathForType(DT_Codecs));
}

}  // namespace
}  // namespace kvx
