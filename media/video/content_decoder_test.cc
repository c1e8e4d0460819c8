#include "media/video/content_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "media/video/depacketizer.h"
#include "testing/frame_builder.h"

namespace cloud::zentrik::media::video {
namespace {

using testing::ContentPackets;
using testing::FrameBuilder;

constexpr uint32_t kNone = ContentDecoder::kNoFrameId;
constexpr int64_t kNoCustomData = -2;
constexpr int64_t kNoReference = -1;  // Custom data without field 1.

enum Picture { kKey, kDelta };
enum Arrival { kWhole, kLossy };

class ContentDecoderTest : public ::testing::Test {
 protected:
  // Builds frame |id| (a picture unit of 60 bytes, then custom data unless
  // |reference| is kNoCustomData) in 20-byte fragments, losing the second
  // when |arrival| is kLossy, and hands it to the decoder.
  bool Process(uint32_t id, Picture picture, Arrival arrival, int64_t reference,
               uint32_t flags = 0) {
    FrameBuilder builder;
    builder.Nal(picture == kKey ? 0x65 : 0x41, 60);
    if (reference != kNoCustomData) {
      proto::VideoCustomData message;
      if (reference != kNoReference)
        message.set_reference_frame_id(static_cast<uint32_t>(reference));
      if (flags != 0) message.set_flags(flags);
      builder.CustomData(message.SerializeAsString());
    }
    return Process(id, builder.bytes(), arrival);
  }

  bool Process(uint32_t id, const std::vector<uint8_t>& bytes, Arrival arrival = kWhole) {
    ContentPackets block(bytes, 20);
    if (arrival == kLossy) block.Drop(1);
    H264Frame* frame = depacketizer_.Depacketize(block.packets(), id);
    info_ = nullptr;
    render_length_ = -1;
    return decoder_->Process(*frame, &info_, &render_length_);
  }

