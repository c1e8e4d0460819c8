// One-line diagnostics and fatal checks.
//
// LOG(severity) << ...;  collects one line and, at the end of the statement,
// writes "base:line text\n" to the Android log (tag "native") and to stderr.
// CHECK(condition) << ...;  does nothing when the condition holds; otherwise
// writes "Check failed: <condition> " plus the inserted message at fatal
// severity and aborts. Checks guard contracts inside the library only: data
// from the network is validated before it reaches one.
//
// Any thread may log; nothing is shared between messages.
#ifndef MEDIA_COMMON_LOGGING_H_
#define MEDIA_COMMON_LOGGING_H_

#include <sstream>
#include <string>

namespace cloud::zentrik::media {

using LogSeverity = int;

constexpr LogSeverity VERBOSE = -2;
constexpr LogSeverity DEBUG = -1;
constexpr LogSeverity INFO = 0;
constexpr LogSeverity WARNING = 1;
constexpr LogSeverity ERROR = 2;
constexpr LogSeverity FATAL = 3;

// The Android log priority a severity is written with: severities are clamped
// to VERBOSE..FATAL, which map to priorities 2..7.
int AndroidLogPriority(LogSeverity severity);

// The part of |path| after its last '/', or the whole path without one.
std::string LogBaseName(const std::string& path);

class LogMessage {
 public:
  LogMessage(const char* file, int line, const char* tag, LogSeverity severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  // Writes the line; aborts after a FATAL message or one of the fatal form.
  virtual ~LogMessage();

  std::ostream& stream();

 protected:
  // The fatal form: always FATAL, always aborts.
  struct AlwaysFatal {};
  LogMessage(const char* file, int line, const char* tag, AlwaysFatal);

 private:
  class LineStream;

  void Init(const char* file, int line);

  const char* const tag_;
  const LogSeverity severity_;
  const bool always_fatal_;
  // The calling thread's reusable line, so that a message allocates nothing
  // once the thread has written its longest line; an own one, freed at the
  // end, while that is taken (a message built while streaming another).
  LineStream* line_;
  bool owns_line_ = false;
  // Length of the "tag : " prefix the stderr copy starts with.
  size_t prefix_length_ = 0;
};

// The form checks use: writes at FATAL severity and always aborts.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line, const char* tag)
      : LogMessage(file, line, tag, AlwaysFatal{}) {}
};

// Turns the stream expression of CHECK into void so both branches of the
// conditional agree.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace cloud::zentrik::media

#define ZENTRIK_LOG_TAG "native"

#define LOG(severity)                                                      \
  ::cloud::zentrik::media::LogMessage(__FILE__, __LINE__, ZENTRIK_LOG_TAG, \
                                      ::cloud::zentrik::media::severity)   \
      .stream()

#define CHECK(condition)                                                                           \
  (condition)                                                                                      \
      ? (void)0                                                                                    \
      : ::cloud::zentrik::media::LogMessageVoidify() &                                             \
            ::cloud::zentrik::media::LogMessageFatal(__FILE__, __LINE__, ZENTRIK_LOG_TAG).stream() \
                << "Check failed: " #condition " "

#endif  // MEDIA_COMMON_LOGGING_H_
