#include "util/reedsolomon/check.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "platform/android_log_observer.h"

namespace cloud::zentrik::reedsolomon {
namespace {

// Echoes each Android log entry to stderr as "[priority tag] text" so that a
// death test can see what the log received before the abort.
void EchoToStderr(void*, int priority, const char* tag, const char* text) {
  std::fprintf(stderr, "[%d %s] %s", priority, tag, text);
}

TEST(ReedSolomonCheckDeathTest, WritesTheLibraryLineToLogAndStderrThenTerminates) {
  EXPECT_DEATH(
      {
        platform::SetAndroidLogObserver(&EchoToStderr, nullptr);
        const int three = 3;
        RS_CHECK(1 + 1 == three) << "Arithmetic is broken.";
      },
      "\\[7 native\\] check_test\\.cc:[0-9]+ Check failed: 1 \\+ 1 == three Arithmetic is "
      "broken\\.\n"
      "native : check_test\\.cc:[0-9]+ Check failed: 1 \\+ 1 == three Arithmetic is broken\\.\n"
      "\\[7 native\\] terminating\\.\n");
}

TEST(ReedSolomonCheckTest, HoldingConditionWritesNothingAndSkipsTheMessage) {
  int evaluated = 0;
  auto message = [&evaluated]() {
    ++evaluated;
    return "never";
  };
  RS_CHECK(evaluated == 0) << message();
  EXPECT_EQ(evaluated, 0);
}

}  // namespace
}  // namespace cloud::zentrik::reedsolomon
