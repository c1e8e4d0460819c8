// Test access to the cryptors' internals, for fault injection: tests swap in
// an AEAD context that refuses the cryptor's 12-byte nonces, so that the
// library call of a seal or an open fails after the nonce discipline has run,
// a failure that cannot be provoked from outside.
#ifndef TESTING_CRYPTOR_PEER_H_
#define TESTING_CRYPTOR_PEER_H_

#include <openssl/aead.h>

#include <cstdint>

#include <utility>

#include "media/common/aes_gcm_cryptor.h"
#include "media/common/byte_buffer.h"
#include "media/common/signal_cryptor.h"

namespace cloud::zentrik::media {

class AesGcmCryptorPeer {
 public:
  // Until destroyed, |cryptor| runs its operations on an XChaCha20-Poly1305
  // context, whose nonces are 24 bytes long, so every library call fails.
  class ScopedBrokenContext {
   public:
    explicit ScopedBrokenContext(AesGcmCryptor* cryptor) : cryptor_(cryptor) {
      const uint8_t key[32] = {};
      saved_ =
          EVP_AEAD_CTX_new(EVP_aead_xchacha20_poly1305(), key, sizeof(key), cryptor->tag_length());
      std::swap(cryptor_->aead_ctx_, saved_);
    }
    ScopedBrokenContext(const ScopedBrokenContext&) = delete;
    ScopedBrokenContext& operator=(const ScopedBrokenContext&) = delete;
    ~ScopedBrokenContext() {
      std::swap(cryptor_->aead_ctx_, saved_);
      EVP_AEAD_CTX_free(saved_);
    }

   private:
    AesGcmCryptor* cryptor_;
    EVP_AEAD_CTX* saved_;
  };

  static Nonce last_nonce(const AesGcmCryptor& cryptor) { return cryptor.last_nonce_; }
};

class SignalCryptorPeer {
 public:
  static AesGcmCryptor* cryptor(SignalCryptor* signal_cryptor) { return &signal_cryptor->cryptor_; }
  static const ByteBuffer* plaintext_buffer(const SignalCryptor& signal_cryptor) {
    return signal_cryptor.plaintext_buffer_.get();
  }
};

}  // namespace cloud::zentrik::media

#endif  // TESTING_CRYPTOR_PEER_H_