  Depacketizer depacketizer_{16384};
  std::unique_ptr<ContentDecoder> decoder_ = std::make_unique<ContentDecoder>();
  const FrameInformation* info_ = nullptr;
  int render_length_ = -1;
};

TEST_F(ContentDecoderTest, StartsWithNoFrameIds) {
  EXPECT_EQ(decoder_->last_decodable_frame_id(), kNone);
  EXPECT_EQ(decoder_->last_undecodable_frame_id(), kNone);
}

// Each sequence starts from a fresh decoder; every step checks the decision
// and both ids after it.
TEST_F(ContentDecoderTest, DecisionSequences) {
  struct Step {
    uint32_t id;
    Picture picture;
    Arrival arrival;
    int64_t reference;
    bool decodable;
    uint32_t last_decodable;
    uint32_t last_undecodable;
  };
  struct Sequence {
    const char* name;
    std::vector<Step> steps;
  };
  const Sequence kSequences[] = {
      {"without custom data",
       {
           {0, kDelta, kWhole, kNoCustomData, false, kNone, 0},  // Nothing decodable before.
           {1, kKey, kWhole, kNoCustomData, true, 1, 0},
           {2, kDelta, kWhole, kNoCustomData, true, 2, 0},
           {4, kDelta, kWhole, kNoCustomData, false, 2, 4},  // 3 is missing.
           {5, kDelta, kWhole, kNoCustomData, false, 2, 5},  // Follows an undecodable frame.
           {6, kKey, kLossy, kNoCustomData, false, 2, 6},    // Incomplete key frame.
           {7, kKey, kWhole, kNoCustomData, true, 7, 6},
           {8, kDelta, kWhole, kNoCustomData, true, 8, 6},
           {10, kDelta, kWhole, kNoCustomData, false, 8, 10},
       }},
      {"frame 0 key frame first",
       {
           {0, kKey, kWhole, kNoCustomData, true, 0, kNone},
           {1, kDelta, kWhole, kNoCustomData, true, 1, kNone},
       }},
      {"first frame not key",
       {
           {3, kDelta, kWhole, kNoCustomData, false, kNone, 3},
           {4, kDelta, kWhole, kNoCustomData, false, kNone, 4},
       }},
      {"with references",
       {
           {5, kDelta, kWhole, 4, false, kNone, 5},      // Any reference before a decodable frame.
           {6, kDelta, kWhole, 0xFFFFFFFF, true, 6, 5},  // Depends on nothing.
           {7, kDelta, kWhole, 6, true, 7, 5},
           {9, kDelta, kWhole, 7, true, 9, 5},     // The last decodable, though 8 is missing.
           {10, kDelta, kWhole, 7, false, 9, 10},  // Decodable once, but not the last one.
           {11, kKey, kWhole, 3, false, 9, 11},    // A reference overrides key-frame status.
           {12, kDelta, kLossy, 0xFFFFFFFF, false, 9, 12},
           {13, kKey, kWhole, kNoReference, true, 13, 12},    // No field 1: key frame rule.
           {14, kDelta, kWhole, kNoReference, true, 14, 12},  // No field 1: id rule.
           {16, kDelta, kWhole, kNoReference, false, 14, 16},
           {17, kDelta, kWhole, 14, true, 17, 16},
       }},
      {"across the wrap of the 24-bit ids",
       {
           {0xFFFFFE, kKey, kWhole, kNoCustomData, true, 0xFFFFFE, kNone},
           {0xFFFFFF, kDelta, kWhole, kNoCustomData, true, 0xFFFFFF, kNone},
           {0, kDelta, kWhole, kNoCustomData, true, 0, kNone},  // 0 follows 2^24 - 1.
           {1, kDelta, kWhole, 0, true, 1, kNone},
           {3, kDelta, kWhole, kNoCustomData, false, 1, 3},
       }},
      {"wrap with references",
       {
           {0xFFFFFF, kDelta, kWhole, 0xFFFFFFFF, true, 0xFFFFFF, kNone},
           {0, kDelta, kWhole, 0xFFFFFF, true, 0, kNone},
       }},
      {"reference 0 to frame 0",
       {
           {0, kKey, kWhole, 0xFFFFFFFF, true, 0, kNone},
           {1, kDelta, kWhole, 0, true, 1, kNone},
       }},
  };
  for (const Sequence& sequence : kSequences) {
    SCOPED_TRACE(sequence.name);
    decoder_ = std::make_unique<ContentDecoder>();
    for (const Step& step : sequence.steps) {
      SCOPED_TRACE(::testing::Message() << "frame " << step.id);
      EXPECT_EQ(Process(step.id, step.picture, step.arrival, step.reference), step.decodable);
      EXPECT_EQ(decoder_->last_decodable_frame_id(), step.last_decodable);
      EXPECT_EQ(decoder_->last_undecodable_frame_id(), step.last_undecodable);
    }
  }
}

TEST_F(ContentDecoderTest, RenderLengthCutsTheCustomDataUnit) {
  // 1000 bytes: a picture unit, then 00 00 01 7E and a six-byte message.
  FrameBuilder builder;
  proto::VideoCustomData message;
  message.set_reference_frame_id(0xFFFFFFFF);
  ASSERT_EQ(message.ByteSizeLong(), 6u);
  builder.Nal4(0x65, 1000 - 5 - 10).CustomData(message.SerializeAsString());
  ASSERT_EQ(builder.length(), 1000);
  EXPECT_TRUE(Process(1, builder.bytes()));
  EXPECT_EQ(render_length_, 990);

  FrameBuilder plain;
  plain.Nal(0x41, 200);
  EXPECT_TRUE(Process(2, plain.bytes()));
  EXPECT_EQ(render_length_, plain.length());
}

TEST_F(ContentDecoderTest, FrameInformationCarriesTheFlags) {
  EXPECT_TRUE(Process(1, kKey, kWhole, 0xFFFFFFFF, 3));
  ASSERT_NE(info_, nullptr);
  EXPECT_EQ(info_->flags, 3u);
  EXPECT_TRUE(Process(2, kDelta, kWhole, kNoCustomData));
  ASSERT_NE(info_, nullptr);
  EXPECT_EQ(info_->flags, 0u);  // No custom data: flags reset.
  EXPECT_FALSE(Process(3, kDelta, kLossy, kNoReference, 1));
  EXPECT_EQ(info_->flags, 1u);  // Set for withheld frames as well.
}

// A key frame depends on no other: what the custom data's reference says,
// or, without one, whether the frame holds an IDR picture.
TEST_F(ContentDecoderTest, FrameInformationTellsKeyFrames) {
  struct Case {
    const char* name;
    Picture picture;
    Arrival arrival;
    int64_t reference;
    bool key_frame;
  };
  const Case cases[] = {
      {"IDR picture, no custom data", kKey, kWhole, kNoCustomData, true},
      {"other picture, no custom data", kDelta, kWhole, kNoCustomData, false},
      {"IDR picture, custom data without a reference", kKey, kWhole, kNoReference, true},
      {"other picture referencing nothing", kDelta, kWhole, 0xFFFFFFFF, true},
      {"IDR picture referencing the frame before", kKey, kWhole, 5, false},
      {"incomplete IDR picture", kKey, kLossy, kNoCustomData, false},
  };
  uint32_t id = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)Process(++id, c.picture, c.arrival, c.reference);
    ASSERT_NE(info_, nullptr);
    EXPECT_EQ(info_->key_frame, c.key_frame);
  }
}

