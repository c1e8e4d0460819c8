// Waits that end a test instead of hanging it. A thread that a test waits for
// usually uses the test's objects, so when the wait runs out the test cannot
// go on or return: the process ends with a message naming the wait, and the
// test runner reports the failure.
#ifndef TESTING_BOUNDED_WAIT_H_
#define TESTING_BOUNDED_WAIT_H_

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <utility>

namespace cloud::zentrik::testing {

constexpr std::chrono::seconds kBoundedWait{10};

// Waits for |future| up to |timeout|; ends the process with |what| if it is
// not ready by then.
template <typename T>
void AwaitOrAbort(const std::future<T>& future, const char* what,
                  std::chrono::milliseconds timeout = kBoundedWait) {
  if (future.wait_for(timeout) == std::future_status::ready) return;
  std::fprintf(stderr, "FAILED: %s did not end within %lld ms\n", what,
               static_cast<long long>(timeout.count()));
  std::fflush(stderr);
  std::abort();
}

// A thread whose Join() is bounded the same way.
class BoundedThread {
 public:
  explicit BoundedThread(std::function<void()> body)
      : done_(std::async(std::launch::async, std::move(body))) {}
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;
  ~BoundedThread() { Join(); }

  void Join(const char* what = "a test thread") {
    if (!done_.valid()) return;
    AwaitOrAbort(done_, what);
    done_.get();
  }
  bool Done() const {
    return !done_.valid() || done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  std::future<void> done_;
};

}  // namespace cloud::zentrik::testing

#endif  // TESTING_BOUNDED_WAIT_H_
