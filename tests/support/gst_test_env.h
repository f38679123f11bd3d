// gst_test_env.h: GStreamer for a test process, kept inside a temporary
// directory: the registry, HOME and the cache live there, so a test run
// writes nothing outside the tree's temporary space, and the directory is
// removed at the end. The element kvxwmadec is registered in the process
// from its static library.
//
//   GstTestEnvironment(GstPlugins::kNone)    only the element (GstHarness tests)
//   GstTestEnvironment(GstPlugins::kSystem)  the system's plugins too (asfdemux)
//
// Install one with ::testing::AddGlobalTestEnvironment before RUN_ALL_TESTS.
#ifndef KVX_TESTS_SUPPORT_GST_TEST_ENV_H_
#define KVX_TESTS_SUPPORT_GST_TEST_ENV_H_

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "gst/kvx_wma_dec.h"

namespace kvx {
namespace testing {

enum class GstPlugins { kNone, kSystem };

class GstTestEnvironment : public ::testing::Environment {
 public:
  explicit GstTestEnvironment(GstPlugins plugins) : plugins_(plugins) {}

  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kvx-gst-XXXXXX";
    char* made = mkdtemp(pattern.data());
    ASSERT_NE(nullptr, made) << "cannot make a temporary directory";
    dir_ = made;
    setenv("GST_REGISTRY", (dir_ + "/registry.bin").c_str(), 1);
    setenv("GST_REGISTRY_1_0", (dir_ + "/registry.bin").c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
    setenv("GST_PLUGIN_PATH", "", 1);
    setenv("GST_PLUGIN_PATH_1_0", "", 1);
    if (plugins_ == GstPlugins::kNone) {
      // No plugin directory at all: the element is all the process needs.
      setenv("GST_PLUGIN_SYSTEM_PATH_1_0", dir_.c_str(), 1);
    }
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(kvx_wma_dec_register(nullptr));
  }

  void TearDown() override {
    if (dir_.empty()) return;
    const std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(command.c_str()));
  }

 private:
  const GstPlugins plugins_;
  std::string dir_;
};

}  // namespace testing
}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_GST_TEST_ENV_H_
