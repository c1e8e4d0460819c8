// One-line diagnostics and fatal checks.
//
// LOG(severity) << ...;  collects one line and, at the end of the statement,
// writes "base:line text\n" to the Android log (tag "native") and to stderr.
// CHECK(condition) << ...;  does nothing when the condition holds; otherwise
// writes "Check failed: <condition> " plus the inserted message at fatal
// severity and aborts. Checks guard contracts inside the library only: data
// from the network is validated before it reaches one.
//
// DCHECK(condition) << ...;  is CHECK in debug builds only (see below).
//
// LOG_LIMITED(severity) << ...;  is LOG for lines that data from the network
// triggers (a bad datagram, a dropped packet): each such call site writes at
// most kLimitedLinesPerSecond lines in each second of the monotonic clock and
// counts the rest; its next line after that second, or
// FlushLeftOutLogLines(), says how many were left out. A flood of bad
// datagrams thus cannot flood the system log. Lines that are not driven by
// the network (a run's start, end and errors, checks) use LOG and are never
// left out.
//
// The lowest severity written is one process-wide setting (SetMinLogSeverity),
// VERBOSE until changed, so that every line is written: a LOG or LOG_LIMITED
// below it formats nothing and writes nothing, to the Android log or to
// stderr, and a limited site does not count it. FATAL lines and checks are
// always written.
//
// Any thread may log; nothing is shared between messages but that setting
// and the counters of the limited call sites, which are atomics.
#ifndef MEDIA_COMMON_LOGGING_H_
#define MEDIA_COMMON_LOGGING_H_

#include <atomic>
#include <cstdint>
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

// Sets the lowest severity written from now on, clamped to VERBOSE..FATAL.
// Any thread, any time.
void SetMinLogSeverity(LogSeverity severity);
LogSeverity MinLogSeverity();

namespace internal {
extern std::atomic<LogSeverity> g_min_log_severity;
}  // namespace internal

// Whether a line of |severity| is written now.
inline bool LogSeverityEnabled(LogSeverity severity) {
  return severity >= FATAL ||
         severity >= internal::g_min_log_severity.load(std::memory_order_relaxed);
}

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

// Lines one LOG_LIMITED call site writes in a second before it leaves lines
// out.
constexpr int kLimitedLinesPerSecond = 10;

// The counters of one LOG_LIMITED call site (a static, one per site).
class LogRateLimiter {
 public:
  constexpr LogRateLimiter(const char* file, int line, LogSeverity severity)
      : file_(file), line_(line), severity_(severity) {}
  LogRateLimiter(const LogRateLimiter&) = delete;
  LogRateLimiter& operator=(const LogRateLimiter&) = delete;

  // Whether the site may write its line now; counts it as left out if not.
  // The first call of a new second first writes how many lines the site left
  // out before, if any.
  bool Allow();
  // Writes "Left out N similar lines." ("line" for one) for the lines left
  // out so far, if any.
  void Flush();
  // Forgets what the site wrote and left out, silently.
  void Reset();

  // Every limiter that has been used, newest first.
  static LogRateLimiter* first() { return first_.load(std::memory_order_acquire); }
  LogRateLimiter* next() const { return next_; }

 private:
  void Register();

  static std::atomic<LogRateLimiter*> first_;

  const char* const file_;
  const int line_;
  const LogSeverity severity_;
  std::atomic<int64_t> second_{-1};
  std::atomic<int> written_{0};
  std::atomic<int64_t> left_out_{0};
  std::atomic<bool> registered_{false};
  LogRateLimiter* next_ = nullptr;
};

// Writes the count of every LOG_LIMITED site that has left lines out, so a
// run's last flood is reported when the run ends.
void FlushLeftOutLogLines();

// Gives every LOG_LIMITED site its full allowance again, without reporting
// what was left out: for tests that count lines, case by case.
void ResetLogRateLimitsForTesting();

}  // namespace cloud::zentrik::media

#define ZENTRIK_LOG_TAG "native"

// The stream of a LogMessage written at the end of the statement, whatever
// the minimum severity (the message itself still honours it).
#define ZENTRIK_LOG_STREAM(severity)                                       \
  ::cloud::zentrik::media::LogMessage(__FILE__, __LINE__, ZENTRIK_LOG_TAG, \
                                      ::cloud::zentrik::media::severity)   \
      .stream()

#define LOG(severity)                                                             \
  !::cloud::zentrik::media::LogSeverityEnabled(::cloud::zentrik::media::severity) \
      ? (void)0                                                                   \
      : ::cloud::zentrik::media::LogMessageVoidify() & ZENTRIK_LOG_STREAM(severity)

#define LOG_LIMITED(severity)                                                                  \
  !(::cloud::zentrik::media::LogSeverityEnabled(::cloud::zentrik::media::severity) &&          \
        []() -> ::cloud::zentrik::media::LogRateLimiter& {                                     \
    static ::cloud::zentrik::media::LogRateLimiter limiter(__FILE__, __LINE__,                 \
                                                           ::cloud::zentrik::media::severity); \
    return limiter;                                                                            \
  }()                                                                                          \
                    .Allow())                                                                  \
      ? (void)0                                                                                \
      : ::cloud::zentrik::media::LogMessageVoidify() & ZENTRIK_LOG_STREAM(severity)

#define CHECK(condition)                                                                           \
  (condition)                                                                                      \
      ? (void)0                                                                                    \
      : ::cloud::zentrik::media::LogMessageVoidify() &                                             \
            ::cloud::zentrik::media::LogMessageFatal(__FILE__, __LINE__, ZENTRIK_LOG_TAG).stream() \
                << "Check failed: " #condition " "

// DCHECK(condition) << ...;  is CHECK in builds without NDEBUG (Debug, the
// sanitizer trees) and costs nothing elsewhere: the condition is compiled but
// never evaluated. For contracts on paths too hot for a check in every build.
#ifndef NDEBUG
#define ZENTRIK_DCHECK_IS_ON 1
#define DCHECK(condition) CHECK(condition)
#else
#define ZENTRIK_DCHECK_IS_ON 0
#define DCHECK(condition) \
  while (false) CHECK(condition)
#endif

#endif  // MEDIA_COMMON_LOGGING_H_
