#include "media/common/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <string>
#include <thread>
#include <vector>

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

// A limited site writes its first lines of a second unchanged and counts the
// rest; the count comes out in one line from the same site. Another site, and
// plain LOG, are not affected.
TEST(LoggingTest, LimitedSitesLeaveOutTheRestOfASecond) {
  ScopedLogCapture capture;
  // All within one second of the clock, so that no line opens a new one.
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (now.tv_nsec > 800'000'000) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec));
  }
  const int limited_line = __LINE__ + 3;
  for (int i = 0; i < 25; ++i) {
    LOG(WARNING) << "plain " << i;
    LOG_LIMITED(WARNING) << "flood " << i;
    if (i % 5 == 0) LOG_LIMITED(ERROR) << "other " << i;
  }
  FlushLeftOutLogLines();
  FlushLeftOutLogLines();  // nothing left to report a second time

  EXPECT_EQ(capture.Count("plain "), 25);
  EXPECT_EQ(capture.Count("other "), 5);
  std::vector<std::string> flood;
  for (const testing::LogLine& line : capture.lines()) {
    if (line.text.find("flood ") != std::string::npos ||
        line.text.find("Left out") != std::string::npos) {
      flood.push_back(line.text);
      EXPECT_EQ(line.priority, 5);
    }
  }
  const std::string site = "logging_test.cc:" + std::to_string(limited_line) + " ";
  std::vector<std::string> expected;
  for (int i = 0; i < kLimitedLinesPerSecond; ++i) {
    expected.push_back(site + "flood " + std::to_string(i) + "\n");
  }
  expected.push_back(site + "Left out " + std::to_string(25 - kLimitedLinesPerSecond) +
                     " similar lines.\n");
  EXPECT_EQ(flood, expected);
}

// The next second gives the site its allowance again; its first line there
// reports what the last one left out.
TEST(LoggingTest, LimitedSiteReportsLeftOutLinesInTheNextSecond) {
  ScopedLogCapture capture;
  auto write = [](int i) { LOG_LIMITED(INFO) << "tick " << i; };
  // The first writes all within one second, so that three are left out.
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  if (start.tv_nsec > 800'000'000) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - start.tv_nsec));
  }
  for (int i = 0; i < kLimitedLinesPerSecond + 3; ++i) write(i);
  // Bounded: at most a little over one second of the monotonic clock.
  clock_gettime(CLOCK_MONOTONIC, &start);
  timespec now = start;
  while (now.tv_sec == start.tv_sec) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    clock_gettime(CLOCK_MONOTONIC, &now);
  }
  write(100);
  const std::vector<std::string> texts = capture.texts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_NE(texts[texts.size() - 2].find("Left out 3 similar lines."), std::string::npos);
  EXPECT_NE(texts.back().find("tick 100"), std::string::npos);
  EXPECT_EQ(capture.Count("tick "), static_cast<int>(texts.size()) - 1);
}

// The count line is grammatical: one line, two lines.
TEST(LoggingTest, LeftOutCountSaysLineForOne) {
  struct Case {
    int left_out;
    const char* expected;
  } cases[] = {{1, "Left out 1 similar line.\n"}, {2, "Left out 2 similar lines.\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left_out);
    ResetLogRateLimitsForTesting();
    ScopedLogCapture capture;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_nsec > 800'000'000) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec));
    }
    for (int i = 0; i < kLimitedLinesPerSecond + c.left_out; ++i) {
      LOG_LIMITED(WARNING) << "burst " << i;
    }
    FlushLeftOutLogLines();
    const std::vector<std::string> texts = capture.texts();
    ASSERT_EQ(texts.size(), static_cast<size_t>(kLimitedLinesPerSecond + 1));
    EXPECT_THAT(texts.back(), ::testing::EndsWith(c.expected));
  }
}

// Restores the process-wide minimum that a test changes.
class ScopedMinLogSeverity {
 public:
  explicit ScopedMinLogSeverity(LogSeverity severity) : saved_(MinLogSeverity()) {
    SetMinLogSeverity(severity);
  }
  ~ScopedMinLogSeverity() { SetMinLogSeverity(saved_); }

 private:
  const LogSeverity saved_;
};

