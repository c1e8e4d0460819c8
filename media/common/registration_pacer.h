// Paces the Registers that a client sends again because a reply came that
// does not end its registration (any datagram other than the one it waits
// for). Registering again at once keeps a handshake prompt, but a peer that
// answers every Register would otherwise turn it into a busy loop that sends
// a datagram for every one it receives. So the first kBurst such Registers go
// at once; after that at most one per kPeriodMs, and the allowance grows back
// at that rate while the peer is quiet.
//
// Registers sent because a receive time-out passed are not paced here: the
// time-out paces them already.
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

  // The earliest time at or after |now_us| at which a Register that answers
  // a reply may go.
  int64_t EarliestMicros(int64_t now_us) const {
    return std::max(now_us, theoretical_us_ - (kBurst - 1) * kPeriodUs);
  }

  // Records such a Register sent at |now_us|.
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
