// plugin_module_test.cc: the built wmarender.so as a host sees it: its
// exports at version G2, the unload rule following the live renderers, the
// interface table and pointer identity of a renderer.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "contract/com_ref.h"
#include "contract/interfaces.h"

namespace kvx {
namespace {

// Tests the built plug-in across its binary boundary: the library is opened at run time and its
// entry points are looked up by name and version. The fixture's SetUp fills the handle and the
// function pointers, NewRenderer makes objects through them, and TearDown closes the library.
// Interface references are locals of the test bodies, so they are released before TearDown asks
// whether the library can go. That order matters, because a renderer's code and function tables
// live in the library being closed.
const std::string kPluginPath = std::string(KVX_BUILD_PLUGIN_DIR) + "wmarender.so";

// Loads the library afresh for each test and unloads it at the end, so
// load-time state never leaks from one test into the next.
class PluginModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves undefined symbols during this call, so a missing dependency fails here
    // with a dlerror text and not later, in the middle of a test.
    handle_ = dlopen(kPluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle_) << dlerror();
    create_ = reinterpret_cast<CreateInstanceFn>(dlvsym(handle_, "KVXCreateInstance", "G2"));
    canUnload_ = reinterpret_cast<CanUnloadFn>(dlvsym(handle_, "CanUnload2", "G2"));
    setPaths_ = reinterpret_cast<SetAccessPathFn>(dlvsym(handle_, "SetDLLAccessPath", "G2"));
    ASSERT_NE(nullptr, create_);
    ASSERT_NE(nullptr, canUnload_);
    ASSERT_NE(nullptr, setPaths_);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the handle is still null
    // here when the load failed.
    if (handle_ != nullptr) {
      EXPECT_EQ(kOk, canUnload_()) << "a renderer is still alive at the end of the test";
      EXPECT_EQ(0, dlclose(handle_));
    }
  }

  ComRef<IUnknown> NewRenderer() {
    ComRef<IUnknown> renderer;
    // A fatal ASSERT needs a function returning void, so a failed creation is only recorded here
    // and the caller may receive an empty reference.
    EXPECT_EQ(kOk, create_(renderer.Put()));
    return renderer;
  }

  void* handle_ = nullptr;
  CreateInstanceFn create_ = nullptr;
  CanUnloadFn canUnload_ = nullptr;
  SetAccessPathFn setPaths_ = nullptr;
};

// True when `name` resolves, through the plug-in's handle, to code inside
// the plug-in itself (dlsym also searches the libraries it depends on).
bool DefinedInPlugin(void* handle, const char* name) {
  void* address = dlsym(handle, name);
  Dl_info info{};
  // A name found nowhere counts as not defined here, as does an address that dladdr can't place in
  // a loaded object.
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
  return std::string(info.dli_fname).find("wmarender.so") != std::string::npos;
}

TEST_F(PluginModule, ExportsHaveNoUnversionedOrOtherNames) {
  // Only the three names exist, and only at G2.
  EXPECT_EQ(nullptr, dlvsym(handle_, "KVXCreateInstance", "G1"));
  EXPECT_TRUE(DefinedInPlugin(handle_, "KVXCreateInstance"));
  for (const char* hidden : {"_ZN3kvx7IidNameERKNS_3IidE",
                             "_ZN3kvx17GetDllAccessPathsEv", "_Znwm", "_Znwj", "__cxa_throw"}) {
    // A name may still resolve in a dependency: if dlsym finds __cxa_throw in the C++ runtime,
    // dladdr gives that library's path and the check holds.
    EXPECT_FALSE(DefinedInPlugin(handle_, hidden)) << hidden;
  }
}

TEST_F(PluginModule, CanUnloadFollowsLiveRenderers) {
  EXPECT_EQ(kOk, canUnload_());
  ComRef<IUnknown> first = NewRenderer();
  EXPECT_EQ(kFail, canUnload_());
  ComRef<IUnknown> second = NewRenderer();
  first.Reset();
  EXPECT_EQ(kFail, canUnload_()) << "one renderer still lives";
  // Detach hands the reference over, so the explicit Release is the only one and its returned
  // count can be checked; the emptied ComRef releases nothing later.
  EXPECT_EQ(0u, second.Detach()->Release()) << "the last Release destroys the renderer";
  EXPECT_EQ(kOk, canUnload_());
}

TEST_F(PluginModule, CreateInstanceWithoutOutParameterCreatesNothing) {
  EXPECT_EQ(kFail, create_(nullptr));
  EXPECT_EQ(kOk, canUnload_());
}

