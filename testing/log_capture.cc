/*
 * Records log lines by registering Observe with the instance as its context. Observe appends to
 * lines_ under mutex_, and the readers take the same mutex and return copies or counts, so a line
 * may arrive on another thread while a test reads.
 */
#include "testing/log_capture.h"

#include "media/common/logging.h"
#include "platform/android_log_observer.h"

namespace cloud::zentrik::testing {

ScopedLogCapture::ScopedLogCapture() {
  // Each capture counts lines from a clean start, whatever earlier tests
  // wrote from the same rate-limited sites.
  media::ResetLogRateLimitsForTesting();
  platform::SetAndroidLogObserver(&ScopedLogCapture::Observe, this);
}

// The observer holds a raw pointer to this object, so it is removed before the members are
// destroyed.
ScopedLogCapture::~ScopedLogCapture() { platform::SetAndroidLogObserver(nullptr, nullptr); }

void ScopedLogCapture::Observe(void* context, int priority, const char* tag, const char* text) {
  auto* self = static_cast<ScopedLogCapture*>(context);
  std::lock_guard<std::mutex> lock(self->mutex_);
  // Tag and text are copied into strings, so the record does not depend on the caller's pointers.
  self->lines_.push_back({priority, tag, text});
}

std::vector<LogLine> ScopedLogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> ScopedLogCapture::texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  for (const LogLine& line : lines_) texts.push_back(line.text);
  return texts;
}

int ScopedLogCapture::Count(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const LogLine& line : lines_) {
    // A line counts once however often needle occurs in it; an empty needle matches each line.
    if (line.text.find(needle) != std::string::npos) ++count;
  }
  return count;
}

void ScopedLogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace cloud::zentrik::testing
