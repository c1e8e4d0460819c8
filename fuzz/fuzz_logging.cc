#include "fuzz/fuzz_logging.h"

#include <android/log.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "platform/android_log_observer.h"

namespace cloud::zentrik::fuzz {
namespace {

void WriteFatalLines(void*, int priority, const char*, const char* text) {
  if (priority < ANDROID_LOG_FATAL) return;
  ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

}  // namespace

void QuietLibraryLog() {
  if (std::getenv("ZENTRIK_FUZZ_LOG") != nullptr) return;
  // A stream without a buffer drops everything written to it.
  std::cerr.rdbuf(nullptr);
  platform::SetAndroidLogObserver(&WriteFatalLines, nullptr);
}

}  // namespace cloud::zentrik::fuzz
