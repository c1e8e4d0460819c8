// Captures every line the library writes to the Android log while an
// instance lives. Only one capture may be active at a time. Starting one
// gives every rate-limited log site its full allowance again.
#ifndef TESTING_LOG_CAPTURE_H_
#define TESTING_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

namespace cloud::zentrik::testing {

struct LogLine {
  int priority;
  std::string tag;
  std::string text;
};

class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  ~ScopedLogCapture();

  std::vector<LogLine> lines() const;
  // Texts only, in order.
  std::vector<std::string> texts() const;
  // Number of lines whose text contains |needle|.
  int Count(const std::string& needle) const;
  bool Contains(const std::string& needle) const { return Count(needle) > 0; }
  void Clear();

 private:
  static void Observe(void* context, int priority, const char* tag, const char* text);

  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace cloud::zentrik::testing

#endif  // TESTING_LOG_CAPTURE_H_
