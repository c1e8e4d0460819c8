#include "server/live_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "server/clip.h"

namespace cloud::zentrik::server {
namespace {

// NAL unit types of an access unit, in order.
std::vector<int> NalTypes(const std::vector<uint8_t>& bytes) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      types.push_back(bytes[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

// Encodes |count| frames, asking for key frames at the indices in |asked|.
std::vector<AccessUnit> Encode(LiveEncoder* encoder, int count, const std::vector<int>& asked) {
  std::vector<AccessUnit> units;
  for (int i = 0; i < count; ++i) {
    AccessUnit unit;
    const bool ask = std::find(asked.begin(), asked.end(), i) != asked.end();
    EXPECT_TRUE(encoder->Encode(ask, &unit)) << i;
    units.push_back(unit);
  }
  return units;
}

std::vector<int> KeyFrames(const std::vector<AccessUnit>& units) {
  std::vector<int> keys;
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i].key_frame) keys.push_back(static_cast<int>(i));
  }
  return keys;
}

TEST(LiveEncoderTest, FramesHaveTheClipsShape) {
  LiveEncoder encoder{LiveEncoderOptions()};
  ASSERT_TRUE(encoder.Init());
  const std::vector<AccessUnit> units = Encode(&encoder, 65, {});
  EXPECT_EQ(KeyFrames(units), (std::vector<int>{0, 30, 60}));
  for (size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t>& bytes = units[i].bytes;
    ASSERT_GE(bytes.size(), 6u);
    // A four-byte start code and the delimiter first, as the clip splits.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5),
              (std::vector<uint8_t>{0, 0, 0, 1, 9}));
    const std::vector<int> expected =
        units[i].key_frame ? std::vector<int>{9, 7, 8, 5} : std::vector<int>{9, 1};
    EXPECT_EQ(NalTypes(bytes), expected);  // no SEI, one slice
  }
  EXPECT_EQ(encoder.frames_encoded(), 65);

  // The frames joined are a stream the clip reader splits back into them.
  std::vector<uint8_t> stream;
  for (const AccessUnit& unit : units)
    stream.insert(stream.end(), unit.bytes.begin(), unit.bytes.end());
  Clip clip;
  ASSERT_TRUE(clip.Parse(stream.data(), stream.size()));
  ASSERT_EQ(clip.size(), units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(clip.access_units()[i].bytes, units[i].bytes) << i;
    EXPECT_EQ(clip.access_units()[i].key_frame, units[i].key_frame) << i;
  }
}

TEST(LiveEncoderTest, AKeyFrameAskedForComesAtOnceAndTheScheduleCountsFromIt) {
  LiveEncoder encoder{LiveEncoderOptions()};
  ASSERT_TRUE(encoder.Init());
  // Asked at 7 and 8 (twice in a row), at 30 where one is due anyway, and
  // the schedule goes on 30 frames after the last.
  const std::vector<AccessUnit> units = Encode(&encoder, 70, {7, 8, 30});
  EXPECT_EQ(KeyFrames(units), (std::vector<int>{0, 7, 8, 30, 60}));
}

TEST(LiveEncoderTest, KeepsFramesInsideTheRoomOfOneBlock) {
  LiveEncoderOptions options;
  options.max_frame_length = 6000;  // less than the usual key frame
  LiveEncoder encoder(options);
  ASSERT_TRUE(encoder.Init());
  const std::vector<AccessUnit> units = Encode(&encoder, 40, {5, 6, 7});
  for (size_t i = 0; i < units.size(); ++i) EXPECT_LE(units[i].bytes.size(), 6000u) << i;
  EXPECT_EQ(KeyFrames(units).size(), 5u);
}

TEST(LiveEncoderTest, RefusesUnusableOptions) {
  struct Case {
    const char* what;
    LiveEncoderOptions options;
  };
  std::vector<Case> cases;
  auto with = [&cases](const char* what, auto change) {
    LiveEncoderOptions options;
    change(&options);
    cases.push_back({what, options});
  };
  with("odd width", [](LiveEncoderOptions* o) { o->width = 321; });
  with("tiny height", [](LiveEncoderOptions* o) { o->height = 8; });
  with("no frame rate", [](LiveEncoderOptions* o) { o->frame_rate = 0; });
  with("no key frame interval", [](LiveEncoderOptions* o) { o->key_frame_interval = 0; });
  with("peak below average", [](LiveEncoderOptions* o) { o->max_bitrate_kbps = 100; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.options.Validate().empty());
    LiveEncoder encoder(c.options);
    EXPECT_FALSE(encoder.Init());
  }
  EXPECT_EQ(LiveEncoderOptions().Validate(), "");
}

#ifdef ZENTRIK_FFPROBE
// An independent decoder reads every frame, the asked-for key frames among
// them, without a complaint.
TEST(LiveEncoderTest, AnotherDecoderDecodesEveryFrame) {
  LiveEncoder encoder{LiveEncoderOptions()};
  ASSERT_TRUE(encoder.Init());
  const std::vector<AccessUnit> units = Encode(&encoder, 50, {11, 25});
  const std::string path = ::testing::TempDir() + "live_encoder_test.h264";
  {
    std::ofstream file(path, std::ios::binary);
    for (const AccessUnit& unit : units)
      file.write(reinterpret_cast<const char*>(unit.bytes.data()),
                 static_cast<std::streamsize>(unit.bytes.size()));
  }
  const std::string command = std::string(ZENTRIK_FFPROBE) +
                              " -v error -count_frames -select_streams v:0 -show_entries "
                              "stream=nb_read_frames,width,height -of csv=p=0 '" +
                              path + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[256];
  while (fgets(chunk, sizeof(chunk), pipe) != nullptr) output += chunk;
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(output, "320,240,50\n");  // and no error lines
  std::remove(path.c_str());
}
#endif

}  // namespace
}  // namespace cloud::zentrik::server
