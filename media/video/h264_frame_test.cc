/*
 * Checks how H264Frame joins packet payloads in an array the caller supplies, and how the start
 * code search, the key frame test and the custom data extraction read the result. Table cases
 * build packets and an array, construct a frame over them and compare its state with expected
 * values. The frame points into that array, so the array has to outlive it. Two byte-by-byte
 * searches serve as references: one checks NAL unit lookup through a frame, the other checks each
 * scan from StartCodeScans directly.
 */
#include "media/video/h264_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/frame_builder.h"
#include "testing/log_capture.h"

namespace cloud::zentrik::media::video {
namespace {

using testing::ContentPackets;
using testing::FrameBuilder;

// A frame array with guard bytes behind it, to catch writes past the end.
class FrameArray {
 public:
  static constexpr uint8_t kGuard = 0x5A;
  // Wide enough for the cut cases below: the largest overrun an uncut copy could make there is
  // 1021 - 1000 = 21 bytes.
  static constexpr int kGuardLength = 64;

  explicit FrameArray(int capacity)
      : bytes_(static_cast<size_t>(capacity + kGuardLength), kGuard),
        buffer_(bytes_.data(), capacity) {}

  ByteBuffer* buffer() { return &buffer_; }
  // Looks only at the bytes from capacity onwards. A stray write of the guard value itself would
  // go unnoticed.
  bool GuardIntact() const {
    for (size_t i = static_cast<size_t>(buffer_.capacity()); i < bytes_.size(); ++i) {
      if (bytes_[i] != kGuard) return false;
    }
    return true;
  }

 private:
  // Must stay declared before buffer_, whose initializer takes the address of these bytes.
  std::vector<uint8_t> bytes_;
  ByteBuffer buffer_;
};

std::vector<uint8_t> FrameBytes(const H264Frame& frame) {
  return std::vector<uint8_t>(frame.data(), frame.data() + frame.length());
}

// Frame over a copy of |bytes| in one content packet.
class BytesFrame {
 public:
  // The length argument is one more than the byte count, so it exceeds the whole input and is 1,
  // not 0, for an empty vector.
  explicit BytesFrame(const std::vector<uint8_t>& bytes)
      : packets_(bytes, static_cast<int>(bytes.size()) + 1),
        array_(static_cast<int>(bytes.size())),
        frame_(packets_.packets(), array_.buffer(), 1) {}
  const H264Frame& frame() const { return frame_; }