TEST_F(ContentDecoderTest, OutParametersAreOptional) {
  FrameBuilder builder;
  builder.Nal(0x65, 30);
  ContentPackets block(builder.bytes(), 100);
  H264Frame* frame = depacketizer_.Depacketize(block.packets(), 1);
  EXPECT_TRUE(decoder_->Process(*frame, nullptr, nullptr));
}

// Custom data is network input: whatever it holds, the render length is the
// frame length less the overhead and the re-serialized size, and stays
// within 0..length.
TEST_F(ContentDecoderTest, HostileCustomDataKeepsTheRenderLengthInsideTheFrame) {
  struct Case {
    const char* name;
    std::string custom_data;
    int reserialized_size;
  };
  const Case kCases[] = {
      {"non-canonical varint re-serializes smaller", std::string("\x08\x87\x80\x80\x80\x00", 6), 2},
      {"uint32 as ten bytes", std::string("\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11), 6},
      {"field repeated, last wins", std::string("\x08\x01\x08\x02", 4), 2},
      {"unknown fields kept", std::string("\x18\x05\x22\x02\x41\x42\x08\x07", 8), 8},
      {"wrong wire type kept as unknown", std::string("\x0A\x01\x41", 3), 3},
      // The runtime keeps the tag and length of a cut unknown field.
      {"truncated length-delimited field", std::string("\x10\x01\x1A\x7F\x41", 5), 4},
      {"zero tag", std::string("\x10\x01\x00\x08\x01", 5), 2},
      {"stray end-group tag", std::string("\x0C\x08\x01", 3), 0},
      {"empty", "", 0},
  };
  uint32_t id = 100;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FrameBuilder builder;
    builder.Nal(0x65, 40).CustomData(c.custom_data);
    (void)Process(++id, builder.bytes());
    EXPECT_EQ(render_length_, builder.length() - 4 - c.reserialized_size);
  }

  // A cut unknown field can re-serialize larger than what was read (here 4
  // bytes from 3): the formula goes negative and is held at 0.
  FrameBuilder only_custom_data;
  only_custom_data.CustomData(std::string("\x1A\x02\x41", 3));
  (void)Process(200, only_custom_data.bytes());
  EXPECT_EQ(render_length_, 0);

  // Random custom data, also as the whole frame: never outside the frame.
  std::mt19937 random(20240601);
  for (uint32_t id = 1000; id < 6000; ++id) {
    FrameBuilder builder;
    if (id % 2) builder.Nal(0x41, static_cast<int>(random() % 8));
    builder.Bytes({0x00, 0x00, 0x01, 0x7E});
    const int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) builder.Bytes({static_cast<uint8_t>(random())});
    (void)Process(id, builder.bytes());
    ASSERT_GE(render_length_, 0) << id;
    ASSERT_LE(render_length_, builder.length()) << id;
  }
}

