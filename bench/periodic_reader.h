// A thread that calls a function once a millisecond until destroyed, as an
// app's statistics overlay polling at 1 kHz would. The benchmarks use it to
// read statistics while the code that keeps them is timed.
#ifndef BENCH_PERIODIC_READER_H_
#define BENCH_PERIODIC_READER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

namespace cloud::zentrik::bench {

class PeriodicReader {
 public:
  explicit PeriodicReader(std::function<void()> read)
      : started_(std::chrono::steady_clock::now()), thread_([this, read = std::move(read)] {
          auto next = std::chrono::steady_clock::now();
          while (!done_.load(std::memory_order_relaxed)) {
            read();
            reads_.fetch_add(1, std::memory_order_relaxed);
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
          }
        }) {}
  PeriodicReader(const PeriodicReader&) = delete;
  PeriodicReader& operator=(const PeriodicReader&) = delete;
  ~PeriodicReader() {
    done_.store(true);
    thread_.join();
  }

  int64_t reads() const { return reads_.load(); }
  double reads_per_second() const {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    return seconds > 0 ? static_cast<double>(reads()) / seconds : 0;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int64_t> reads_{0};
  const std::chrono::steady_clock::time_point started_;
  std::thread thread_;
};

}  // namespace cloud::zentrik::bench

#endif  // BENCH_PERIODIC_READER_H_
