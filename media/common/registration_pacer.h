// Paces the Registers that a client sends again: because a reply came that
// does not end its registration (any datagram other than the one it waits
// for), or because its receive time-out passed. Registering again at once
// keeps a handshake prompt, but a peer that answers every Register, or a
// receive time-out of 0, would otherwise turn it into a busy loop. So the
// first kBurst Registers go at once; after that at most one per kPeriodMs,
// and the allowance grows back at that rate while fewer go. A client that
// registers once per receive time-out of kPeriodMs or more is never held
// back.
//
// Times are microseconds on the caller's clock. One thread.
#ifndef MEDIA_COMMON_REGISTRATION_PACER_H_
#define MEDIA_COMMON_REGISTRATION_PACER_H_

#include <algorithm>
#include <cstdint>
#include <limits>

namespace cloud::zentrik::media {

class RegistrationPacer {
 public:
  static constexpr int kBurst = 8;
  static constexpr int kPeriodMs = 10;

  // The earliest time at or after |now_us| at which the next Register may
  // go.
  int64_t EarliestMicros(int64_t now_us) const {
    return std::max(now_us, theoretical_us_ - (kBurst - 1) * kPeriodUs);
  }

  // Records a Register sent at |now_us|.
  void Spend(int64_t now_us) { theoretical_us_ = std::max(theoretical_us_, now_us) + kPeriodUs; }

 private:
  static constexpr int64_t kPeriodUs = int64_t{kPeriodMs} * 1000;
  // The virtual schedule of a rate with a burst: each paced Register moves it
  // one period past the later of itself and the Register's time, and a
  // Register may go up to kBurst - 1 periods ahead of it.
  int64_t theoretical_us_ = std::numeric_limits<int64_t>::min() / 2;
};

}  // namespace cloud::zentrik::media

#endif  // MEDIA_COMMON_REGISTRATION_PACER_H_
