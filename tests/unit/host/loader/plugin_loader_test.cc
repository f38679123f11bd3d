// plugin_loader_test.cc: the path block the loader builds, and loading,
// creating, refusing to unload while in use and unloading a stand-in
// plug-in (tests/support/host_libs).
#include "host/loader/plugin_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "contract/com_ref.h"

namespace kvx {
namespace host {
namespace {

const std::string kFakePlugin = std::string(KVX_TEST_LIB_DIR) + "kvx_host_fake_plugin.so";
const std::string kFakePluginG1 = std::string(KVX_TEST_LIB_DIR) + "kvx_host_fake_plugin_g1.so";

TEST(PathBlock, BytesAreEntriesWithTheirNulThenOneMore) {
  using namespace std::string_literals;
  struct Case {
    AccessPaths paths;
    std::string bytes;
  };
  const Case kCases[] = {
      {{}, "\0"s},
      {{{"DT_Plugins", "/a/plugins/"}}, "DT_Plugins=/a/plugins/\0\0"s},
      {{{"DT_Plugins", "/p/"}, {"DT_Codecs", "/c/"}}, "DT_Plugins=/p/\0DT_Codecs=/c/\0\0"s},
      {{{"DT_Common", ""}}, "DT_Common=\0\0"s},  // an empty directory is still an entry
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.paths.size() << " entries");
    std::string block;
    ASSERT_EQ(kOk, BuildPathBlock(c.paths, &block));
    EXPECT_EQ(c.bytes, block);
  }
}

TEST(PathBlock, EntriesThatCannotBeReadBackAreRefused) {
  using namespace std::string_literals;
  const AccessPaths kBad[] = {
      {{"", "/p/"}},             // an empty name would end the block
      {{"DT=Plugins", "/p/"}},   // '=' inside the name
      {{"DT_Plugins", "/p\0q/"s}},
  };
  for (const AccessPaths& paths : kBad) {
    std::string block = "untouched";
    EXPECT_EQ(kInvalidArg, BuildPathBlock(paths, &block));
    EXPECT_EQ("untouched", block);
  }
}

TEST(PathBlock, DefaultsAreTheBuildTreeDirectories) {
  AccessPaths paths = DefaultAccessPaths();
  ASSERT_EQ(2u, paths.size());
  EXPECT_EQ("DT_Plugins", paths[0].first);
  EXPECT_EQ("DT_Codecs", paths[1].first);
  for (const auto& entry : paths) EXPECT_EQ('/', entry.second.back());
  EXPECT_EQ(paths[0].second + "wmarender.so", DefaultPluginPath());
}

TEST(PluginLoader, HandsTheBlockToTheLibraryAndUnloadsOnlyWhenAllowed) {
  using namespace std::string_literals;
  PluginLoader loader;
  ASSERT_EQ(kOk, loader.Load(kFakePlugin)) << loader.error();
  EXPECT_EQ(kWrongState, loader.Load(kFakePlugin)) << "one library per loader";

  ASSERT_EQ(kOk, loader.SetAccessPaths({{"DT_Plugins", "/p/"}, {"DT_Codecs", "/c/"}}));
  // Read back what the library received, through its own test export.
  void* handle = dlopen(kFakePlugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, handle);
  auto lastBlock = reinterpret_cast<int (*)(const char**)>(dlsym(handle, "FakePluginLastBlock"));
  ASSERT_NE(nullptr, lastBlock);
  const char* bytes = nullptr;
  int length = lastBlock(&bytes);
  EXPECT_EQ("DT_Plugins=/p/\0DT_Codecs=/c/\0\0"s, std::string(bytes, length));
  dlclose(handle);  // our own extra handle; the loader's keeps the library

  IUnknown* object = nullptr;
  ASSERT_EQ(kOk, loader.CreateInstance(&object));
  ASSERT_NE(nullptr, object);
  EXPECT_NE(kOk, loader.CanUnload());
  EXPECT_EQ(kWrongState, loader.Unload()) << "an object is alive";
  EXPECT_TRUE(loader.loaded());
  EXPECT_NE(std::string::npos, loader.error().find("in use")) << loader.error();
  // The stand-in's objects are plain C, laid out as the host expects but
  // without the type information of a C++ object: release through the
  // table's third slot as a plain call.
  using ReleaseFn = uint32_t (*)(void* self);
  const ReleaseFn* table = *reinterpret_cast<const ReleaseFn* const*>(object);
  EXPECT_EQ(0u, table[2](object));
  EXPECT_EQ(kOk, loader.CanUnload());
  EXPECT_EQ(kOk, loader.Unload());
  EXPECT_FALSE(loader.loaded());
  EXPECT_EQ(kWrongState, loader.CreateInstance(&object));
}

TEST(PluginLoader, RefusesWhatItCannotLoad) {
  struct Case {
    std::string path;
    Result expected;
    const char* named;  // a word the error must contain
  };
  const Case kCases[] = {
      {std::string(KVX_TEST_LIB_DIR) + "no_such_plugin.so", kFail, "no_such_plugin.so"},
      // The entry points exist, but at version G1: not the ones a host takes.
      {kFakePluginG1, kMissingComponent, "KVXCreateInstance@G2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    PluginLoader loader;
    EXPECT_EQ(c.expected, loader.Load(c.path));
    EXPECT_FALSE(loader.loaded());
    EXPECT_NE(std::string::npos, loader.error().find(c.named)) << loader.error();
  }
}

}  // namespace
}  // namespace host
}  // namespace kvx