// The sample clip's access units, split at their access unit delimiters
// (type 9, each behind a four-byte start code).
std::vector<std::vector<uint8_t>> ClipAccessUnits() {
  std::string path = __FILE__;
  path = path.substr(0, path.rfind("/media/video/")) + "/testdata/clip.h264";
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> clip((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < clip.size(); ++i) {
    if (clip[i] == 0 && clip[i + 1] == 0 && clip[i + 2] == 0 && clip[i + 3] == 1 &&
        (clip[i + 4] & 0x1F) == 9) {
      starts.push_back(i);
    }
  }
  std::vector<std::vector<uint8_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : clip.size();
    units.emplace_back(clip.begin() + static_cast<long>(starts[k]),
                       clip.begin() + static_cast<long>(end));
  }
  return units;
}

// The clip as the server sends it: every access unit with custom data naming
// the previous frame (none for key frames), cut into 500-byte fragments. One
// fragment of frame 45 is lost.
TEST_F(ContentDecoderTest, SampleClipWithOneLostFragment) {
  const std::vector<std::vector<uint8_t>> units = ClipAccessUnits();
  ASSERT_EQ(units.size(), 120u);
  for (uint32_t id = 0; id < units.size(); ++id) {
    SCOPED_TRACE(::testing::Message() << "frame " << id);
    const bool key = id % 30 == 0;
    proto::VideoCustomData message;
    message.set_reference_frame_id(key ? 0xFFFFFFFF : id - 1);
    FrameBuilder builder;
    builder.CustomData(message.SerializeAsString());
    std::vector<uint8_t> bytes = units[id];
    bytes.insert(bytes.end(), builder.bytes().begin(), builder.bytes().end());

    ContentPackets block(bytes, 500);
    if (id == 45) block.Drop(1);
    H264Frame* frame = depacketizer_.Depacketize(block.packets(), id);
    EXPECT_EQ(frame->IsKeyFrame(), key);
    const bool decodable = decoder_->Process(*frame, &info_, &render_length_);
    EXPECT_EQ(decodable, id < 45 || id >= 60);
    if (decodable) {
      ASSERT_EQ(render_length_, static_cast<int>(units[id].size()));
      EXPECT_TRUE(std::equal(units[id].begin(), units[id].end(), frame->data()));
    }
  }
  EXPECT_EQ(decoder_->last_decodable_frame_id(), 119u);
  EXPECT_EQ(decoder_->last_undecodable_frame_id(), 59u);
}

using ContentDecoderDeathTest = ContentDecoderTest;

TEST_F(ContentDecoderDeathTest, SameDecodableFrameTwice) {
  EXPECT_TRUE(Process(5, kKey, kWhole, kNoCustomData));
  EXPECT_DEATH((void)Process(5, kKey, kWhole, kNoCustomData),
               "Check failed: frame.id\\(\\) > last_decodable_frame_id_ Frames processed out of "
               "order\\.");
}

TEST_F(ContentDecoderDeathTest, OlderThanTheLastUndecodableFrame) {
  EXPECT_FALSE(Process(5, kDelta, kWhole, kNoCustomData));
  EXPECT_DEATH((void)Process(4, kKey, kWhole, kNoCustomData),
               "Check failed: frame.id\\(\\) > last_undecodable_frame_id_ Frames processed out of "
               "order\\.");
}

// Ids are ordered modulo 2^24: 2^24 - 1 comes before 0, and a frame half the
// number space or more ahead is behind.
TEST_F(ContentDecoderDeathTest, OrderIsModuloTheBlockNumbers) {
  EXPECT_TRUE(Process(1, kKey, kWhole, kNoCustomData));
  EXPECT_FALSE(decoder_->Accepts(0xFFFFFF));
  EXPECT_FALSE(decoder_->Accepts(1 + 0x800000));
  EXPECT_TRUE(decoder_->Accepts(0x800000));
  EXPECT_DEATH((void)Process(0xFFFFFF, kKey, kWhole, kNoCustomData),
               "Check failed: frame.id\\(\\) > last_decodable_frame_id_ Frames processed out of "
               "order\\.");
}

}  // namespace
}  // namespace cloud::zentrik::media::video
