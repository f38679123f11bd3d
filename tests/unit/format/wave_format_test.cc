// wave_format_test.cc: the checks a sub-stream's wave format record must
// pass, one row per rule and its edge.
#include "plugin/format/wave_format.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/stream_header_builder.h"

namespace kvx {
namespace {

using testing_support::WaveFormatBytes;
using testing_support::TestWaveFormat;

// Sets just the fields the rules look at; extra is a number of zero bytes, not their content. The
// default byte rate is non-zero so that rows about channels or extra size cannot fail for want of
// a rate.
TestWaveFormat Record(uint16_t tag, uint16_t channels, uint16_t extra, uint32_t average = 2000) {
  TestWaveFormat format;
  format.formatTag = tag;
  format.channels = channels;
  format.avgBytesPerSecond = average;
  format.extra.assign(extra, 0);
  return format;
}

TEST(WaveFormat, ChecksEachTagsRules) {
  struct Case {
    const char* what;
    TestWaveFormat record;
    Result expected;
  };
  // Limits are tested from both sides: 10 and 9 extra bytes for 0x0161, 18 and 17 for 0x0162, 4
  // and 3 for 0x0160. A missing byte rate alone gives kInvalidArg, and StreamDecoder::Init passes
  // that code on, so changing it here changes what Init returns.
  const Case cases[] = {
      {"wma9 stereo, 10 extra", Record(0x0161, 2, 10), kOk},
      {"wma9 mono", Record(0x0161, 1, 10), kOk},
      {"wma9 5.1", Record(0x0161, 6, 10), kOk},
      {"wma9 with 9 extra bytes", Record(0x0161, 2, 9), kFail},
      {"wma9 with 3 channels", Record(0x0161, 3, 10), kFail},
      {"wma9 with 0 channels", Record(0x0161, 0, 10), kFail},
      {"pro, 18 extra", Record(0x0162, 8, 18), kOk},
      {"pro, 17 extra", Record(0x0162, 2, 17), kFail},
      {"pro without a byte rate", Record(0x0162, 2, 18, 0), kInvalidArg},
      {"lossless without a byte rate", Record(0x0163, 2, 18, 0), kInvalidArg},
      {"lossless", Record(0x0163, 2, 18), kOk},
      {"the older tag, as read", Record(0x0160, 2, 4), kOk},
      {"the older tag with 3 extra", Record(0x0160, 2, 3), kFail},
      {"the older tag with 6 channels", Record(0x0160, 6, 4), kFail},
      {"PCM tag", Record(0x0001, 2, 10), kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = WaveFormatBytes(c.record);
    WaveFormat format;
    EXPECT_EQ(c.expected, ParseWaveFormat(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                          &format));
  }
}

TEST(WaveFormat, ReadsTheFieldsLittleEndian) {
  TestWaveFormat record = Record(0x0161, 2, 10);
  record.samplesPerSecond = 44100;
  record.avgBytesPerSecond = 16000;
  // The two bytes differ, so order shows: 0x0743 is stored as 43 07 and would read as 0x4307 if
  // swapped.
  record.blockAlign = 0x0743;
  std::vector<uint8_t> bytes = WaveFormatBytes(record);
  WaveFormat format{};
  ASSERT_EQ(kOk, ParseWaveFormat(bytes.data(), static_cast<uint32_t>(bytes.size()), &format));
  EXPECT_EQ(0x0161, format.formatTag);
  EXPECT_EQ(2, format.channels);
  EXPECT_EQ(44100u, format.samplesPerSecond);
  EXPECT_EQ(16000u, format.avgBytesPerSecond);
  EXPECT_EQ(0x0743, format.blockAlign);
  EXPECT_EQ(16, format.bitsPerSample);
  EXPECT_EQ(10, format.extraSize);
}

TEST(WaveFormat, NeverReadsPastTheRecord) {
  // The whole record is 28 bytes, 18 fixed and 10 extra, which is where the lengths 17, 27 and 28
  // below come from.
  std::vector<uint8_t> bytes = WaveFormatBytes(Record(0x0161, 2, 10));
  WaveFormat format;
  // One byte short of the fixed part.
  EXPECT_EQ(kFail, ParseWaveFormat(bytes.data(), 17, &format));
  EXPECT_EQ(kFail, ParseWaveFormat(nullptr, 28, &format));
  // The extra size says 10, but only 9 bytes follow.
  EXPECT_EQ(kFail, ParseWaveFormat(bytes.data(), 27, &format));
  // An extra size beyond the record, whatever the tag wants.
  TestWaveFormat huge = Record(0x0161, 2, 10);
  // Only 10 bytes really follow, enough for the tag's own minimum, so just the comparison with the
  // true length can refuse this. That sum must be wider than 16 bits: 18 + 65535 = 65553 would
  // wrap to 17 and seem to fit in 28.
  huge.declaredExtraSize = 0xFFFF;
  bytes = WaveFormatBytes(huge);
  EXPECT_EQ(kFail, ParseWaveFormat(bytes.data(), static_cast<uint32_t>(bytes.size()), &format));
}

}  // namespace
}  // namespace kvx
