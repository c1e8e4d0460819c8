/*
 * Points ZENTRIK_LOGCAT at a temporary file, logs four entries and compares the whole file with
 * the expected lines.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "android/log.h"

namespace {

// The file is chosen when the process first logs, so this program logs
// nothing before the environment names it.
TEST(AndroidLogStandinTest, AppendsEveryEntryWithItsPriorityToTheFileTheEnvironmentNames) {
  const std::string path = ::testing::TempDir() + "android_log_standin_test.logcat";
  // Entries are appended, so a file left by an earlier run would show up in the comparison.
  std::remove(path.c_str());
  ASSERT_EQ(setenv("ZENTRIK_LOGCAT", path.c_str(), 1), 0);
  __android_log_write(ANDROID_LOG_WARN, "native", "video_player.cc:12 A warning.\n");
  __android_log_write(ANDROID_LOG_ERROR, "native", "socket_util.cc:9 Without a newline.");
  __android_log_write(ANDROID_LOG_VERBOSE, "other", "");
  __android_log_write(ANDROID_LOG_FATAL, "native", "terminating.\n");
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The second and third entries gain a newline, the empty one included; the first and last
  // already have theirs and get no second.
  EXPECT_EQ(text,
            "W/native: video_player.cc:12 A warning.\n"
            "E/native: socket_util.cc:9 Without a newline.\n"
            "V/other: \n"
            "F/native: terminating.\n");
  std::remove(path.c_str());
}

}  // namespace