 private:
  // Declaration order matters: frame_ is built last because its constructor reads packets_ and
  // writes into array_.
  ContentPackets packets_;
  FrameArray array_;
  H264Frame frame_;
};

TEST(H264FrameTest, ConcatenatesPayloadsInOrder) {
  ContentPackets block({500, 500, 37});
  FrameArray array(2000);
  H264Frame frame(block.packets(), array.buffer(), 42);
  EXPECT_EQ(frame.id(), 42u);
  EXPECT_TRUE(frame.complete());
  EXPECT_EQ(frame.length(), 1037);
  EXPECT_EQ(frame.capacity(), 2000);
  // Pointer equality shows that the frame refers to the caller's array and holds no copy of its
  // own.
  EXPECT_EQ(frame.data(), array.buffer()->data());
  EXPECT_EQ(FrameBytes(frame), block.PresentBytes());
}

TEST(H264FrameTest, LostFragmentsAreSkippedAndMakeTheFrameIncomplete) {
  struct Case {
    const char* name;
    std::vector<int> lengths;
    std::vector<int> dropped;
    // Sum of the surviving lengths: with the middle packet lost, 100 + 50 = 150, and no gap is
    // left for the missing 200.
    int expected_length;
  };
  const Case kCases[] = {
      {"middle lost", {100, 200, 50}, {1}, 150},
      {"first lost", {100, 200, 50}, {0}, 250},
      {"all lost", {100, 200}, {0, 1}, 0},
      {"no packets", {}, {}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ContentPackets block(c.lengths);
    for (int index : c.dropped) block.Drop(index);
    FrameArray array(400);
    // A previous frame left the position elsewhere.
    array.buffer()->set_position(123);
    // The constructor copies from offset 0 and then sets the position to the count it kept. If it
    // appended instead, the old 123 would shift the result.
    H264Frame frame(block.packets(), array.buffer(), 3);
    // A block with no packets counts as complete, since only an invalid packet or an overflow
    // clears the flag.
    EXPECT_EQ(frame.complete(), c.dropped.empty());
    EXPECT_EQ(frame.length(), c.expected_length);
    EXPECT_EQ(FrameBytes(frame), block.PresentBytes());
  }
}

// A block larger than the frame array keeps what fits, is incomplete and is
// reported; the array is never overrun.
TEST(H264FrameTest, BlockLargerThanTheFrameArrayIsCutAndIncomplete) {
  struct Case {
    const char* name;
    int capacity;
    std::vector<int> lengths;
    bool complete;
    int kept;
    const char* warning;  // Null: no warning.
  };
  // The warning reports the full block size, including bytes that were dropped. For {1001, 20} the
  // first packet fills the array with 1000 bytes, the second adds none, and the size still grows
  // to 1021. A block of exactly 1000 bytes gives no warning, because the test is block length >
  // capacity.
  const Case kCases[] = {
      {"exactly max", 1000, {500, 500}, true, 1000, nullptr},
      {"max + 1 in the last packet",
       1000,
       {500, 501},
       false,
       1000,
       "Frame 9 of 1001 bytes does not fit the frame array of 1000 bytes; kept 1000 bytes."},
      {"max + 1 before a further packet",
       1000,
       {1001, 20},
       false,
       1000,
       "Frame 9 of 1021 bytes does not fit the frame array of 1000 bytes; kept 1000 bytes."},
      {"zero-length array",
       0,
       {1},
       false,
       0,
       "Frame 9 of 1 bytes does not fit the frame array of 0 bytes; kept 0 bytes."},
      {"zero-length array, all lost", 0, {}, true, 0, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ContentPackets block(c.lengths);
    FrameArray array(c.capacity);
    // Has to exist before the frame, because the warning is logged inside the frame's constructor.
    testing::ScopedLogCapture log;
    H264Frame frame(block.packets(), array.buffer(), 9);
    EXPECT_EQ(frame.complete(), c.complete);
    EXPECT_EQ(frame.length(), c.kept);
    EXPECT_TRUE(array.GuardIntact());
    std::vector<uint8_t> expected = block.PresentBytes();
    // Cuts the expected bytes to the prefix that fits, which is what the constructor keeps.
    expected.resize(static_cast<size_t>(c.kept));
    EXPECT_EQ(FrameBytes(frame), expected);
    if (c.warning == nullptr) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      // Fatal on purpose: the next lines index the first entry, which must exist.
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].priority, 5);  // Android WARN.
      EXPECT_NE(log.lines()[0].text.find(c.warning), std::string::npos) << log.lines()[0].text;
    }
  }
}

TEST(H264FrameTest, StartCodeScanAndNalUnitTypes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool key_frame;
    // Offset of the first payload byte, one past the header. It equals the frame length when the
    // unit has no payload: in the 8-byte case it is 8, so the pointer is non-null and the length
    // 0.
    int custom_data_offset;  // -1: none.
  };
  // Types come from the low five bits: 0x65, 0xE5, 0x25 and 0x05 all give 5, while 0x7E, 0x1E and
  // 0xFE all give 30. A start code with no byte after it has no header and must not count.
  const Case kCases[] = {
      {"four-byte start code, type 5", {0x00, 0x00, 0x00, 0x01, 0x65, 0xAB}, true, -1},
      {"three-byte start code, header is the last byte", {0x00, 0x00, 0x01, 0x65}, true, -1},
      {"start code in the last three bytes", {0x41, 0xAB, 0x00, 0x00, 0x01}, false, -1},
      {"only a start code", {0x00, 0x00, 0x01}, false, -1},
      {"empty", {}, false, -1},
      {"type 5 with forbidden and reference bits", {0x00, 0x00, 0x01, 0xE5, 0xAB}, true, -1},
      {"type 5 with nal_ref_idc 0", {0x00, 0x00, 0x01, 0x05}, true, -1},
      {"type 6 is not a key frame", {0x00, 0x00, 0x01, 0x66, 0xAB}, false, -1},
      {"type 5 in the second unit",
       {0x00, 0x00, 0x01, 0x41, 0xAB, 0x00, 0x00, 0x00, 0x01, 0x25, 0xAB},
       true,
       -1},
      {"no start code, 05 bytes", {0x05, 0x65, 0x00, 0x01, 0x65}, false, -1},
      {"custom data 0x7E",
       {0x00, 0x00, 0x01, 0x41, 0xAB, 0x00, 0x00, 0x01, 0x7E, 0x08, 0x07},
       false,
       9},
      {"custom data 0x1E", {0x00, 0x00, 0x01, 0x1E, 0x08}, false, 4},
      {"custom data 0xFE", {0x00, 0x00, 0x01, 0xFE, 0x08}, false, 4},
      {"custom data unit with no payload",
       {0x00, 0x00, 0x01, 0x41, 0x00, 0x00, 0x01, 0x7E},
       false,
       8},
      {"custom data start code in the last three bytes",
       {0x00, 0x00, 0x01, 0x41, 0x00, 0x00, 0x01},
       false,
       -1},
      {"first custom data unit wins, runs to the end",
       {0x00, 0x00, 0x01, 0x7E, 0x10, 0x00, 0x00, 0x01, 0x7E, 0x08},
       false,
       4},
      {"key frame after the custom data unit",
       {0x00, 0x00, 0x01, 0x7E, 0x10, 0x00, 0x00, 0x01, 0x65, 0xAB},
       true,
       4},
      {"zero run before the start code",
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x65, 0xAB},
       true,
       -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BytesFrame holder(c.bytes);
    const H264Frame& frame = holder.frame();
    EXPECT_EQ(frame.IsKeyFrame(), c.key_frame);
    // Start values that no case expects, so the checks fail if FindCustomData leaves either output
    // unwritten.
    const uint8_t* data = reinterpret_cast<const uint8_t*>(1);
    int length = -1;
    frame.FindCustomData(&data, &length);
    if (c.custom_data_offset < 0) {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(length, 0);
    } else {
      EXPECT_EQ(data, frame.data() + c.custom_data_offset);
      EXPECT_EQ(length, frame.length() - c.custom_data_offset);
    }
  }
}

