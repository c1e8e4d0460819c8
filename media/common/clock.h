// The monotonic clock as every part of the library reads it: seconds * 10^6 +
// nanoseconds * 0.001 computed as a double and truncated to whole
// microseconds; milliseconds are that divided by 1000 (truncating).
#ifndef MEDIA_COMMON_CLOCK_H_
#define MEDIA_COMMON_CLOCK_H_

#include <cstdint>

namespace cloud::zentrik::media {

int64_t MonotonicMicros();
int64_t MonotonicMillis();

}  // namespace cloud::zentrik::media

#endif  // MEDIA_COMMON_CLOCK_H_
