// Pins the wire behaviour of the generated lite classes that the library
// relies on: example encodings, preservation of unknown data, wrong wire
// types, the nesting limit and the failures the signal cryptor sees.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proto/control.pb.h"
#include "proto/video.pb.h"

namespace cloud::zentrik::proto {
namespace {

// Takes ints so that values above 0x7F can stand in the braces without a narrowing error; the cast
// keeps the low eight bits.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned char because a negative char would make c >> 4 a negative index into kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Returns false on malformed input. The message is cleared before parsing, so nothing set earlier
// survives the call.
template <typename Message>
bool Parse(const std::string& bytes, Message* message) {
  return message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// Nested messages are named with a dot in the schema but an underscore in C++, so
// Register_Subscription reports "Register.Subscription".
TEST(SchemaTest, TypeNames) {
  EXPECT_EQ(Signal().GetTypeName(), "cloud.zentrik.proto.Signal");
  EXPECT_EQ(Register_Subscription().GetTypeName(), "cloud.zentrik.proto.Register.Subscription");
  EXPECT_EQ(Touch_Pointer().GetTypeName(), "cloud.zentrik.proto.Touch.Pointer");
  EXPECT_EQ(VarnLog().GetTypeName(), "cloud.zentrik.proto.VarnLog");
  EXPECT_EQ(VideoCustomData().GetTypeName(), "cloud.zentrik.proto.VideoCustomData");
}

TEST(SchemaTest, EmptySignalRoundTrip) {
  Signal signal;
  EXPECT_EQ(signal.ByteSizeLong(), 0u);
  EXPECT_EQ(signal.SerializeAsString(), "");

  signal.mutable_pong();
  ASSERT_TRUE(Parse("", &signal));  // Parsing clears first.
  EXPECT_EQ(signal.payload_case(), Signal::PAYLOAD_NOT_SET);
}

TEST(SchemaTest, RegisterAckSignalIsThreeBytes) {
  Signal signal;
  signal.mutable_register_ack();
  // The bare number pins the field number itself, which the generated constant alone would not.
  // The tag is 28 << 3 | 2 = 226, as a varint E2 01; the 00 after it is the length of the empty
  // message.
  EXPECT_EQ(signal.payload_case(), 28);
  EXPECT_EQ(Hex(signal.SerializeAsString()), "E2 01 00");

  Signal parsed;
  ASSERT_TRUE(Parse(Bytes({0xE2, 0x01, 0x00}), &parsed));
  EXPECT_EQ(parsed.payload_case(), Signal::kRegisterAck);
}

TEST(SchemaTest, RegisterEncodingPutsKeyBetweenFieldsOneAndThree) {
  Register reg;
  reg.set_client_id("a");
  reg.set_name("c");
  Register_Subscription* subscription = reg.add_subscriptions();
  subscription->set_name("d");
  subscription->set_format("e");
  // Fields come out in number order. The unset key leaves no trace, so 1A (field 3) follows field
  // 1 directly. In 2A 06, field 5 carries the six bytes of the subscription.
  EXPECT_EQ(Hex(reg.SerializeAsString()), "0A 01 61 1A 01 63 2A 06 0A 01 64 12 01 65");

  // Set last, yet written second as 12 01 62: the order of the setter calls does not matter.
  reg.set_key("b");
  EXPECT_EQ(Hex(reg.SerializeAsString()), "0A 01 61 12 01 62 1A 01 63 2A 06 0A 01 64 12 01 65");

  Signal signal;
  *signal.mutable_register_() = reg;
  EXPECT_EQ(signal.payload_case(), Signal::kRegister);
  Signal parsed;
  ASSERT_TRUE(Parse(signal.SerializeAsString(), &parsed));
  ASSERT_EQ(parsed.payload_case(), Signal::kRegister);
  EXPECT_EQ(parsed.register_().key(), "b");
  ASSERT_EQ(parsed.register_().subscriptions_size(), 1);
  EXPECT_EQ(parsed.register_().subscriptions(0).format(), "e");
}

// The payload is a oneof, so touching one member through its mutable accessor drops whichever was
// there before.
TEST(SchemaTest, SettingAMemberClearsThePrevious) {
  Signal signal;
  signal.mutable_register_()->set_name("video_player");
  signal.mutable_video_status()->set_loss(true);
  EXPECT_EQ(signal.payload_case(), Signal::kVideoStatus);
  EXPECT_FALSE(signal.has_register_());

  // Two members on the wire: the last one read wins.
  Signal parsed;
  // 92 01 is the tag of member 18 and 9A 01 that of member 19, each with two bytes of content. The
  // second holds 08 03, that is, kind 3.
  ASSERT_TRUE(Parse(Bytes({0x92, 0x01, 0x02, 0x1A, 0x00, 0x9A, 0x01, 0x02, 0x08, 0x03}), &parsed));
  ASSERT_EQ(parsed.payload_case(), Signal::kShutdown);
  EXPECT_EQ(parsed.shutdown().kind(), SHUTDOWN_KIND_IDLE_TIMEOUT);
}

TEST(SchemaTest, VideoCustomDataEncodings) {
  struct Case {
    bool has_reference;
    uint32_t reference;
    bool has_flags;
    uint32_t flags;
    const char* hex;
  };
  // The largest uint32 takes five varint bytes: four carry 28 bits and 0F the remaining four. The
  // empty case shows that fields never set cost no bytes.
  const Case kCases[] = {
      {true, 0xFFFFFFFFu, false, 0, "08 FF FF FF FF 0F"},
      {true, 7, true, 1, "08 07 10 01"},
      {false, 0, false, 0, ""},
      {false, 0, true, 2, "10 02"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.hex);
    VideoCustomData data;
    if (c.has_reference) data.set_reference_frame_id(c.reference);
    if (c.has_flags) data.set_flags(c.flags);
    std::string bytes = data.SerializeAsString();
    EXPECT_EQ(Hex(bytes), c.hex);
    EXPECT_EQ(data.ByteSizeLong(), bytes.size());

    VideoCustomData parsed;
    // A stale value that the parse must clear: in the cases without a reference, 99 would
    // otherwise remain and fail the checks below.
    parsed.set_reference_frame_id(99);
    ASSERT_TRUE(Parse(bytes, &parsed));
    EXPECT_EQ(parsed.has_reference_frame_id(), c.has_reference);
    EXPECT_EQ(parsed.reference_frame_id(), c.reference);
    EXPECT_EQ(parsed.flags(), c.flags);
  }
}

// Unknown numbers, out-of-range enum values and known numbers with the wrong
// wire type survive a parse and are written back after the known fields, in
// the order read.
TEST(SchemaTest, UnknownDataIsPreservedAndWrittenBack) {
  struct Case {
    const char* name;
    std::string input;
    bool has_kind;
    std::string output;
  };
  // Each tag is the field number << 3 | wire type: 08 is field 1 as a varint, 0A the same field as
  // wire type 2. In the mixed case 08 01 moves to the front, while 28 05, 1A 01 41 and the fixed32
  // under 15 keep their order. 3B and 3C open and close a group numbered 7.
  const Case kCases[] = {
      {"enum value 9 out of range", Bytes({0x08, 0x09}), false, Bytes({0x08, 0x09})},
      // This runtime writes the value back as read (ten bytes), not cut to its
      // low 32 bits; a peer reading either form as an int32 gets -1.
      {"enum value -1 as ten bytes",
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), false,
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"enum value -1 as five bytes", Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), false,
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {"known field with wire type 2", Bytes({0x0A, 0x01, 0x41}), false, Bytes({0x0A, 0x01, 0x41})},
      {"unknown fields follow known ones in order read",
       Bytes({0x28, 0x05, 0x08, 0x01, 0x1A, 0x01, 0x41, 0x15, 1, 2, 3, 4}), true,
       Bytes({0x08, 0x01, 0x28, 0x05, 0x1A, 0x01, 0x41, 0x15, 1, 2, 3, 4})},
      {"unknown group kept whole", Bytes({0x3B, 0x08, 0x01, 0x3C, 0x08, 0x02}), true,
       Bytes({0x08, 0x02, 0x3B, 0x08, 0x01, 0x3C})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Shutdown shutdown;
    ASSERT_TRUE(Parse(c.input, &shutdown));
    // An enum value outside the schema leaves the field unset and is kept with the unknown data,
    // so has_kind() is false although field 1 was on the wire.
    EXPECT_EQ(shutdown.has_kind(), c.has_kind);
    EXPECT_EQ(Hex(shutdown.SerializeAsString()), Hex(c.output));
  }
}

TEST(SchemaTest, UnknownDataOfACarriedSignalSurvivesReserialization) {
  // A Touch from a newer Java side with field 9 unknown to this schema, and a
  // Signal member number (7) the schema does not use.
  const std::string input =
      Bytes({0x0A, 0x06, 0x08, 0x01, 0x48, 0x2A, 0x10, 0x03, 0x3A, 0x01, 0x58});
  Signal signal;
  ASSERT_TRUE(Parse(input, &signal));
  // The unknown member 7 comes after the Touch but does not displace it as the payload.
  ASSERT_EQ(signal.payload_case(), Signal::kTouch);
  EXPECT_EQ(signal.touch().kind(), TOUCH_KIND_MOVE);
  EXPECT_EQ(signal.touch().number_2(), 3);
  // Unknown data stays at the level where it was read. Inside the Touch, 48 2A (field 9, value 42)
  // moves behind 10 03, and the length stays 6; 3A 01 58 stays outside, after the Touch.
  EXPECT_EQ(Hex(signal.SerializeAsString()),
            Hex(Bytes({0x0A, 0x06, 0x08, 0x01, 0x10, 0x03, 0x48, 0x2A, 0x3A, 0x01, 0x58})));
}

// Signal -> LaunchIntent -> IntentData -> item_2 -> ...: `depth` messages
// nested below the Signal (serializing has no depth limit).
std::string NestedIntentSignal(int depth) {
  Signal signal;
  // These two calls already make levels 1 and 2, so the loop starts at 3 and depth must be at
  // least 2. Each mutable_item_2() marks the child as present, so even the empty innermost message
  // is written.
  IntentData* node = signal.mutable_launch_intent()->mutable_intent();
  for (int level = 3; level <= depth; ++level) node = node->mutable_item_2();
  return signal.SerializeAsString();
}

// Counts the given IntentData as 1 and adds one for each item_2 below it. The LaunchIntent around
// it is not counted, hence the + 1 in the caller.
int NestingDepth(const IntentData& data) {
  int depth = 1;
  const IntentData* node = &data;
  while (node->has_item_2()) {
    node = &node->item_2();
    ++depth;
  }
  return depth;
}

TEST(SchemaTest, NestingLimitIsOneHundredBelowTheSignal) {
  Signal signal;
  // 100 is protobuf's default recursion limit. Parsing at 100 and failing at 101 pins it from both
  // sides, and the depth check shows that no level was dropped.
  std::string at_limit = NestedIntentSignal(100);
  ASSERT_TRUE(Parse(at_limit, &signal));
  EXPECT_EQ(NestingDepth(signal.launch_intent().intent()) + 1, 100);

  std::string beyond = NestedIntentSignal(101);
  EXPECT_FALSE(Parse(beyond, &signal));
}

TEST(SchemaTest, VideoParamsWithOnlyEncryptionFlag) {
  VideoParams params;
  // 80 01 is the varint 128, that is, field 16 with wire type 0; the last 01 is the value true.
  ASSERT_TRUE(Parse(Bytes({0x80, 0x01, 0x01}), &params));
  EXPECT_TRUE(params.encryption_enabled());
  EXPECT_EQ(params.number_1(), 0);
  EXPECT_EQ(params.number_2(), 0);
  EXPECT_EQ(params.kind(), VIDEO_PARAMS_KIND_BASELINE);
  EXPECT_EQ(params.max_frame_length(), 0);
  EXPECT_EQ(params.max_num_channel_packets(), 0);
  EXPECT_EQ(params.register_receive_timeout_ms(), 0);
  EXPECT_EQ(params.frame_timeout_ms(), 0);
  EXPECT_EQ(params.receive_timeout_ms(), 0);
  EXPECT_EQ(params.first_frame_timeout_ms(), 0);
  EXPECT_EQ(params.number_10(), 0);
  // The getter gives 0 for an absent field as well as for one set to 0; only the has_ accessor
  // tells them apart.
  EXPECT_FALSE(params.has_max_frame_length());
}

TEST(SchemaTest, VideoStatusCarriesAllFive) {
  VideoStatus status;
  status.set_report_time(1000);
  status.set_last_decodable_frame_id(0xFFFFFFFFu);
  status.set_last_undecodable_frame_id(0);
  status.set_loss(false);
  status.set_bytes_received(0);
  // Fields explicitly set to 0 or false are still written, as 18 00, 20 00 and 28 00 show. E8 07
  // is 1000: 0x68 + (7 << 7) = 104 + 896.
  EXPECT_EQ(Hex(status.SerializeAsString()), "08 E8 07 10 FF FF FF FF 0F 18 00 20 00 28 00");
}

// The signal cryptor refuses what does not parse; these are the malformed
// inputs it may meet.
TEST(SchemaTest, MalformedInputFailsToParse) {
  struct Case {
    const char* name;
    std::string input;
  };
  // In the last case the length 1 covers only the tag 08, so its value lies outside the
  // sub-message. A group must be closed by its own end tag: 3B without 3C fails, and so does 0C
  // with nothing open.
  const Case kCases[] = {
      {"ends inside a tag", Bytes({0xE2})},
      {"ends inside a length", Bytes({0xE2, 0x01})},
      {"length beyond the input", Bytes({0xE2, 0x01, 0x05, 0x00})},
      {"ends inside a fixed64", Bytes({0x1A, 0x03, 0x09, 0x00, 0x00})},
      {"zero tag", Bytes({0x00, 0xE2, 0x01, 0x00})},
      {"wire type 6", Bytes({0x0E})},
      {"wire type 7", Bytes({0x0F})},
      {"end group with no group open", Bytes({0x0C})},
      {"group without its end", Bytes({0x3B, 0x08, 0x01})},
      {"sub-message content overruns its length", Bytes({0x9A, 0x01, 0x01, 0x08, 0x01})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new Signal for each case, so no result depends on what a failed parse left behind.
    Signal signal;
    EXPECT_FALSE(Parse(c.input, &signal));
  }
}

}  // namespace
}  // namespace cloud::zentrik::proto
