// The replay window of a receiver of sealed signals, as IPsec and SRTP keep
// one (RFC 4303 section 3.4.3, RFC 3711 section 3.3.2): the highest nonce
// accepted and which of the kSize nonces below it were accepted too. A nonce
// accepted before, or older than the window, is refused.
//
// One window serves one sending stream under one key (one nonce prefix):
// its encryptor seals every envelope under the nonce after the last one, and
// a new encryptor of the same sender starts above every nonce of the earlier
// ones (ClockBasedInitialNonce), so a sender's nonces only go up and the
// window takes the few that arrive out of order. Nonces are compared as
// plain unsigned numbers.
//
// Accept only the nonce of an envelope that opened (its tag verified), so
// that no forged datagram can move the window. Single thread; no
// allocation.
#ifndef MEDIA_COMMON_REPLAY_WINDOW_H_
#define MEDIA_COMMON_REPLAY_WINDOW_H_

#include <cstdint>

#include "media/common/aes_gcm_cryptor.h"

namespace cloud::zentrik::media {

class ReplayWindow {
 public:
  // Nonces below the highest that are still told apart.
  static constexpr int kSize = 64;

  // Whether |nonce| would be accepted now.
  bool IsFresh(Nonce nonce) const {
    if (!any_ || nonce > highest_) return true;
    const Nonce behind = highest_ - nonce;
    return behind < kSize && (seen_ & (uint64_t{1} << behind)) == 0;
  }

  // Records the nonce of an envelope that opened. False, changing nothing,
  // for a nonce accepted before or older than the window. |*newest| (may be
  // null) tells whether it is greater than every nonce seen before.
  [[nodiscard]] bool Accept(Nonce nonce, bool* newest = nullptr) {
    const bool fresh = IsFresh(nonce);
    const bool above = !any_ || nonce > highest_;
    if (newest != nullptr) *newest = fresh && above;
    if (!fresh) return false;
    if (above) {
      const Nonce ahead = any_ ? nonce - highest_ : kSize;
      seen_ = ahead >= kSize ? 1 : (seen_ << ahead) | 1;
      highest_ = nonce;
      any_ = true;
    } else {
      seen_ |= uint64_t{1} << (highest_ - nonce);
    }
    return true;
  }

  // From now on only nonces greater than |nonce| (and than the highest
  // accepted) are accepted: what came before is closed.
  void RefuseUpTo(Nonce nonce) {
    if (!any_ || nonce > highest_) highest_ = nonce;
    any_ = true;
    seen_ = ~uint64_t{0};
  }

  // False until the first Accept or RefuseUpTo.
  bool any() const { return any_; }
  // The highest nonce accepted or closed; 0 when !any().
  Nonce highest() const { return highest_; }

 private:
  bool any_ = false;
  Nonce highest_ = 0;
  // Bit i: nonce highest_ - i was accepted (or closed).
  uint64_t seen_ = 0;
};

}  // namespace cloud::zentrik::media

#endif  // MEDIA_COMMON_REPLAY_WINDOW_H_