TEST_F(PluginModule, SetAccessPathAcceptsNullAndEmptyBlocks) {
  EXPECT_EQ(kOk, setPaths_(nullptr));
  EXPECT_EQ(kOk, setPaths_(""));
}

TEST_F(PluginModule, InterfaceTableAndIdentity) {
  ComRef<IUnknown> unknown = NewRenderer();
  ASSERT_TRUE(unknown);

  ComRef<IUnknown> plugin;
  ASSERT_EQ(kOk, unknown->QueryInterface(kIidPlugin, plugin.PutVoid()));
  // Both pointers are held as IUnknown exactly as QueryInterface returned them, so this compares
  // raw addresses with no cast adjusting either.
  EXPECT_EQ(unknown.Get(), plugin.Get()) << "IUnknown and IPlugin are the same pointer";

  const Iid* others[] = {&kIidRenderer, &kIidStatistics, &kIidInterruptSafety,
                         &kIidUnderflowNotification};
  ComRef<IUnknown> faces[4];
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(kOk, unknown->QueryInterface(*others[i], faces[i].PutVoid()));
    EXPECT_NE(unknown.Get(), faces[i].Get());
    // Each face is compared with the ones before it, which covers all six pairs of the four.
    for (int j = 0; j < i; ++j) EXPECT_NE(faces[j].Get(), faces[i].Get());
    ComRef<IUnknown> back;
    ASSERT_EQ(kOk, faces[i]->QueryInterface(kIidUnknown, back.PutVoid()));
    EXPECT_EQ(unknown.Get(), back.Get());
  }

  // What a renderer must refuse: the out-pointer is cleared.
  Iid lastByteDiffers = kIidRenderer;
  // Flipping one bit of the last byte leaves the other 15 equal, so a lookup that compares only
  // part of the identifier would wrongly accept it.
  lastByteDiffers.data4[7] ^= 1;
  const Iid* refusedIids[] = {&kIidValues, &kIidBuffer, &lastByteDiffers, &kIidMediaStreamAudio};
  for (const Iid* refused : refusedIids) {
    // Starts non-null so that the check below can tell a cleared pointer from an untouched one.
    void* junk = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(kNoInterface, unknown->QueryInterface(*refused, &junk));
    EXPECT_EQ(nullptr, junk);
  }
}

TEST_F(PluginModule, DescriptionsOfTheWmaRenderer) {
  ComRef<IUnknown> unknown = NewRenderer();
  ComRef<IPlugin> plugin = QueryAs<IPlugin>(unknown.Get(), kIidPlugin);
  ComRef<IRenderer> renderer = QueryAs<IRenderer>(unknown.Get(), kIidRenderer);
  ASSERT_TRUE(plugin && renderer);

  uint32_t multi = 0, version = 0;
  const char *description = nullptr, *legal = nullptr, *url = nullptr;
  ASSERT_EQ(kOk, plugin->DescribePlugin(&multi, &description, &legal, &url, &version));
  EXPECT_EQ(1u, multi);
  EXPECT_STREQ("Norvane Windows Media Audio Renderer Plugin", description);
  EXPECT_EQ(0xA000249Du, version);
  EXPECT_NE(nullptr, legal);
  EXPECT_NE(nullptr, url);

  const char* const* types = nullptr;
  uint32_t granularity = 0;
  ASSERT_EQ(kOk, renderer->DescribeRenderer(&types, &granularity));
  ASSERT_NE(nullptr, types);
  EXPECT_STREQ("audio/x-kv-wma", types[0]);
  EXPECT_EQ(nullptr, types[1]);
  EXPECT_EQ(100u, granularity);

  // Both start with values the call would not leave by chance: kind must change from 7 to 0, while
  // second must keep its value.
  uint32_t kind = 7, second = 0xC0FFEE;
  EXPECT_EQ(kOk, renderer->GetDisplayKind(&kind, &second));
  EXPECT_EQ(0u, kind);
  EXPECT_EQ(0xC0FFEEu, second) << "the second output is left as the caller set it";
}

TEST_F(PluginModule, CloseStreamTwiceIsHarmless) {
  ComRef<IUnknown> unknown = NewRenderer();
  ComRef<IRenderer> renderer = QueryAs<IRenderer>(unknown.Get(), kIidRenderer);
  ASSERT_TRUE(renderer);
  // No stream was opened, so even the first call covers closing with nothing to close.
  EXPECT_EQ(kOk, renderer->CloseStream());
  EXPECT_EQ(kOk, renderer->CloseStream());
}

}  // namespace
}  // namespace kvx
