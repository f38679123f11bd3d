// owned_string_test.cc: replacing an owned heap string. The sanitizer build
// shows a copy that was not freed or was freed twice.
#include "plugin/support/owned_string.h"

#include <gtest/gtest.h>

#include <string>

namespace kvx {
namespace {

TEST(OwnedString, ReplacesWithAFreshCopy) {
  char* name = nullptr;
  std::string text = "Codec 9";
  ReplaceOwnedString(&name, text.c_str());
  ASSERT_NE(nullptr, name);
  EXPECT_NE(text.c_str(), name);  // a copy, not the caller's text
  text[0] = 'X';
  EXPECT_STREQ("Codec 9", name);

  ReplaceOwnedString(&name, "a decoder name longer than the first");
  EXPECT_STREQ("a decoder name longer than the first", name);
  ReplaceOwnedString(&name, "");
  EXPECT_STREQ("", name);
  ReplaceOwnedString(&name, nullptr);  // frees and leaves nothing
  EXPECT_EQ(nullptr, name);
  ReplaceOwnedString(nullptr, "ignored");
}

}  // namespace
}  // namespace kvx
