/*
 * Runs the argument conversions and the exception logger against a real Java VM, so the arrays and
 * strings passed in are true Java objects. The tests share the VM and thread that Env() sets up on
 * first use, and the fixture gives each test its own local reference frame. Conversion tests build
 * Java values with Bytes() and String() and compare the resulting record or message; the last test
 * throws a Java exception and reads the captured log.
 */
#include "framework/jni/bindings/java_arguments.h"

#include <jni.h>

#include <string>
#include <vector>

#include "framework/jni/bindings/jni_util.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace cloud::zentrik::jni {
namespace {

// One Java VM for the whole program (a process can create only one); this
// thread stays attached.
JNIEnv* Env() {
  // The lambda runs on the first call only and its result is kept, even a null one, so after a
  // failed creation later tests stop in SetUp() instead of trying again.
  static JNIEnv* env = [] {
    JavaVMOption options[] = {{const_cast<char*>("-Xcheck:jni"), nullptr}};
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = 1;
    args.options = options;
    // With JNI_FALSE the VM refuses to start on an option it does not know, so the tests cannot
    // run unnoticed without the JNI checks.
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = nullptr;
    JNIEnv* created = nullptr;
    if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&created), &args) != JNI_OK) return created;
    return created;
  }();
  return env;
}

class JavaArgumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = Env();
    ASSERT_NE(env_, nullptr) << "no Java VM";
    // This thread does not return to Java between tests, so nothing else would free their local
    // references; TearDown() pops the frame and drops them together.
    ASSERT_EQ(env_->PushLocalFrame(32), JNI_OK);
  }
  void TearDown() override {
    if (env_ != nullptr) {
      EXPECT_FALSE(env_->ExceptionCheck());
      env_->PopLocalFrame(nullptr);
    }
  }

  jbyteArray Bytes(const std::vector<uint8_t>& bytes) {
    jbyteArray array = env_->NewByteArray(static_cast<jsize>(bytes.size()));
    env_->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                             reinterpret_cast<const jbyte*>(bytes.data()));
    return array;
  }
  jstring String(const char* text) { return env_->NewStringUTF(text); }

  JNIEnv* env_ = nullptr;
};

// The has_ checks tell an absent field from one sent as 0, which the getters alone cannot do; the
// size of 0 also covers fields not listed here.
TEST_F(JavaArgumentsTest, EmptyParamsGiveAllZeroVideoParams) {
  media::VideoPlayerOptions options = VideoPlayerOptionsFromJava(
      env_, Bytes({}), String("10.0.0.7"), 4000, String("client-7"), String("00ff"));
  const proto::VideoParams& params = options.params;
  // The record's defaults play no part once Java passes its bytes.
  EXPECT_FALSE(params.has_max_frame_length());
  EXPECT_FALSE(params.has_max_num_channel_packets());
  EXPECT_FALSE(params.has_register_receive_timeout_ms());
  EXPECT_FALSE(params.has_frame_timeout_ms());
  EXPECT_FALSE(params.has_receive_timeout_ms());
  EXPECT_FALSE(params.has_first_frame_timeout_ms());
  EXPECT_FALSE(params.has_encryption_enabled());
  EXPECT_EQ(params.max_frame_length(), 0);
  EXPECT_EQ(params.max_num_channel_packets(), 0);
  EXPECT_EQ(params.register_receive_timeout_ms(), 0);
  EXPECT_EQ(params.frame_timeout_ms(), 0);
  EXPECT_EQ(params.receive_timeout_ms(), 0);
  EXPECT_EQ(params.first_frame_timeout_ms(), 0);
  EXPECT_FALSE(params.encryption_enabled());
  EXPECT_EQ(params.ByteSizeLong(), 0u);

  EXPECT_EQ(options.address, "10.0.0.7");
  EXPECT_EQ(options.port, 4000);
  EXPECT_EQ(options.id, "client-7");
  EXPECT_EQ(options.key, "00ff");
}

