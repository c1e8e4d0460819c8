// The monotonic clock as every part of the library reads it, behind a small
// interface so that timing rules can be tested with a clock the test moves.
//
// A Clock gives one reading, whole nanoseconds of a monotonic clock
// (CLOCK_MONOTONIC for the real one); everything else is derived from it the
// one way the library has always computed it: microseconds are seconds *
// 10^6 + nanoseconds * 0.001 computed as a double and truncated; milliseconds
// are those microseconds divided by 1000 (truncating).
//
// The objects that keep time (the video player with its timers, statistics
// and status reports, the control streamer) take a Clock at construction,
// defaulting to Clock::Real(); the clock must outlive them. Readings may be
// taken from any thread: an implementation must be thread-safe.
#ifndef MEDIA_COMMON_CLOCK_H_
#define MEDIA_COMMON_CLOCK_H_

#include <cstdint>

namespace cloud::zentrik::media {

class Clock {
 public:
  static constexpr int64_t kNanosPerSecond = 1000000000;

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  // The process's monotonic clock.
  static const Clock& Real();

  // Nanoseconds since the clock's own origin; never decreases.
  virtual int64_t NowNanos() const = 0;

  int64_t NowMicros() const { return MicrosOf(NowNanos()); }
  int64_t NowMillis() const { return NowMicros() / 1000; }

  // A nanosecond reading in microseconds, as NowMicros() derives it.
  static int64_t MicrosOf(int64_t nanos) {
    return static_cast<int64_t>(static_cast<double>(nanos / kNanosPerSecond) * 1e6 +
                                static_cast<double>(nanos % kNanosPerSecond) * 0.001);
  }
};

// Clock::Real().NowMicros() and NowMillis().
int64_t MonotonicMicros();
int64_t MonotonicMillis();

}  // namespace cloud::zentrik::media

#endif  // MEDIA_COMMON_CLOCK_H_
