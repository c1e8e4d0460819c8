/*
 * Tests clip splitting on short handwritten streams, where the expected cut offsets can be counted
 * by hand, then on failing input, and last on the sample clip file, whose frame count, key frame
 * spacing and largest unit are pinned.
 */
#include "server/clip.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/log_capture.h"

namespace cloud::zentrik::server {
namespace {

// The cuts fall at 0, 12 and 23. The first two delimiters have four-byte start codes, whose
// leading zero must go with the new unit; the third has a three-byte one preceded by 0xCC, so its
// cut is not moved back.
TEST(ClipTest, SplitsAtDelimitersKeepingFourByteStartCodes) {
  const std::vector<uint8_t> stream = {
      0x00, 0x00, 0x00, 0x01, 0x09, 0x10,  // delimiter, four-byte start code
      0x00, 0x00, 0x01, 0x65, 0xAA, 0xBB,  // IDR slice
      0x00, 0x00, 0x00, 0x01, 0x09, 0x30,  // next delimiter
      0x00, 0x00, 0x01, 0x41, 0xCC,        // non-IDR slice
      0x00, 0x00, 0x01, 0x09, 0x30,        // three-byte start code
      0x00, 0x00, 0x01, 0x41, 0xDD,
  };
  Clip clip;
  ASSERT_TRUE(clip.Parse(stream.data(), stream.size()));
  ASSERT_EQ(clip.size(), 3u);
  EXPECT_EQ(clip.access_units()[0].bytes,
            std::vector<uint8_t>(stream.begin(), stream.begin() + 12));
  EXPECT_EQ(clip.access_units()[1].bytes,
            std::vector<uint8_t>(stream.begin() + 12, stream.begin() + 23));
  EXPECT_EQ(clip.access_units()[2].bytes, std::vector<uint8_t>(stream.begin() + 23, stream.end()));
  EXPECT_TRUE(clip.access_units()[0].key_frame);
  EXPECT_FALSE(clip.access_units()[1].key_frame);
  EXPECT_FALSE(clip.access_units()[2].key_frame);
  // The units are 12, 11 and 10 bytes long.
  EXPECT_EQ(clip.max_access_unit_length(), 12u);
}

TEST(ClipTest, BytesBeforeTheFirstDelimiterBelongToTheFirstUnit) {
  const std::vector<uint8_t> stream = {0x00, 0x00, 0x01, 0x67, 0x42,  // SPS
                                       0x00, 0x00, 0x01, 0x09, 0x10, 0x00, 0x00, 0x01, 0x65, 0x01,
                                       0x00, 0x00, 0x01, 0x09, 0x10, 0x00, 0x00, 0x01, 0x41, 0x02};
  Clip clip;
  ASSERT_TRUE(clip.Parse(stream.data(), stream.size()));
  ASSERT_EQ(clip.size(), 2u);
  // 5 bytes of SPS, 5 of delimiter and 5 of IDR slice. The first delimiter is at offset 5, yet the
  // unit begins at 0.
  EXPECT_EQ(clip.access_units()[0].bytes.size(), 15u);
  EXPECT_TRUE(clip.access_units()[0].key_frame);
}

TEST(ClipTest, RefusesStreamsWithoutDelimitersAndMissingFiles) {
  // Declared before the failing calls so that their log lines are captured.
  testing::ScopedLogCapture log;
  const std::vector<uint8_t> stream = {0x00, 0x00, 0x01, 0x65, 0x01, 0x00, 0x00, 0x01, 0x41, 0x02};
  Clip clip;
  EXPECT_FALSE(clip.Parse(stream.data(), stream.size()));
  // A null pointer works with length 0 because the search ends before reading a byte.
  EXPECT_FALSE(clip.Parse(nullptr, 0));
  EXPECT_EQ(log.Count("Clip has no access unit delimiters; cannot split it into frames."), 2);
  EXPECT_FALSE(clip.Load("/nonexistent/clip.h264"));
  EXPECT_TRUE(log.Contains("Cannot open clip /nonexistent/clip.h264."));
  // Each call above failed, so no units may remain.
  EXPECT_EQ(clip.size(), 0u);
}

// The committed sample clip has the shape the tests and the demo rely on.
TEST(ClipTest, SampleClipHasKeyFramesAboutEverySecond) {
  Clip clip;
  ASSERT_TRUE(clip.Load(ZENTRIK_CLIP_PATH));
  EXPECT_EQ(clip.size(), 120u);
  int key_frames = 0;
  for (size_t i = 0; i < clip.size(); ++i) {
    const AccessUnit& unit = clip.access_units()[i];
    // An assertion that stops the test, because bytes[4] is read next. Index 4 is the header
    // behind a four-byte start code.
    ASSERT_GE(unit.bytes.size(), 6u);
    // Every unit opens with a delimiter.
    EXPECT_EQ(unit.bytes[4] & 0x1F, Clip::kAccessUnitDelimiterType) << "unit " << i;
    // Key frames are expected at units 0, 30, 60 and 90, which makes the four counted below.
    EXPECT_EQ(unit.key_frame, i % 30 == 0) << "unit " << i;
    key_frames += unit.key_frame;
  }
  EXPECT_EQ(key_frames, 4);
  // 62 source packets of 500 bytes fit one block of 75 at 20% redundancy.
  EXPECT_LT(clip.max_access_unit_length(), 62u * 500u);
}

}  // namespace
}  // namespace cloud::zentrik::server