// The plain definition the scan must agree with: every position tested for
// 00 00 01 followed by at least one byte, first unit of the type wins.
const uint8_t* ReferenceFindNalUnit(const std::vector<uint8_t>& bytes, int type) {
  const int n = static_cast<int>(bytes.size());
  for (int i = 0; i + 3 < n; ++i) {
    // Moves on one byte after a unit of another type, whereas FindNalUnit resumes at the header.
    // Both find the same units, as no start code can begin on the second zero or the 01 of
    // another.
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == type) {
      return bytes.data() + i + 3;
    }
  }
  return nullptr;
}

TEST(H264FrameTest, StartCodeScanAgreesWithThePlainScanOnRandomFrames) {
  // Bytes drawn mostly from 00, 01 and the key and custom data headers, so
  // that start codes, near misses and units at the very end are frequent.
  const uint8_t kAlphabet[] = {0x00, 0x00, 0x00, 0x01, 0x01, 0x65, 0x7E, 0x41, 0xFF};
  // The fixed seed makes every run test the same frames, so a failure can be repeated.
  std::mt19937 random(264);
  for (int round = 0; round < 4000; ++round) {
    // Long frames of mostly other bytes too, so that start codes fall at every
    // offset of a longer scan.
    const bool sparse = round % 2 == 1;
    std::vector<uint8_t> bytes(random() % (sparse ? 200 : 40));
    for (uint8_t& byte : bytes) {
      // Setting the top bit rules out 00 and 01, so these bytes never form part of a start code.
      // The low five bits stay random, so such a byte can still be a header of type 5 or 30.
      byte = sparse && random() % 8 != 0 ? static_cast<uint8_t>(0x80 | random())
                                         : kAlphabet[random() % sizeof(kAlphabet)];
    }
    SCOPED_TRACE(::testing::PrintToString(bytes));
    BytesFrame holder(bytes);
    const H264Frame& frame = holder.frame();
    const uint8_t* key = ReferenceFindNalUnit(bytes, H264Frame::kKeyFrameNalUnitType);
    const uint8_t* custom = ReferenceFindNalUnit(bytes, H264Frame::kCustomDataNalUnitType);
    ASSERT_EQ(frame.IsKeyFrame(), key != nullptr);
    const uint8_t* data = nullptr;
    int length = -1;
    frame.FindCustomData(&data, &length);
    if (custom == nullptr) {
      ASSERT_EQ(data, nullptr);
      ASSERT_EQ(length, 0);
    } else {
      // The reference pointer lies in bytes and the frame's in its own array, so they are compared
      // as offsets.
      const int offset = static_cast<int>(custom + 1 - bytes.data());
      ASSERT_EQ(data, frame.data() + offset);
      ASSERT_EQ(length, frame.length() - offset);
    }
  }
}

