/*
 * Runs packet blocks through Depacketize and compares the returned frame with the packets that
 * were present. The cases are plain reassembly, a lost fragment, a second frame in the same array,
 * and blocks at and just past the array's capacity. Because a call destroys the previous frame,
 * the checks on one frame are finished before the next is built.
 */
#include "media/video/depacketizer.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/frame_builder.h"
#include "testing/log_capture.h"

namespace cloud::zentrik::media::video {
namespace {

using testing::ContentPackets;

std::vector<uint8_t> FrameBytes(const H264Frame& frame) {
  // Stops at length() rather than capacity(), which keeps bytes left by an earlier, longer frame
  // out of the comparison.
  return std::vector<uint8_t>(frame.data(), frame.data() + frame.length());
}

TEST(DepacketizerTest, OneBlockIsOneFrameWithTheBlockNumber) {
  Depacketizer depacketizer(2000);
  ContentPackets block({500, 500, 37});
  H264Frame* frame = depacketizer.Depacketize(block.packets(), 77);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->id(), 77u);
  EXPECT_TRUE(frame->complete());
  EXPECT_EQ(frame->length(), 1037);
  EXPECT_EQ(frame->capacity(), 2000);
  EXPECT_EQ(FrameBytes(*frame), block.PresentBytes());
}

TEST(DepacketizerTest, LostFragmentGivesIncompleteFrameOfTheOthers) {
  Depacketizer depacketizer(2000);
  ContentPackets block({300, 400, 200});
  block.Drop(1);
  H264Frame* frame = depacketizer.Depacketize(block.packets(), 1);
  EXPECT_FALSE(frame->complete());
  EXPECT_EQ(frame->length(), 500);
  EXPECT_EQ(FrameBytes(*frame), block.PresentBytes());
}

TEST(DepacketizerTest, FramesReuseTheOneFrameArray) {
  Depacketizer depacketizer(1000);
  ContentPackets first(std::vector<int>{600}, 1);
  ContentPackets second(std::vector<int>{10, 20}, 100);
  // Only the address is kept, since the first frame is gone after the second call.
  const uint8_t* array = depacketizer.Depacketize(first.packets(), 1)->data();
  H264Frame* frame = depacketizer.Depacketize(second.packets(), 2);
  EXPECT_EQ(frame->data(), array);
  EXPECT_EQ(frame->id(), 2u);
  // 10 + 20 = 30; without the rewind to position 0 the length would also count the first frame's
  // 600 bytes.
  EXPECT_EQ(frame->length(), 30);
  EXPECT_EQ(FrameBytes(*frame), second.PresentBytes());
}

TEST(DepacketizerTest, BlockAtAndBeyondTheMaxFrameLength) {
  struct Case {
    int max_frame_length;
    std::vector<int> lengths;
    std::vector<int> dropped;
    bool complete;
    int length;
    bool warns;
  };
  // In {500, 538, 1} the second packet finds 537 bytes left and loses one, and the third keeps
  // none. Dropped packets add nothing to the block length, so the all-lost case is incomplete but
  // gives no warning.
  const Case kCases[] = {
      {1037, {500, 500, 37}, {}, true, 1037, false},
      {1037, {500, 500, 38}, {}, false, 1037, true},
      {1037, {500, 538, 1}, {}, false, 1037, true},
      {0, {20, 30}, {0, 1}, false, 0, false},
      {0, {}, {}, true, 0, false},
      {0, {1}, {}, false, 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "max " << c.max_frame_length << ", " << c.lengths.size() << " packets");
    Depacketizer depacketizer(c.max_frame_length);
    ContentPackets block(c.lengths);
    for (int index : c.dropped) block.Drop(index);
    testing::ScopedLogCapture log;
    H264Frame* frame = depacketizer.Depacketize(block.packets(), 5);
    EXPECT_EQ(frame->complete(), c.complete);
    EXPECT_EQ(frame->length(), c.length);
    // Expects one warning per oversized block, not one per cut packet.
    EXPECT_EQ(log.Count("Frame 5 of "), c.warns ? 1 : 0);
    // A later block that fills the array exactly is whole again.
    if (c.max_frame_length > 0) {
      ContentPackets fits(std::vector<int>{c.max_frame_length});
      EXPECT_TRUE(depacketizer.Depacketize(fits.packets(), 6)->complete());
    }
  }
}

TEST(DepacketizerDeathTest, NegativeMaxFrameLength) {
  EXPECT_DEATH(Depacketizer(-1), "Check failed: max_frame_length >= 0 ");
}

}  // namespace
}  // namespace cloud::zentrik::media::video