TEST_F(JavaArgumentsTest, ParamsBytesAreParsedAndAFaultyTailIsNotExamined) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int max_frame_length;
    int max_num_channel_packets;
    bool encryption_enabled;
  };
  // A tag is the field number times 8 plus the wire type, so 0x20 is field 4 as a varint. Varints
  // hold 7 bits a byte, lowest first: B0 EA 01 is 48 + 106 * 128 + 1 * 16384 = 30000, and the
  // two-byte tag 80 01 is 128, field 16.
  const Case cases[] = {
      // Field 4 = 30000, field 5 = 30, field 16 = true.
      {"well formed", {0x20, 0xB0, 0xEA, 0x01, 0x28, 0x1E, 0x80, 0x01, 0x01}, 30000, 30, true},
      // Field 4 = 30, then the tag of field 5 without its value.
      {"truncated after field 4", {0x20, 0x1E, 0x28}, 30, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media::VideoPlayerOptions options =
        VideoPlayerOptionsFromJava(env_, Bytes(c.bytes), String(""), 0, String(""), String(""));
    EXPECT_EQ(options.params.max_frame_length(), c.max_frame_length);
    EXPECT_EQ(options.params.max_num_channel_packets(), c.max_num_channel_packets);
    EXPECT_EQ(options.params.encryption_enabled(), c.encryption_enabled);
    EXPECT_EQ(options.params.frame_timeout_ms(), 0);
  }
}

TEST_F(JavaArgumentsTest, ControlStreamerArgumentsLandInTheirFields) {
  media::ControlStreamerOptions options = ControlStreamerOptionsFromJava(
      env_, String("192.168.1.2"), 5005, String("id-1"), String("abcd"), 250, 20);
  EXPECT_EQ(options.address, "192.168.1.2");
  EXPECT_EQ(options.port, 5005);
  EXPECT_EQ(options.id, "id-1");
  EXPECT_EQ(options.key, "abcd");
  EXPECT_EQ(options.handshake_timeout_ms, 250);
  EXPECT_EQ(options.receive_timeout_ms, 20);
}

// The message starts with another payload, which the parse must replace. The bytes E2 01 form the
// tag 98 + 128 = 226, field 28 with wire type 2, and 00 is its length.
TEST_F(JavaArgumentsTest, SignalBytesParseIntoAFreshMessage) {
  proto::Signal signal;
  signal.mutable_pong()->set_number_1(5);
  // A Signal holding an empty RegisterAck.
  ParseFromJava(env_, Bytes({0xE2, 0x01, 0x00}), &signal);
  EXPECT_EQ(signal.payload_case(), proto::Signal::kRegisterAck);
  // The empty input is the stricter check: a parse that merged instead of replacing would leave
  // the RegisterAck in place.
  ParseFromJava(env_, Bytes({}), &signal);
  EXPECT_EQ(signal.payload_case(), proto::Signal::PAYLOAD_NOT_SET);
}

TEST_F(JavaArgumentsTest, PendingExceptionIsLoggedAndCleared) {
  testing::ScopedLogCapture log;
  EXPECT_FALSE(LogAndClearPendingException(env_, "nothing: "));
  EXPECT_TRUE(log.texts().empty());

  env_->ThrowNew(env_->FindClass("java/lang/IllegalStateException"), "frame 3 rejected");
  ASSERT_TRUE(env_->ExceptionCheck());
  EXPECT_TRUE(LogAndClearPendingException(env_, "decodeAndRender threw for frame 3: "));
  EXPECT_FALSE(env_->ExceptionCheck());
  ASSERT_EQ(log.lines().size(), 1u);
  // Throwable.toString() joins the class name and the message with a colon and a space; searching
  // leaves room for other text on the line.
  EXPECT_NE(log.lines()[0].text.find(
                "decodeAndRender threw for frame 3: java.lang.IllegalStateException: "
                "frame 3 rejected"),
            std::string::npos)
      << log.lines()[0].text;
}

}  // namespace
}  // namespace cloud::zentrik::jni