// Every scan the CPU can run (the wide ones step over 64 positions at
// once) against the plain definition, on frames from the alphabet above and
// on long frames with one start code at every position, a near miss
// (00 00 02) just before it.
TEST(H264FrameTest, EveryStartCodeScanAgreesWithThePlainScan) {
  const auto plain = [](const std::vector<uint8_t>& bytes) -> const uint8_t* {
    // Written as i + 3 < size because size() - 3 would wrap around for frames shorter than three
    // bytes.
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
      if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) return bytes.data() + i + 3;
    }
    return nullptr;
  };
  std::vector<std::vector<uint8_t>> frames;
  const uint8_t kAlphabet[] = {0x00, 0x00, 0x00, 0x01, 0x01, 0x65, 0x7E, 0x41, 0xFF};
  std::mt19937 random(265);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 299. A 64-position step needs at least 67 bytes, so some frames reach
    // only the code for the remainder.
    std::vector<uint8_t> bytes(random() % 300);
    for (uint8_t& byte : bytes) {
      byte = random() % 16 != 0 ? static_cast<uint8_t>(0x80 | random())
                                : kAlphabet[random() % sizeof(kAlphabet)];
    }
    frames.push_back(bytes);
  }
  for (int at = 0; at < 300; ++at) {
    // A 300-byte frame exercises each stage of the portable scan: four steps of 64 positions, two
    // of 16, then positions 288 to 296 singly.
    std::vector<uint8_t> bytes(300, 0xAB);
    // The near miss passes the zero-pair test and fails only on its third byte. At 66 it covers 62
    // to 64, across a step boundary, with the real start code in the next step.
    if (at >= 4) {
      bytes[at - 4] = 0x00;
      bytes[at - 3] = 0x00;
      bytes[at - 2] = 0x02;
    }
    // From position 297 on, the start code ends the frame or is cut off by it, so the expected
    // result is null.
    for (int k = 0; k < 3 && at + k < 300; ++k) bytes[at + k] = k == 2 ? 0x01 : 0x00;
    frames.push_back(bytes);
  }
  const std::vector<internal::StartCodeScan> scans = internal::StartCodeScans();
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(scans.empty());
  for (size_t s = 0; s < scans.size(); ++s) {
    SCOPED_TRACE(s);
    for (const std::vector<uint8_t>& bytes : frames) {
      ASSERT_EQ(scans[s](bytes.data(), static_cast<int>(bytes.size())), plain(bytes))
          << ::testing::PrintToString(bytes);
    }
  }
}

