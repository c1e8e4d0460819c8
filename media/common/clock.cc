#include "media/common/clock.h"

#include <time.h>

namespace cloud::zentrik::media {
namespace {

class RealClock : public Clock {
 public:
  int64_t NowNanos() const override {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
  }
};

// Constant-initialised, so usable from any thread at any time.
const RealClock g_real_clock;

}  // namespace

const Clock& Clock::Real() { return g_real_clock; }

int64_t MonotonicMicros() { return Clock::Real().NowMicros(); }

int64_t MonotonicMillis() { return Clock::Real().NowMillis(); }

}  // namespace cloud::zentrik::media
