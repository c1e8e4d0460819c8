/*
 * Builds one line of text per message in a per-thread buffer and hands it to the Android log and
 * stderr when the message object is destroyed. Construction picks a buffer and writes the tag and
 * location, the caller streams the rest, and the destructor writes, releases the buffer and, for
 * fatal messages, aborts. Rate limiting sits on top: each limiter counts with atomics and reports
 * its dropped lines through an ordinary message. Limiters link themselves into a global list on
 * first use so that they can be flushed or reset together.
 */
#include "media/common/logging.h"

#include <time.h>

#include <android/log.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>

namespace cloud::zentrik::media {

int AndroidLogPriority(LogSeverity severity) {
  if (severity < VERBOSE) severity = VERBOSE;
  if (severity > FATAL) severity = FATAL;
  // Severities and Android priorities are both consecutive, so counting down from FATAL is enough:
  // INFO (0) gives 7 - 3 = 4.
  return ANDROID_LOG_FATAL - (FATAL - severity);
}

namespace internal {
std::atomic<LogSeverity> g_min_log_severity{VERBOSE};
}  // namespace internal

void SetMinLogSeverity(LogSeverity severity) {
  if (severity < VERBOSE) severity = VERBOSE;
  if (severity > FATAL) severity = FATAL;
  internal::g_min_log_severity.store(severity, std::memory_order_relaxed);
}

LogSeverity MinLogSeverity() {
  return internal::g_min_log_severity.load(std::memory_order_relaxed);
}

std::string LogBaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One line of text in a reused string, and the stream that formats into it.
// The stream's formatting state is reset for every message, so each starts
// as a fresh stream would.
class LogMessage::LineStream : private std::streambuf {
 public:
  LineStream() : stream_(this) { text_.reserve(kInitialCapacity); }

  std::ostream& Start() {
    text_.clear();
    // Clears error bits too; a failed insertion in one message would otherwise silence later ones
    // on this thread.
    stream_.clear();
    stream_.flags(std::ios_base::skipws | std::ios_base::dec);
    stream_.width(0);
    stream_.precision(6);
    stream_.fill(stream_.widen(' '));
    return stream_;
  }
  std::ostream& stream() { return stream_; }
  std::string& text() { return text_; }

  bool in_use = false;

 private:
  static constexpr size_t kInitialCapacity = 512;

  // No put area is ever set, so single characters arrive here and runs of them in xsputn, and
  // text_ is current without a flush.
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      text_.push_back(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

  std::string text_;
  std::ostream stream_;
};

namespace {

// Set once this thread's line is destroyed (thread exit), after which
// messages use their own line.
thread_local bool t_line_destroyed = false;

}  // namespace

LogMessage::LogMessage(const char* file, int line, const char* tag, LogSeverity severity)
    : tag_(tag), severity_(severity), always_fatal_(false) {
  Init(file, line);
}

LogMessage::LogMessage(const char* file, int line, const char* tag, AlwaysFatal)
    : tag_(tag), severity_(FATAL), always_fatal_(true) {
  Init(file, line);
}

void LogMessage::Init(const char* file, int line) {
  struct ThreadLine {
    // Runs before the member line is destroyed; the flag is a plain bool, so it stays readable for
    // messages logged later during thread exit.
    ~ThreadLine() { t_line_destroyed = true; }
    LineStream line;
  };
  static thread_local ThreadLine t_thread_line;
  if (!t_line_destroyed && !t_thread_line.line.in_use) {
    line_ = &t_thread_line.line;
  } else {
    // Taken when a streamed expression itself logs: sharing the buffer would let the inner Start()
    // erase the outer message's text.
    line_ = new LineStream;
    owns_line_ = true;
  }
  line_->in_use = true;
  std::ostream& out = line_->Start();
  const char* slash = std::strrchr(file, '/');
  out << tag_ << " : ";
  // Marks where the Android copy begins, since that log receives the tag separately. With tag
  // "native" the prefix is 9 characters.
  prefix_length_ = line_->text().size();
  out << (slash == nullptr ? file : slash + 1) << ":" << line << " ";
}

std::ostream& LogMessage::stream() { return line_->stream(); }

LogMessage::~LogMessage() {
  if (always_fatal_ || LogSeverityEnabled(severity_)) {
    std::string& line = line_->text();
    line.push_back('\n');
    __android_log_write(AndroidLogPriority(severity_), tag_, line.c_str() + prefix_length_);
    // One write per line so lines of different threads do not interleave.
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
  }
  // Released only after both writes, as line refers to the shared buffer until then.
  line_->in_use = false;
  if (owns_line_) delete line_;
  if (severity_ == FATAL) {
    __android_log_write(ANDROID_LOG_FATAL, tag_, "terminating.\n");
  }
  if (severity_ == FATAL || always_fatal_) std::abort();
}

std::atomic<LogRateLimiter*> LogRateLimiter::first_{nullptr};

namespace {

int64_t MonotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec);
}

}  // namespace

// With 13 calls in one second, fetch_add returns 0 to 9 for the ten allowed and 10 to 12 for the
// three dropped. The first call of a later second wins the exchange, reports 3 and is then counted
// as the first line of its own second.
bool LogRateLimiter::Allow() {
  if (!registered_.load(std::memory_order_acquire)) Register();
  const int64_t now = MonotonicSeconds();
  int64_t second = second_.load(std::memory_order_relaxed);
  // The thread that moves the site into a new second reports the last one.
  if (second != now && second_.compare_exchange_strong(second, now)) {
    written_.store(0, std::memory_order_relaxed);
    Flush();
  }
  if (written_.fetch_add(1, std::memory_order_relaxed) < kLimitedLinesPerSecond) return true;
  left_out_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void LogRateLimiter::Flush() {
  // Taking and zeroing the count in one step keeps concurrent flushes from reporting the same
  // lines twice.
  const int64_t left_out = left_out_.exchange(0, std::memory_order_relaxed);
  if (left_out == 0) return;
  // Bypasses Allow(), so the report uses none of the site's allowance; it carries the site's own
  // file and line.
  LogMessage(file_, line_, ZENTRIK_LOG_TAG, severity_).stream()
      << "Left out " << left_out << (left_out == 1 ? " similar line." : " similar lines.");
}

void LogRateLimiter::Reset() {
  // -1 matches no clock second, so the next Allow() starts a new one.
  second_.store(-1, std::memory_order_relaxed);
  written_.store(0, std::memory_order_relaxed);
  left_out_.store(0, std::memory_order_relaxed);
}

void LogRateLimiter::Register() {
  // Only the first caller gets false back and goes on to link the limiter; a second insertion
  // would corrupt the list.
  if (registered_.exchange(true, std::memory_order_acq_rel)) return;
  LogRateLimiter* head = first_.load(std::memory_order_relaxed);
  do {
    // Must be set before the exchange publishes this limiter: its release order pairs with the
    // acquire in first(), so a walker sees a valid next_. A failed exchange reloads head, hence
    // the repeat.
    next_ = head;
  } while (!first_.compare_exchange_weak(head, this, std::memory_order_release,
                                         std::memory_order_relaxed));
}

void FlushLeftOutLogLines() {
  for (LogRateLimiter* limiter = LogRateLimiter::first(); limiter != nullptr;
       limiter = limiter->next()) {
    limiter->Flush();
  }
}

void ResetLogRateLimitsForTesting() {
  for (LogRateLimiter* limiter = LogRateLimiter::first(); limiter != nullptr;
       limiter = limiter->next()) {
    limiter->Reset();
  }
}

}  // namespace cloud::zentrik::media
