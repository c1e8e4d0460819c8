// A Clock that only moves when the test moves it, for timing rules tested
// without waiting. It also counts its readings, so that a test can wait
// (boundedly) until the code under test has looked at the time it set.
// Any thread may read or move it.
#ifndef TESTING_FAKE_CLOCK_H_
#define TESTING_FAKE_CLOCK_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "media/common/clock.h"

namespace cloud::zentrik::testing {

class FakeClock : public media::Clock {
 public:
  // Starts at |start_us| (1 s by default: a time with whole milliseconds
  // and seconds before it, like a real reading).
  explicit FakeClock(int64_t start_us = 1000000) : nanos_(start_us * 1000) {}

  int64_t NowNanos() const override;

  void SetMicros(int64_t micros) { nanos_.store(micros * 1000); }
  void SetNanos(int64_t nanos) { nanos_.store(nanos); }
  void AdvanceMicros(int64_t micros) { nanos_.fetch_add(micros * 1000); }
  void AdvanceMillis(int64_t millis) { nanos_.fetch_add(millis * 1000000); }

  // Readings taken so far.
  int64_t reads() const { return reads_.load(); }
  // Waits until at least |count| more readings than |since| were taken;
  // false if that did not happen within |timeout|.
  bool AwaitReads(int64_t since, int64_t count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  std::atomic<int64_t> nanos_;
  mutable std::atomic<int64_t> reads_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable read_;
};

}  // namespace cloud::zentrik::testing

#endif  // TESTING_FAKE_CLOCK_H_
