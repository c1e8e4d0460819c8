#include "media/common/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/android_log_observer.h"
#include "testing/log_capture.h"

namespace cloud::zentrik::media {
namespace {

using ::testing::ElementsAre;
using testing::ScopedLogCapture;

TEST(LoggingTest, LineStartsWithBaseNameAndLine) {
  ScopedLogCapture capture;
  const int line = __LINE__ + 1;
  LOG(INFO) << "frame " << 42 << " done";
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, 4);
  EXPECT_EQ(lines[0].tag, "native");
  EXPECT_EQ(lines[0].text, "logging_test.cc:" + std::to_string(line) + " frame 42 done\n");
}

TEST(LoggingTest, BaseNameIsThePartAfterTheLastSlash) {
  struct Case {
    const char* path;
    const char* expected_start;
  } cases[] = {
      {"media/video/channel_decoder.cc", "channel_decoder.cc:7 "},
      {"udp_socket.cc", "udp_socket.cc:7 "},
      {"/abs/dir/", ":7 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedLogCapture capture;
    LogMessage(c.path, 7, "native", WARNING).stream() << "x";
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text, std::string(c.expected_start) + "x\n");
  }
}

TEST(LoggingTest, SeveritiesMapToAndroidPrioritiesClamped) {
  EXPECT_EQ(AndroidLogPriority(-7), 2);
  EXPECT_EQ(AndroidLogPriority(VERBOSE), 2);
  EXPECT_EQ(AndroidLogPriority(DEBUG), 3);
  EXPECT_EQ(AndroidLogPriority(INFO), 4);
  EXPECT_EQ(AndroidLogPriority(WARNING), 5);
  EXPECT_EQ(AndroidLogPriority(ERROR), 6);
  EXPECT_EQ(AndroidLogPriority(FATAL), 7);
  EXPECT_EQ(AndroidLogPriority(9), 7);

  // Nothing is filtered: verbose lines are written too, and an out-of-range
  // severity above FATAL is written at priority 7 without ending the process.
  ScopedLogCapture capture;
  LOG(VERBOSE) << "v";
  LOG(DEBUG) << "d";
  LogMessage("f.cc", 1, "native", 4).stream() << "above fatal";
  std::vector<int> priorities;
  for (const auto& line : capture.lines()) priorities.push_back(line.priority);
  EXPECT_THAT(priorities, ElementsAre(2, 3, 7));
}

TEST(LoggingTest, HoldingCheckWritesNothing) {
  ScopedLogCapture capture;
  int evaluations = 0;
  CHECK(++evaluations == 1) << "never written";
  EXPECT_EQ(evaluations, 1);
  EXPECT_TRUE(capture.lines().empty());
}

// In the child process the stand-in log is echoed to stderr with its
// priority, so a death test can see both what the Android log and what
// stderr received, in order.
void EchoAndroidLogToStderr() {
  platform::SetAndroidLogObserver(
      [](void*, int priority, const char* tag, const char* text) {
        std::fprintf(stderr, "[%d %s]%s", priority, tag, text);
      },
      nullptr);
}

TEST(LoggingDeathTest, FatalLogWritesLineThenTerminatingThenAborts) {
  EXPECT_DEATH(
      {
        EchoAndroidLogToStderr();
        LOG(FATAL) << "giving up";
      },
      "\\[7 native\\]logging_test.cc:[0-9]+ giving up\n"
      "native : logging_test.cc:[0-9]+ giving up\n"
      "\\[7 native\\]terminating.\n");
}

TEST(LoggingDeathTest, FailedCheckWritesConditionAndMessage) {
  const int capacity = -5;
  EXPECT_DEATH(
      {
        EchoAndroidLogToStderr();
        CHECK(capacity >= 0) << "Capacity is negative.";
      },
      "\\[7 native\\]logging_test.cc:[0-9]+ Check failed: capacity >= 0 Capacity is negative.\n"
      "native : logging_test.cc:[0-9]+ Check failed: capacity >= 0 Capacity is negative.\n"
      "\\[7 native\\]terminating.\n");
}

}  // namespace
}  // namespace cloud::zentrik::media