TEST(H264FrameTest, ExtractCustomData) {
  struct Case {
    const char* name;
    std::string custom_data;  // Payload of the type-30 unit.
    bool has_reference;
    uint32_t reference;
    uint32_t flags;
  };
  // Parsed into the message before each extraction, so values that survived would show in the
  // empty message case, which expects neither field.
  const std::string kStale = "\x08\x63\x10\x63";
  // Marks a case whose reference is not checked; its has_reference value is then ignored too.
  constexpr uint32_t kAnyReference = 0xDEADBEEF;
  // Lengths are passed explicitly because a string built from a bare literal stops at the first
  // zero byte: the non-canonical varint would lose its last byte.
  const Case kCases[] = {
      {"reference and flags", std::string("\x08\x07\x10\x01", 4), true, 7, 1},
      {"no reference", std::string("\x10\x01", 2), false, 0, 1},
      {"empty message", "", false, 0, 0},
      {"non-canonical varint", std::string("\x08\x87\x80\x80\x80\x00", 6), true, 7, 0},
      {"uint32 sent as ten bytes", std::string("\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11),
       true, 0xFFFFFFFFu, 0},
      {"unknown field first", std::string("\x18\x05\x08\x07", 4), true, 7, 0},
      {"truncated after a field", std::string("\x08\x07\x10", 3), true, 7, 0},
      {"truncated length-delimited field", std::string("\x10\x02\x1A\x05\x41", 5), false, 0, 2},
      // The runtime may keep part of a varint cut by the end; only the field
      // read before it is pinned.
      {"truncated varint", std::string("\x10\x02\x08\xFF", 4), true, kAnyReference, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FrameBuilder builder;
    builder.Nal(0x41, 10).CustomData(c.custom_data);
    BytesFrame holder(builder.bytes());
    proto::VideoCustomData message;
    ASSERT_TRUE(message.ParseFromString(kStale));
    bool found = false;
    holder.frame().ExtractCustomData(&found, &message);
    // True even for empty or truncated payloads: it reports that the unit exists, not that parsing
    // succeeded.
    EXPECT_TRUE(found);
    if (c.reference != kAnyReference) {
      EXPECT_EQ(message.has_reference_frame_id(), c.has_reference);
      EXPECT_EQ(message.reference_frame_id(), c.reference);
    }
    EXPECT_EQ(message.flags(), c.flags);
  }
}

TEST(H264FrameTest, ExtractWithoutCustomDataLeavesTheMessageEmpty) {
  FrameBuilder builder;
  builder.Nal4(0x65, 20);
  BytesFrame holder(builder.bytes());
  proto::VideoCustomData message;
  // Both fields and found start out opposite to the expected result, so the test fails unless the
  // call clears the message and writes found.
  message.set_reference_frame_id(5);
  message.set_flags(1);
  bool found = true;
  holder.frame().ExtractCustomData(&found, &message);
  EXPECT_FALSE(found);
  EXPECT_FALSE(message.has_reference_frame_id());
  EXPECT_FALSE(message.has_flags());
  EXPECT_EQ(message.ByteSizeLong(), 0u);
}

TEST(H264FrameTest, CustomDataOverheadIsStartCodeAndHeader) {
  // Three start code bytes plus one header byte, matching the payload offset of 4 in the custom
  // data 0x1E case.
  EXPECT_EQ(H264Frame::custom_data_overhead_length(), 4);
}

}  // namespace
}  // namespace cloud::zentrik::media::video