// Lines below the minimum reach neither the Android log nor stderr, and
// their arguments are not even evaluated; the minimum is clamped, so even
// the highest setting writes fatal-severity lines (here one above FATAL,
// which does not abort).
TEST(LoggingTest, MinimumSeverityFiltersBothOutputs) {
  struct Case {
    LogSeverity minimum;
    std::vector<int> priorities;
  } cases[] = {
      {-9, {2, 3, 4, 5, 6, 7}},
      {VERBOSE, {2, 3, 4, 5, 6, 7}},
      {INFO, {4, 5, 6, 7}},
      {ERROR, {6, 7}},
      {9, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minimum);
    ScopedMinLogSeverity minimum(c.minimum);
    ScopedLogCapture capture;
    int evaluations = 0;
    ::testing::internal::CaptureStderr();
    LOG(VERBOSE) << "v" << ++evaluations;
    LOG(DEBUG) << "d" << ++evaluations;
    LOG(INFO) << "i" << ++evaluations;
    LOG(WARNING) << "w" << ++evaluations;
    LOG(ERROR) << "e" << ++evaluations;
    LogMessage("f.cc", 1, "native", 4).stream() << "above fatal";
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    std::vector<int> priorities;
    for (const auto& line : capture.lines()) {
      priorities.push_back(line.priority);
      EXPECT_NE(stderr_text.find("native : " + line.text), std::string::npos) << line.text;
    }
    EXPECT_EQ(priorities, c.priorities);
    EXPECT_EQ(evaluations, static_cast<int>(c.priorities.size()) - 1);
    EXPECT_EQ(static_cast<size_t>(std::count(stderr_text.begin(), stderr_text.end(), '\n')),
              c.priorities.size());
  }
}

// A limited site below the minimum neither writes nor counts: once the
// minimum is lowered again it has its whole allowance, and reports nothing
// left out.
TEST(LoggingTest, FilteredLimitedLinesAreNotCountedAsLeftOut) {
  ResetLogRateLimitsForTesting();
  ScopedLogCapture capture;
  auto write = [](int i) { LOG_LIMITED(DEBUG) << "quiet " << i; };
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (now.tv_nsec > 800'000'000) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec));
  }
  {
    ScopedMinLogSeverity minimum(WARNING);
    for (int i = 0; i < 50; ++i) write(i);
    FlushLeftOutLogLines();
  }
  EXPECT_TRUE(capture.lines().empty());
  for (int i = 0; i < kLimitedLinesPerSecond; ++i) write(i);
  FlushLeftOutLogLines();
  EXPECT_EQ(capture.Count("quiet "), kLimitedLinesPerSecond);
  EXPECT_EQ(capture.Count("Left out"), 0);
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

TEST(LoggingTest, EveryLineStartsWithFreshFormatting) {
  ScopedLogCapture capture;
  LOG(INFO) << std::hex << std::showbase << std::setfill('*') << std::setw(6) << 255 << " "
            << std::fixed << std::setprecision(1) << 2.25;
  LOG(INFO) << 255 << " " << 2.25 << " " << std::setw(4) << 7;
  EXPECT_THAT(capture.texts(), ElementsAre(::testing::EndsWith(" **0xff 2.2\n"),
                                           ::testing::EndsWith(" 255 2.25    7\n")));
}

// A value whose printing logs: the inner line is written whole and first,
// the outer one is not disturbed by it.
struct LogsWhenPrinted {
  int value;
};
std::ostream& operator<<(std::ostream& out, const LogsWhenPrinted& printed) {
  LOG(DEBUG) << "printing " << printed.value;
  return out << "<" << printed.value << ">";
}

TEST(LoggingTest, MessageBuiltWhileStreamingAnotherIsWrittenWhole) {
  ScopedLogCapture capture;
  const int line = __LINE__ + 1;
  LOG(INFO) << "outer " << LogsWhenPrinted{3} << " end";
  LOG(INFO) << "after";
  const auto texts = capture.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_THAT(texts[0], ::testing::EndsWith(" printing 3\n"));
  EXPECT_EQ(texts[1], "logging_test.cc:" + std::to_string(line) + " outer <3> end\n");
  EXPECT_THAT(texts[2], ::testing::EndsWith(" after\n"));
}

TEST(LoggingTest, LongLinesAndManyThreadsStayWhole) {
  ScopedLogCapture capture;
  const std::string long_text(5000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &long_text] {
      for (int i = 0; i < 50; ++i) LOG(INFO) << "thread " << t << " line " << i << " " << long_text;
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto texts = capture.texts();
  ASSERT_EQ(texts.size(), 200u);
  for (const std::string& text : texts) {
    ASSERT_THAT(text,
                ::testing::MatchesRegex("logging_test.cc:[0-9]+ thread [0-3] line [0-9]+ x+\n"));
    ASSERT_THAT(text, ::testing::EndsWith(" " + long_text + "\n"));
  }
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
