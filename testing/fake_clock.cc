#include "testing/fake_clock.h"

namespace cloud::zentrik::testing {

int64_t FakeClock::NowNanos() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.fetch_add(1);
  }
  read_.notify_all();
  // Read after being counted: a reading counted after the test moved the
  // clock sees the new time.
  return nanos_.load();
}

bool FakeClock::AwaitReads(int64_t since, int64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return read_.wait_for(lock, timeout, [&] { return reads_.load() >= since + count; });
}

}  // namespace cloud::zentrik::testing
