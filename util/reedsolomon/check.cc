/*
 * Builds the text of a failed check in a stream and, on destruction, writes it to the Android log
 * and stderr and aborts. The file and line prefix goes in first, so whatever the caller streams in
 * follows it.
 */
#include "util/reedsolomon/check.h"

#include <android/log.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace cloud::zentrik::reedsolomon::internal {

namespace {
constexpr char kTag[] = "native";
}  // namespace

CheckFailure::CheckFailure(const char* file, int line) {
  const char* slash = std::strrchr(file, '/');
  // A path without a slash is kept whole.
  stream_ << (slash == nullptr ? file : slash + 1) << ":" << line << " ";
}

CheckFailure::~CheckFailure() {
  stream_ << "\n";
  const std::string text = stream_.str();
  __android_log_write(ANDROID_LOG_FATAL, kTag, text.c_str());
  const std::string line = std::string(kTag) + " : " + text;
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
  __android_log_write(ANDROID_LOG_FATAL, kTag, "terminating.\n");
  std::abort();
}

}  // namespace cloud::zentrik::reedsolomon::internal
