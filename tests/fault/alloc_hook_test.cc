// alloc_hook_test.cc: the allocation hook tells the plug-in's allocations
// from the host's and fails exactly the k-th of the plug-in's, so that a
// sweep over it means something.
#include <gtest/gtest.h>

#include <new>

#include "host/objects/values.h"
#include "plugin/support/byte_buffer.h"
#include "tests/fault/alloc_hook.h"

namespace kvx {
namespace alloc_probe {
// Not inlined, so that it is a frame of its own above operator new.
[[gnu::noinline]] int* PlainNew() { return new int(7); }
}  // namespace alloc_probe

namespace fault {
namespace {

TEST(AllocationHook, CountsAndFailsThePluginsAllocationsOnly) {
  ASSERT_TRUE(AllocationHookReady());

  // A host property set allocates, but not in the plug-in's code.
  StartCounting(1);
  ComRef<host::Values> values = host::Values::Create();
  values->SetUInt32("Delay", 5);
  AllocationCount count = StopCounting();
  EXPECT_TRUE(values);
  EXPECT_EQ(0u, count.pluginAllocations);
  EXPECT_FALSE(count.injected);

  // The plug-in's byte buffer is one allocation; the second of three fails.
  StartCounting(2);
  ComRef<IBuffer> first = ByteBuffer::Create();
  ComRef<IBuffer> second = ByteBuffer::Create();
  ComRef<IBuffer> third = ByteBuffer::Create();
  count = StopCounting();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second) << "the second allocation did not fail";
  EXPECT_TRUE(third);
  EXPECT_EQ(3u, count.pluginAllocations);
  ASSERT_TRUE(count.injected);
  EXPECT_FALSE(count.threw) << "a nothrow new was counted as a plain one";
  // Create, or the helper it calls where the optimiser did not inline it.
  EXPECT_EQ(0u, count.failedIn.rfind("kvx::ByteBuffer::", 0)) << count.failedIn;
}

TEST(AllocationHook, AFailedGrowthOfAPluginBufferIsOutOfMemory) {
  ComRef<IBuffer> buffer = ByteBuffer::Create();
  ASSERT_TRUE(buffer);
  StartCounting(1);
  const Result rc = buffer->Resize(4096);  // past the inline bytes: a heap block
  const AllocationCount count = StopCounting();
  ASSERT_TRUE(count.injected);
  EXPECT_FALSE(count.threw);
  EXPECT_EQ(kOutOfMemory, rc);
  EXPECT_EQ(0u, buffer->Size()) << "a failed resize changed the buffer";
}

TEST(AllocationHook, AFailedPlainNewThrows) {
  // Code of namespace kvx outside the host and the tests counts as the
  // plug-in's: the probe below stands for a plain new in the plug-in.
  StartCounting(1);
  bool threw = false;
  try {
    delete alloc_probe::PlainNew();
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  const AllocationCount count = StopCounting();
  EXPECT_TRUE(threw);
  EXPECT_TRUE(count.threw);
  EXPECT_EQ("kvx::alloc_probe::PlainNew()", count.failedIn);
}

}  // namespace
}  // namespace fault
}  // namespace kvx
