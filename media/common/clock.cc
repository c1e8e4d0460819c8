#include "media/common/clock.h"

#include <time.h>

namespace cloud::zentrik::media {

int64_t MonotonicMicros() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(static_cast<double>(now.tv_sec) * 1e6 +
                              static_cast<double>(now.tv_nsec) * 0.001);
}

int64_t MonotonicMillis() { return MonotonicMicros() / 1000; }

}  // namespace cloud::zentrik::media
