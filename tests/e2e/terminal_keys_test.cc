// terminal_keys_test.cc: how kvx-play reads its keys from the bytes a
// terminal sends: the arrows' escape sequences in both forms, byte by byte
// as they may arrive, a lone Esc, and everything else ignored.
#include "tools/kvx-play/terminal_keys.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kvx::play {
namespace {

TEST(KeyDecoder, ReadsTheKeysItUsesAndIgnoresTheRest) {
  using K = PlayerKey;
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<PlayerKey> keys;
  };
  const Case cases[] = {
      {"space", " ", {K::kPauseResume}},
      {"q and Q", "qQ", {K::kQuit, K::kQuit}},
      {"right and left, ESC [", "\x1b[C\x1b[D", {K::kForward, K::kBack}},
      {"right and left, ESC O (application mode)", "\x1bOC\x1bOD", {K::kForward, K::kBack}},
      {"up and down are not ours", "\x1b[A\x1b[B", {}},
      {"a lone escape takes nothing from the key after it", "\x1b q", {K::kPauseResume, K::kQuit}},
      {"a lone escape before an arrow", "\x1b\x1b[C", {K::kForward}},
      {"next and previous", "><nNpP",
       {K::kNext, K::kPrevious, K::kNext, K::kNext, K::kPrevious, K::kPrevious}},
      {"two escapes before an arrow", "\x1b\x1b[D", {K::kBack}},
      {"letters of an escape sequence are not keys", "\x1b[q", {}},
      {"other keys", "xz\n\t", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyDecoder decoder;
    std::vector<PlayerKey> keys;
    for (unsigned char byte : c.bytes) {
      PlayerKey key;
      if (decoder.Feed(byte, &key)) keys.push_back(key);
    }
    EXPECT_EQ(c.keys, keys);
  }
}

}  // namespace
}  // namespace kvx::play
